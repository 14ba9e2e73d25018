/*
 * Implements the non-virtual parts of SettingsStore: a guard that refuses non-finite reals before
 * the subclass's storeValue sees them, and a mutex-guarded slot for the write-failure handler.
 */
#include "platform/SettingsStore.h"

#include <cmath>
#include <cstdio>

namespace quillsay {

bool SettingsStore::setValue(const QString& key, const DefaultsValue& value)
{
    // Only the double alternative is checked; strings, Booleans, integers and data always pass
    // through to storeValue.
    if (const double* real = std::get_if<double>(&value); real && !std::isfinite(*real)) {
        std::fprintf(stderr, "❌ Refused to store %s under \"%s\": settings hold finite numbers only\n",
                     std::isnan(*real) ? "NaN" : "an infinite number", qUtf8Printable(key));
        return false;
    }
    storeValue(key, value);
    return true;
}

void SettingsStore::setWriteFailureHandler(StorageFailureHandler handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_writeFailureHandler = std::move(handler);
}

void SettingsStore::reportWriteFailure(const StorageFailure& failure) const
{
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that calls setWriteFailureHandler does not deadlock on m_handlerMutex.
    StorageFailureHandler handler;
    {
        std::lock_guard lock(m_handlerMutex);
        handler = m_writeFailureHandler;
    }
    if (handler)
        handler(failure);
}

} // namespace quillsay

/*
 * Runs every clipboard read and write on the clipboard thread through onClipboardThread, and hands
 * results back through locals captured by reference. Text is offered under several plain-text
 * format names at once. ClipboardActivity counts calls to textTaken since expectRead, so a caller
 * can wait until the offered contents have been read.
 */
#include "platform/DesktopClipboard.h"

namespace quillsay {

void ClipboardActivity::textTaken()
{
    std::lock_guard lock(m_mutex);
    ++m_reads;
    m_taken.notify_all();
}

void ClipboardActivity::expectRead()
{
    std::lock_guard lock(m_mutex);
    m_reads = 0;
}

bool ClipboardActivity::waitForRead(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Returns true once textTaken has run since expectRead, and false at the time-out; the
    // predicate also guards against spurious wake-ups.
    return m_taken.wait_for(lock, timeout, [this] { return m_reads > 0; });
}

DesktopClipboard::Formats DesktopClipboard::textFormats(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // STRING carries Latin-1 bytes, while the other four names share one UTF-8 encoding.
    return {
        {QStringLiteral("text/plain;charset=utf-8"), utf8},
        {QStringLiteral("text/plain"), utf8},
        {QStringLiteral("UTF8_STRING"), utf8},
        {QStringLiteral("TEXT"), utf8},
        {QStringLiteral("STRING"), text.toLatin1()},
    };
}

std::optional<QString> DesktopClipboard::string()
{
    std::optional<QString> result;
    onClipboardThread([&] { result = readText(); });
    return result;
}

void DesktopClipboard::clearContents()
{
    onClipboardThread([&] { offer({}); });
}

bool DesktopClipboard::setString(const QString& text)
{
    Formats formats = textFormats(text);
    bool owned = false;
    onClipboardThread([&] { owned = offer(std::move(formats)); });
    return owned;
}

bool DesktopClipboard::setTransientString(const QString& text)
{
    Formats formats = textFormats(text);
    // The extra format is the hint that asks clipboard managers not to keep this text.
    formats.emplace_back(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    bool owned = false;
    onClipboardThread([&] { owned = offer(std::move(formats)); });
    return owned;
}

ClipboardSnapshot DesktopClipboard::snapshot()
{
    ClipboardSnapshot result;
    onClipboardThread([&] { result = readAll(); });
    return result;
}

bool DesktopClipboard::restore(const ClipboardSnapshot& snapshot)
{
    bool restored = false;
    // An empty snapshot puts back an empty clipboard: only our own text is taken off, and a newer
    // copy by the user stays.
    onClipboardThread([&] { restored = snapshot.isEmpty() ? withdraw() : offer(snapshot.formats); });
    return restored;
}

} // namespace quillsay

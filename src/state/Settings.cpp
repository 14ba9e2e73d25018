/*
 * Loads the user's preferences from the settings store once at construction, and writes each one
 * back whenever its setter is called. A field's signal is emitted only when its value actually
 * changed. The start-at-login choice is applied to the optional login item at start-up and on
 * every set. It registers or unregisters only when the item's current status differs. Locale
 * notifications are deferred to a queued updateLocale, which refreshes the cached system locale
 * name.
 */
#include "state/Settings.h"

#include "platform/LoginItem.h"
#include "platform/SettingsStore.h"
#include "state/Assign.h"
#include "state/Collaborators.h"
#include "state/SettingsKeys.h"

#include <QLocale>
#include <QMetaObject>

#include <cstdio>

namespace quillsay {

Settings::Settings(const Seams& seams, QObject* parent)
    : QObject(parent), m_defaults(seams.defaults), m_analytics(seams.analytics), m_loginItem(seams.loginItem)
{
    Q_ASSERT(m_defaults);
    m_currentLocale = QLocale::system().name();
    const SettingsStore& store = *m_defaults;
    // Missing keys fall back to the same values as the field initialisers: sounds on, screen
    // context off, start at login on.
    m_playSoundEffects = store.boolean(settingsKey::playSoundEffects).value_or(true);
    m_useScreenContext = store.boolean(settingsKey::useScreenContext).value_or(false);
    // An absent key keeps the initialiser's mode; a stored string that matches no mode also falls
    // back to standard.
    if (auto raw = store.string(settingsKey::selectedMode))
        m_selectedMode = talkModeFromRawValue(*raw).value_or(TalkMode::standard);
    m_startAtLogin = store.boolean(settingsKey::startAtLogin).value_or(true);
    // Runs even when nothing was stored, so with the default of true the login item is registered
    // on first start.
    if (m_startAtLogin)
        enableLaunchAtLogin();
    else
        disableLaunchAtLogin();
}

void Settings::setPlaySoundEffects(bool value)
{
    // The store is written and analytics tracked even when the value is unchanged; only the signal
    // depends on changed.
    const bool changed = assign(m_playSoundEffects, value);
    m_defaults->setBoolean(settingsKey::playSoundEffects, value);
    if (m_analytics)
        m_analytics->trackSettingChanged(QStringLiteral("sound_effects"), value);
    if (changed)
        emit playSoundEffectsChanged();
}

void Settings::setSelectedMode(TalkMode mode)
{
    const bool changed = assign(m_selectedMode, mode);
    m_defaults->setString(settingsKey::selectedMode, rawValue(mode));
    if (changed)
        emit selectedModeChanged();
}

void Settings::setUseScreenContext(bool value)
{
    const bool changed = assign(m_useScreenContext, value);
    m_defaults->setBoolean(settingsKey::useScreenContext, value);
    if (m_analytics)
        m_analytics->trackSettingChanged(QStringLiteral("screen_context"), value);
    if (changed)
        emit useScreenContextChanged();
}

void Settings::setStartAtLogin(bool value)
{
    const bool changed = assign(m_startAtLogin, value);
    m_defaults->setBoolean(settingsKey::startAtLogin, value);
    // Applied on every call, not only on change, so the login item is brought back in line if its
    // status differs from the stored choice.
    if (value)
        enableLaunchAtLogin();
    else
        disableLaunchAtLogin();
    if (changed)
        emit startAtLoginChanged();
}

void Settings::enableLaunchAtLogin()
{
    // Failures are only printed; m_startAtLogin and the store keep the requested value either way.
    if (!m_loginItem || m_loginItem->status() == LoginItem::Status::enabled)
        return;
    const QString error = m_loginItem->registerItem();
    if (!error.isEmpty())
        std::printf("Failed to register app for launch at login: %s\n", qUtf8Printable(error));
}

void Settings::disableLaunchAtLogin()
{
    if (!m_loginItem || m_loginItem->status() != LoginItem::Status::enabled)
        return;
    const QString error = m_loginItem->unregisterItem();
    if (!error.isEmpty())
        std::printf("Failed to unregister app for launch at login: %s\n", qUtf8Printable(error));
}

void Settings::localeDidChange()
{
    // Queued so the locale is read and applied on this object's thread after the current
    // notification has returned.
    QMetaObject::invokeMethod(this, &Settings::updateLocale, Qt::QueuedConnection);
}

void Settings::updateLocale()
{
    const QString identifier = QLocale::system().name();
    if (assign(m_currentLocale, identifier))
        emit currentLocaleChanged();
    // Printed on every call, even when the name is unchanged and no signal was emitted.
    std::printf("Locale changed to: %s\n", qUtf8Printable(identifier));
}

} // namespace quillsay

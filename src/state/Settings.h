#pragma once

#include "state/TalkMode.h"

#include <QObject>
#include <QString>

namespace quillsay {

class AnalyticsRecorder;
class LoginItem;
class SettingsStore;

// The preferences the settings pages and the tray menu edit, kept in the settings store, and the
// desktop's locale that dates and counts follow. Lives on the main thread; every change emits its
// field's signal.
class Settings : public QObject {
    Q_OBJECT

public:
    struct Seams {
        SettingsStore* defaults = nullptr; // required
        AnalyticsRecorder* analytics = nullptr;
        LoginItem* loginItem = nullptr; // absent: starting at login is only remembered
    };

    // Reads the stored values (nothing is written back) and makes the login item follow them.
    explicit Settings(const Seams& seams, QObject* parent = nullptr);

    bool playSoundEffects() const { return m_playSoundEffects; }
    void setPlaySoundEffects(bool value);
    TalkMode selectedMode() const { return m_selectedMode; }
    void setSelectedMode(TalkMode mode);
    bool useScreenContext() const { return m_useScreenContext; }
    void setUseScreenContext(bool value);
    bool startAtLogin() const { return m_startAtLogin; }
    void setStartAtLogin(bool value);
    const QString& currentLocale() const { return m_currentLocale; }

public slots:
    // Called for the desktop's locale-change notification; the update runs on the main thread.
    void localeDidChange();
    void updateLocale();

signals:
    void playSoundEffectsChanged();
    void selectedModeChanged();
    void useScreenContextChanged();
    void startAtLoginChanged();
    void currentLocaleChanged();

private:
    void enableLaunchAtLogin();
    void disableLaunchAtLogin();

    SettingsStore* m_defaults;
    AnalyticsRecorder* m_analytics;
    LoginItem* m_loginItem;
    bool m_playSoundEffects = true;
    TalkMode m_selectedMode = TalkMode::standard;
    bool m_useScreenContext = false;
    bool m_startAtLogin = true;
    QString m_currentLocale;
};

} // namespace quillsay

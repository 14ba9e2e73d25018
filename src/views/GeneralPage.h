#pragma once

#include <QWidget>

class QCheckBox;

namespace quillsay {

class ServiceConnection;
class Settings;
class Updater;

// Launch at login, sounds, screen context; the version and the update command.
class GeneralPage : public QWidget {
    Q_OBJECT

public:
    GeneralPage(Settings& settings, ServiceConnection& service, Updater* updater, QWidget* parent = nullptr);

private:
    QCheckBox* addSwitch(const QString& title, const QString& caption, bool (Settings::*read)() const,
                         void (Settings::*write)(bool), void (Settings::*changed)());
    Settings& m_settings;
    ServiceConnection& m_service;
};

} // namespace quillsay

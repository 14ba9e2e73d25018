#pragma once

#include <QWidget>

class QCheckBox;

namespace quillsay {

class DictationStream;
class HttpSession;
class RecognitionChoice;
class ServiceConnection;
class Settings;
class Updater;

// Launch at login, sounds, screen context, the words while speaking, the service and its
// recogniser; the version and the update command.
class GeneralPage : public QWidget {
    Q_OBJECT

public:
    // recognition and lookups: the recogniser of the service on this computer and the session that
    // looks for servers; absent, the page does not offer them.
    GeneralPage(Settings& settings, ServiceConnection& service, DictationStream& stream, Updater* updater,
                RecognitionChoice* recognition = nullptr, HttpSession* lookups = nullptr, QWidget* parent = nullptr);

private:
    template <class Owner>
    QCheckBox* addSwitch(Owner& owner, const QString& title, const QString& caption, bool (Owner::*read)() const,
                         void (Owner::*write)(bool), void (Owner::*changed)());
    Settings& m_settings;
    ServiceConnection& m_service;
};

} // namespace quillsay

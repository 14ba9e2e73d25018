#pragma once

#include <QWidget>

class QCheckBox;

namespace quillsay {

class AppState;
class HttpSession;
class RecognitionChoice;
class Updater;

// Launch at login, sounds, screen context, the service and its recogniser; the version and the
// update command.
class GeneralPage : public QWidget {
    Q_OBJECT

public:
    // recognition and lookups: the recogniser of the service on this computer and the session that
    // looks for servers; absent, the page does not offer them.
    GeneralPage(AppState& state, Updater* updater, RecognitionChoice* recognition = nullptr,
                HttpSession* lookups = nullptr, QWidget* parent = nullptr);

private:
    QCheckBox* addSwitch(const QString& title, const QString& caption, bool (AppState::*read)() const,
                         void (AppState::*write)(bool), void (AppState::*changed)());
    AppState& m_state;
};

} // namespace quillsay

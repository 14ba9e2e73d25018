#pragma once

#include <QWidget>

class QCheckBox;

namespace quillsay {

class AppState;
class Updater;

// Launch at login, sounds, screen context; the version and the update command.
class GeneralPage : public QWidget {
    Q_OBJECT

public:
    GeneralPage(AppState& state, Updater* updater, QWidget* parent = nullptr);

private:
    QCheckBox* addSwitch(const QString& title, const QString& caption, bool (AppState::*read)() const,
                         void (AppState::*write)(bool), void (AppState::*changed)());
    AppState& m_state;
};

} // namespace quillsay

#pragma once

#include <QWidget>

class QCheckBox;

namespace quillsay {

class AppState;
class Updater;

// Launch at login, sounds, screen context, the words while speaking; the version and the update command.
class GeneralPage : public QWidget {
    Q_OBJECT

public:
    GeneralPage(AppState& state, Updater* updater, QWidget* parent = nullptr);

private:
    template <class Owner>
    QCheckBox* addSwitch(Owner& owner, const QString& title, const QString& caption, bool (Owner::*read)() const,
                         void (Owner::*write)(bool), void (Owner::*changed)());
    AppState& m_state;
};

} // namespace quillsay

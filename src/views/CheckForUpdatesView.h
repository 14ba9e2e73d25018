#pragma once

#include <QPushButton>
#include <QPointer>

namespace quillsay {

class Updater;

// Mirrors the updater's availability flag for the button.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT

public:
    explicit CheckForUpdatesViewModel(Updater* updater, QObject* parent = nullptr);
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    bool m_canCheckForUpdates = false;
};

// The "Check for Updates…" button, disabled until the updater can check.
class CheckForUpdatesView : public QPushButton {
    Q_OBJECT

public:
    explicit CheckForUpdatesView(Updater* updater, QWidget* parent = nullptr);

private:
    QPointer<Updater> m_updater;
    CheckForUpdatesViewModel m_model;
};

} // namespace quillsay

#pragma once

#include <QObject>

#include <memory>

namespace quillsay::x11 {

// Watches the root window's _NET_ACTIVE_WINDOW on a connection of its own and says when the
// active application changes: another application was activated, or the active one lost the
// focus to nothing. Switching between two windows of one application is not a change.
// Event-driven: the connection's socket wakes the Qt event loop.
class ActiveWindowWatcher : public QObject {
    Q_OBJECT

public:
    // Connects to the display named by $DISPLAY; without one it watches nothing.
    explicit ActiveWindowWatcher(QObject* parent = nullptr);
    ~ActiveWindowWatcher() override;

    bool isWatching() const;

signals:
    void activeApplicationChanged();

private:
    struct Connection;
    void readEvents();
    std::unique_ptr<Connection> m_connection;
};

// Whether the X server offers XTest, through which Quillsay posts the paste keystroke. The answer
// is kept for the process's display once known.
bool hasXTest();

} // namespace quillsay::x11

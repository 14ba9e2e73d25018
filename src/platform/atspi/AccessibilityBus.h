#pragma once

#include <QString>

#include <optional>

namespace quillsay::atspi {

// The desktop's accessibility switch, over the session bus: the accessibility bus launcher owns
// "org.a11y.Bus" and keeps the switch in its "org.a11y.Status" interface. Every call has a time-out,
// so a missing or stuck bus gives an answer instead of a hang.
class AccessibilityBus {
public:
    explicit AccessibilityBus(int timeoutMilliseconds = 1500) : m_timeout(timeoutMilliseconds) {}

    // The launcher is running and its bus accepts a connection. Never starts a launcher.
    bool isReachable() const;
    // "IsEnabled" as the launcher reports it; absent when it cannot be read. Never starts a launcher.
    std::optional<bool> isEnabled() const;
    // Sets "IsEnabled" (which may start the launcher, as turning accessibility on in the desktop's
    // settings does). Empty on success, else what went wrong.
    QString setEnabled(bool enabled) const;

private:
    bool launcherIsRunning() const;
    int m_timeout;
};

} // namespace quillsay::atspi

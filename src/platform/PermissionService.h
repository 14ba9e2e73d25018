#pragma once

#include <QObject>

#include <functional>

namespace quillsay {

namespace x11 {
class ActiveWindowWatcher;
}

// Tells its owner when the user may have changed a permission elsewhere: when another application
// is activated or deactivated, and when Quillsay itself becomes active. Nothing polls; the
// permissions are re-checked only on these events, and when the desktop's probe, which asks the
// sound server and the buses off the main thread, reports that its answer changed (the app
// connects the probe's statusesChanged() to notifyPermissionChange()).
class PermissionService : public QObject {
    Q_OBJECT

public:
    // What reaches the service on its own: the desktop's events, or nothing but explicit calls of
    // notifyPermissionChange (for tests that must not see the shared desktop).
    enum class Watch { desktop, nothing };

    explicit PermissionService(Watch watch = Watch::desktop, QObject* parent = nullptr);
    ~PermissionService() override;

    // Called on the main thread for each of the events above.
    std::function<void()> onPermissionChange;

    // Whether the desktop's active-window changes reach this service (X11 only).
    bool watchesActiveWindow() const;

public slots:
    // Runs onPermissionChange, if set. The event sources call it; so may a test.
    void notifyPermissionChange();

private:
    x11::ActiveWindowWatcher* m_activeWindowWatcher = nullptr;
};

} // namespace quillsay

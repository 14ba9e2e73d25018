#pragma once
// A stand-in desktop on the session bus for tests and benchmarks of the app's start: a portal
// (GlobalShortcuts and RemoteDesktop) whose shortcuts answer late or never and whose
// remote-control question is never answered, nor any withdrawal (a hung portal), and a tray host
// (the status-notifier watcher) that notes when an item registers.
#include <QDBusConnection>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quillsay::testing {

class FakeWatcher;
class SilentCloser;

// What the stand-in portal does and what it saw.
struct PortalScript {
    // How long the desktop takes to answer CreateSession of the shortcuts; negative: never.
    int shortcutsAnswerMs = -1;
    // The key the desktop binds, in its words.
    QString boundTrigger = QStringLiteral("Ctrl+Alt+D");

    std::mutex mutex;
    bool shortcutsAsked = false;
    bool shortcutsAnswered = false;
    bool consentAsked = false; // RemoteDesktop Start: its question stays open
    QString consentRequest;
    QStringList withdrawnRequests; // Request.Close and Session.Close, never answered
    // A read of what devices the remote-control portal offers waits, and the whole portal with it
    // (as a hung one does), until this is set (StandInDesktop::answerDeviceTypes).
    bool deviceTypesAnswered = true;
    int deviceTypesAsked = 0;
    std::condition_variable deviceTypesReleased;
};

// What the tray host saw when the first item registered.
struct TrayRegistration {
    QString item; // the item's bus name
    std::chrono::steady_clock::time_point at;
    bool portalHadAnswered = false;
    bool portalHadBeenWithdrawn = false;
};

// The stand-ins, each on a thread and a bus connection of its own.
class StandInDesktop {
public:
    // deviceTypesHeld: the portal does not answer what devices it offers until answerDeviceTypes().
    explicit StandInDesktop(int shortcutsAnswerMs, bool deviceTypesHeld = false);
    ~StandInDesktop();
    StandInDesktop(const StandInDesktop&) = delete;
    StandInDesktop& operator=(const StandInDesktop&) = delete;

    // Both names were free on the bus (no real portal or tray host).
    bool isRegistered() const { return m_registered; }
    std::optional<TrayRegistration> trayRegistration() const;
    // The held read of the portal's devices is answered, and every later one at once.
    void answerDeviceTypes();

    PortalScript script;

private:
    QThread m_thread;
    // The tray host answers on a thread and connection of its own, whatever the portal does.
    QThread m_trayThread;
    QObject* m_root = nullptr;
    QObject* m_trayRoot = nullptr;
    FakeWatcher* m_watcher = nullptr;
    std::unique_ptr<SilentCloser> m_requestCloser;
    std::unique_ptr<SilentCloser> m_sessionCloser;
    // Each desktop on a connection of its own: the last one's lingers while its objects go.
    QString m_name;
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<QDBusConnection> m_trayBus;
    bool m_registered = false;
};

// The app's environment for a run beside the stand-in desktop: development mode, its folders under
// work (made here), and a Wayland session as far as the portals go (its windows stay on the X
// display; there is no compositor to reach, as with one that offers nothing).
QProcessEnvironment standInSessionEnvironment(const QString& work);

// A property of a tray item, read as a panel reads it; invalid when it does not answer.
QVariant trayItemProperty(const QString& item, const QString& name);
// The labels of a tray item's menu, as the panel shows them.
QStringList trayMenuLabels(const QString& item);

} // namespace quillsay::testing

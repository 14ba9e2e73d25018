#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QDBusMessage;

namespace quillsay::desktop {

// The session's systemd user manager (org.freedesktop.systemd1 on the session bus), for what
// Quillsay asks of its own user unit. Nothing here waits: answers come on the main thread.
class SystemdUserManager : public QObject {
    Q_OBJECT

public:
    explicit SystemdUserManager(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // Restarts the unit if it runs (a unit that does not run takes its new settings at its next
    // start). The completion comes once the restart is over, with an empty text, or with what went
    // wrong.
    void restartIfRunning(const QString& unit, std::function<void(const QString& problem)> completion);

public slots:
    // The manager's JobRemoved(id, job, unit, result) signal.
    void jobRemoved(const QDBusMessage& signal);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
    QHash<QString, std::function<void(const QString&)>> m_jobs; // by job path
};

} // namespace quillsay::desktop

/*
 * Asks the session's systemd user manager over D-Bus to restart a unit if it runs, and reports
 * back only when the restart job ends. restartIfRunning subscribes to JobRemoved, sends
 * TryRestartUnit asynchronously, and stores the completion under the job path of the reply.
 * jobRemoved later takes that completion out by path and calls it: an empty text for a "done"
 * result, a message otherwise. A failed call reports at once through the same completion.
 */
#include "platform/desktop/SystemdUserManager.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace quillsay::desktop {
namespace {

const QString service = QStringLiteral("org.freedesktop.systemd1");
const QString path = QStringLiteral("/org/freedesktop/systemd1");
const QString manager = QStringLiteral("org.freedesktop.systemd1.Manager");

} // namespace

SystemdUserManager::SystemdUserManager(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {}

void SystemdUserManager::restartIfRunning(const QString& unit, std::function<void(const QString&)> completion)
{
    // Without a bus, the completion runs before restartIfRunning returns.
    if (!m_bus.isConnected()) {
        completion(QStringLiteral("no session bus"));
        return;
    }
    if (!m_listening) {
        // The manager sends job signals only once a client has subscribed; the job's end is what
        // says the new process runs (the method's answer comes as soon as the job is queued).
        m_listening = m_bus.connect(service, path, manager, QStringLiteral("JobRemoved"), this,
                                    SLOT(jobRemoved(QDBusMessage)));
        // Subscribe's answer is not awaited. m_listening holds whether the signal connection
        // succeeded, so a failed connect retries both steps on the next call.
        m_bus.asyncCall(QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Subscribe")));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("TryRestartUnit"));
    call << unit << QStringLiteral("replace");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, completion = std::move(completion)]() mutable {
                // The watcher is deleted later, not at once, because it is still emitting
                // finished.
                watcher->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                if (reply.isError()) {
                    completion(reply.error().message());
                    return;
                }
                // The completion waits here until a JobRemoved signal names this job path.
                m_jobs.insert(reply.value().path(), std::move(completion));
            });
}

void SystemdUserManager::jobRemoved(const QDBusMessage& signal)
{
    const QList<QVariant> arguments = signal.arguments();
    if (arguments.size() < 4)
        return;
    // take removes the entry, so each completion runs at most once. Jobs this object did not start
    // find no entry and are ignored.
    const auto completion = m_jobs.take(arguments.at(1).value<QDBusObjectPath>().path());
    const QString result = arguments.at(3).toString();
    if (!completion)
        return;
    // Example: a result of "failed" gives the text: the restart ended with "failed".
    completion(result == QLatin1String("done") ? QString() : QStringLiteral("the restart ended with \"") + result +
                                                                QLatin1Char('"'));
}

} // namespace quillsay::desktop

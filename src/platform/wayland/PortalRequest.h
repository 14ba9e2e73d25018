#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace quillsay::wayland::portal {

// The desktop portal's names on the session bus.
inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// The answer codes of a portal request.
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;

// How long the probes of the portal wait: the first question may start the portal itself (the bus
// activates it on demand), which takes far longer than an answer from a running one.
constexpr std::chrono::milliseconds probeTimeout{3000};

// A property of one of the portal's interfaces read as a number ("version",
// "AvailableDeviceTypes"); nullopt when the portal does not answer or exports no such interface
// (it exports an interface only when a backend of this desktop implements it).
std::optional<uint> uintProperty(const QDBusConnection& bus, const QString& interface, const QString& name,
                                 std::chrono::milliseconds timeout);

// A string or an object path in a result map, as backends differ in which they send.
QString pathOf(const QVariant& value);

// A handle token unique in the process: a request path must never name an earlier request, even
// one of a client that has gone.
QString nextToken(const QString& prefix);

// Ends a session the portal made (not waited for: the session goes whether or not the answer is
// heard).
void closeSessionLater(const QDBusConnection& bus, const QString& session);
// Withdraws a request nobody waits for any more (its dialog leaves the screen), not waited for
// either: a portal that hangs must not hold whoever gave up on it.
void closeRequestLater(const QDBusConnection& bus, const QString& request);

// How one request ended.
struct Answer {
    enum class Outcome {
        success,
        cancelled, // the user (or the desktop) said no
        failed,    // the portal answered with another code
        timedOut,  // no answer in time (the call or the response)
        callError, // the method call itself was refused
        abandoned, // the wait was given up by abandon()
    } outcome = Outcome::failed;
    uint code = 0; // the response code, when there was a response
    QVariantMap results;
    QString error; // the bus's error for timedOut and callError
};

// Makes requests of one portal interface and waits for their Response in place. The portal
// answers a method call with a request path at once and the outcome later as a signal on that
// path (after the user has answered, where it asks), so the wait runs a local event loop that
// lets no user input through: a click must not start another request underneath.
//
// Used on the thread that owns the bus connection; abandon() may come from any thread.
class Requester final : public QObject {
    Q_OBJECT
public:
    // callTimeout bounds each method call (and the Close of a request not answered in time).
    Requester(QDBusConnection bus, QString interface, std::chrono::milliseconds callTimeout, QObject* parent = nullptr);

    // Calls method with arguments, whose options carry token as their handle_token, and waits at
    // most answerTimeout for the Response. A request not answered in time is closed, which takes
    // any dialog of it off the screen: nobody waits for its answer any more.
    Answer request(const QString& method, const QVariantList& arguments, const QString& token,
                   std::chrono::milliseconds answerTimeout);
    // The same request without waiting in place: done runs later on this object's thread, once,
    // with the answer (abandon() ends it as abandoned). For the main thread, which must never
    // wait for a desktop that may take its time or never answer.
    void requestLater(const QString& method, const QVariantList& arguments, const QString& token,
                      std::chrono::milliseconds answerTimeout, std::function<void(const Answer&)> done);

    // Reads one of the interface's unsigned properties, waiting at most callTimeout; abandon() ends
    // the wait. Nothing without an answer. A hung portal holds nobody past a quit this way.
    std::optional<uint> uintProperty(const QString& name);

    // Where the portal will answer the request with this handle token.
    QString requestPath(const QString& token) const;

    // Any thread: the wait under way ends unanswered, and so does every later one.
    void abandon();
    bool isAbandoned() const { return m_abandoned.load(); }

signals:
    void abandoned();

private:
    // The call's reply, waiting at most callTimeout; nothing once abandon() ends the wait. A
    // blocking call could not be ended that way, and would hold a quit for its whole time-out.
    std::optional<QDBusMessage> callUnlessAbandoned(const QDBusMessage& call);

    QDBusConnection m_bus;
    QString m_interface;
    std::chrono::milliseconds m_callTimeout;
    std::atomic<bool> m_abandoned{false};
};

} // namespace quillsay::wayland::portal

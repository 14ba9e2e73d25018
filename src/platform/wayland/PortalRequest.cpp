/*
 * Makes portal requests over D-Bus and waits for their answers. A method call returns a request
 * handle, and the answer comes later as a Response signal on that handle's path. request() blocks
 * in a local event loop until the answer comes, its time runs out or abandon() ends it;
 * requestLater() gives the same work to a LaterRequest, which reports through a callback. Both
 * listen on the path built from the bus's unique name and the token before calling, and move to
 * the path the reply names when it differs. abandon() sets a flag that every wait checks and emits
 * abandoned, which ends a running loop and gives up pending later requests.
 */
#include "platform/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace quillsay::wayland::portal {

namespace {

// Catches the Response signal of one request.
class Response : public QObject {
    Q_OBJECT
public:
    // Set only by onResponse, so request() can tell an answer that arrived before its loop started
    // from no answer at all.
    bool answered = false;
    uint code = 0;
    QVariantMap results;

public slots:
    void onResponse(uint response, const QVariantMap& values)
    {
        answered = true;
        code = response;
        results = values;
        emit done();
    }

signals:
    void done();
};

// Success and cancelled have outcomes of their own; any other code counts as failed.
Answer::Outcome outcomeOfCode(uint code)
{
    return code == responseSuccess     ? Answer::Outcome::success
           : code == responseCancelled ? Answer::Outcome::cancelled
                                       : Answer::Outcome::failed;
}

// The method call itself went wrong: no request was made.
Answer callFailure(const QDBusMessage& reply)
{
    Answer answer;
    // Qt reports a call whose own time-out ran out as NoReply, so that counts as timedOut; any
    // other error is callError, with the message preferred over the bare error name.
    answer.outcome = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ? Answer::Outcome::timedOut
                                                                                              : Answer::Outcome::callError;
    answer.error = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return answer;
}

// One request of requestLater(): listens for its Response, bounds the wait, and tells the answer
// once; then it goes.
class LaterRequest : public QObject {
    Q_OBJECT
public:
    LaterRequest(QDBusConnection bus, QString path, std::function<void(const Answer&)> done, QObject* parent)
        : QObject(parent), m_bus(std::move(bus)), m_path(std::move(path)), m_done(std::move(done))
    {
        // Listening starts here, before requestLater() sends the call, so an answer that overtakes
        // the call's reply is still caught.
        listen(true);
        m_timer.setSingleShot(true);
        // The timer runs only from called(), so the answer's time-out counts from the call's
        // reply, not from construction.
        connect(&m_timer, &QTimer::timeout, this, [this] { giveUp(Answer::Outcome::timedOut); });
    }

    void called(const QDBusMessage& reply, std::chrono::milliseconds answerTimeout)
    {
        // A reply arriving after giveUp() or an early Response is dropped: the callback runs at
        // most once.
        if (m_finished)
            return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            finish(callFailure(reply));
            return;
        }
        // Portals older than the handle_token convention pick their own path.
        const QString handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
        // Same rebinding as in request(): stop listening on the guessed path and listen on the one
        // the portal chose.
        if (!handle.isEmpty() && handle != m_path) {
            listen(false);
            m_path = handle;
            listen(true);
        }
        m_timer.start(answerTimeout);
    }

    void giveUp(Answer::Outcome outcome)
    {
        if (m_finished)
            return;
        // Asks the portal to close the request without waiting, so a question left unanswered is
        // withdrawn.
        closeRequestLater(m_bus, m_path);
        Answer answer;
        answer.outcome = outcome;
        finish(answer);
    }

public slots:
    void onResponse(uint code, const QVariantMap& results)
    {
        if (m_finished)
            return;
        Answer answer;
        answer.code = code;
        answer.results = results;
        answer.outcome = outcomeOfCode(code);
        finish(answer);
    }

private:
    void listen(bool yes)
    {
        if (yes)
            m_bus.connect(service, m_path, requestInterface, QStringLiteral("Response"), this,
                          SLOT(onResponse(uint, QVariantMap)));
        else
            m_bus.disconnect(service, m_path, requestInterface, QStringLiteral("Response"), this,
                             SLOT(onResponse(uint, QVariantMap)));
    }

    void finish(const Answer& answer)
    {
        // The flag, timer, listening and deletion are settled before the callback, because the
        // callback may start another request or destroy the requester.
        m_finished = true;
        m_timer.stop();
        listen(false);
        deleteLater();
        // The callback may start the next request, or destroy the requester (and this with it).
        const std::function<void(const Answer&)> done = std::move(m_done);
        done(answer);
    }

    QDBusConnection m_bus;
    QString m_path;
    std::function<void(const Answer&)> m_done;
    QTimer m_timer;
    bool m_finished = false;
};

std::optional<uint> uintOfReply(const QDBusMessage& reply)
{
    // A Properties.Get reply holds the value wrapped in a variant; an error reply, no arguments or
    // a value that is not a number give nullopt.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const uint number = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt(&ok);
    return ok ? std::optional<uint>(number) : std::nullopt;
}

} // namespace

std::optional<uint> uintProperty(const QDBusConnection& bus, const QString& interface, const QString& name,
                                 std::chrono::milliseconds timeout)
{
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({interface, name});
    return uintOfReply(bus.call(get, QDBus::Block, int(timeout.count())));
}

QString pathOf(const QVariant& value)
{
    // Accepts the handle as an object path or as anything convertible to a string.
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QString nextToken(const QString& prefix)
{
    // One counter shared by every prefix and thread, so tokens never repeat in the process:
    // "quillsay_1", then "quillsay_2".
    static std::atomic<unsigned> counter{0};
    return prefix + QStringLiteral("_%1").arg(++counter);
}

void closeSessionLater(const QDBusConnection& bus, const QString& session)
{
    // The pending reply is dropped: nothing waits on a portal that does not answer.
    QDBusConnection(bus).asyncCall(QDBusMessage::createMethodCall(service, session, sessionInterface, QStringLiteral("Close")));
}

void closeRequestLater(const QDBusConnection& bus, const QString& request)
{
    QDBusConnection(bus).asyncCall(QDBusMessage::createMethodCall(service, request, requestInterface, QStringLiteral("Close")));
}

Requester::Requester(QDBusConnection bus, QString interface, std::chrono::milliseconds callTimeout, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_interface(std::move(interface)), m_callTimeout(callTimeout)
{
}

QString Requester::requestPath(const QString& token) const
{
    // The path is made of our unique name on the bus and the token we chose.
    QString sender = m_bus.baseService();
    // The leading ':' goes and dots become underscores: ":1.42" with token "quillsay_3" gives
    // objectPath + "/request/1_42/quillsay_3".
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return objectPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void Requester::abandon()
{
    // The flag is set before the signal, so a wait that has not reached its loop yet sees it and
    // skips exec().
    m_abandoned = true;
    emit abandoned();
}

Answer Requester::request(const QString& method, const QVariantList& arguments, const QString& token,
                          std::chrono::milliseconds answerTimeout)
{
    Answer answer;
    // The portal may answer before its reply to the call reaches us: listen on the path it will
    // use before calling.
    QString path = requestPath(token);
    // Lives on this stack frame; each return below stops listening first, so no signal is
    // delivered to it after it is gone.
    Response response;
    const auto listen = [&](const QString& on, bool yes) {
        if (yes)
            m_bus.connect(service, on, requestInterface, QStringLiteral("Response"), &response,
                          SLOT(onResponse(uint, QVariantMap)));
        else
            m_bus.disconnect(service, on, requestInterface, QStringLiteral("Response"), &response,
                             SLOT(onResponse(uint, QVariantMap)));
    };
    listen(path, true);

    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, m_interface, method);
    call.setArguments(arguments);
    const std::optional<QDBusMessage> called = callUnlessAbandoned(call);
    // nullopt means abandon() came before or during the call; the request may never have reached
    // the portal.
    if (!called) {
        listen(path, false);
        answer.outcome = Answer::Outcome::abandoned;
        return answer;
    }
    const QDBusMessage& reply = *called;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        listen(path, false);
        return callFailure(reply);
    }
    // Portals older than the handle_token convention pick their own path.
    const QString handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    // An empty handle keeps the guessed path.
    if (!handle.isEmpty() && handle != path) {
        listen(path, false);
        path = handle;
        listen(path, true);
    }

    bool withdrawn = false; // the wait ended by abandon(), not by its time running out
    // The answer may already be in, delivered while callUnlessAbandoned() ran its own loop.
    if (!response.answered) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&response, &Response::done, &loop, &QEventLoop::quit);
        // Emitted from the quitting thread: queued to this one, whose loop then ends.
        connect(this, &Requester::abandoned, &loop, &QEventLoop::quit);
        timer.start(answerTimeout);
        // Checked before exec(): an abandon() emitted before the connections above were made would
        // otherwise leave the loop running until the timer.
        if (!m_abandoned.load())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        // The timer still running means the loop did not end by time-out: with the flag set,
        // abandon() ended it. With a 120000 ms timer stopped at 3 s by abandon(), the outcome is
        // abandoned, not timedOut.
        withdrawn = m_abandoned.load() && timer.isActive();
    }
    listen(path, false);
    if (!response.answered) {
        // No answer: the request is closed so the portal stops waiting for the user on it.
        closeRequestLater(m_bus, path);
        answer.outcome = withdrawn ? Answer::Outcome::abandoned : Answer::Outcome::timedOut;
        return answer;
    }
    answer.code = response.code;
    answer.results = response.results;
    answer.outcome = outcomeOfCode(response.code);
    return answer;
}

std::optional<QDBusMessage> Requester::callUnlessAbandoned(const QDBusMessage& call)
{
    if (m_abandoned.load())
        return std::nullopt;
    // The call's own time-out ends the wait when the portal never answers.
    QDBusPendingCallWatcher watcher(m_bus.asyncCall(call, int(m_callTimeout.count())));
    // The call may already be finished; then no loop is needed.
    if (!watcher.isFinished()) {
        QEventLoop loop;
        connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // Emitted from the quitting thread: queued to this one, whose loop then ends.
        connect(this, &Requester::abandoned, &loop, &QEventLoop::quit);
        if (!m_abandoned.load())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Still unfinished after the loop means abandon() ended the wait; the late reply is never
    // read.
    if (!watcher.isFinished())
        return std::nullopt;
    return watcher.reply();
}

std::optional<uint> Requester::uintProperty(const QString& name)
{
    if (!m_bus.isConnected())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({m_interface, name});
    const std::optional<QDBusMessage> reply = callUnlessAbandoned(get);
    return reply ? uintOfReply(*reply) : std::nullopt;
}

void Requester::requestLater(const QString& method, const QVariantList& arguments, const QString& token,
                             std::chrono::milliseconds answerTimeout, std::function<void(const Answer&)> done)
{
    // Listening on the path before calling, as request() does.
    auto* pending = new LaterRequest(m_bus, requestPath(token), std::move(done), this);
    if (m_abandoned.load()) {
        // The callback runs at once, inside this call, and the request deletes itself later.
        pending->giveUp(Answer::Outcome::abandoned);
        return;
    }
    // pending is the context object, so this connection ends when pending is deleted.
    connect(this, &Requester::abandoned, pending, [pending] { pending->giveUp(Answer::Outcome::abandoned); });
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, m_interface, method);
    call.setArguments(arguments);
    // Parented to pending, so the watcher goes with it when the request is given up before the
    // call returns.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(m_callTimeout.count())), pending);
    connect(watcher, &QDBusPendingCallWatcher::finished, pending, [pending, watcher, answerTimeout] {
        watcher->deleteLater();
        // called() ignores the reply when the request has already finished, for example after an
        // abandon() while the call was on its way.
        pending->called(watcher->reply(), answerTimeout);
    });
}

} // namespace quillsay::wayland::portal

#include "PortalRequest.moc"

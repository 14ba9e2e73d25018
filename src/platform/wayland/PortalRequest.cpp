#include "platform/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace quillsay::wayland::portal {

namespace {

// Catches the Response signal of one request.
class Response : public QObject {
    Q_OBJECT
public:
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

} // namespace

std::optional<uint> uintProperty(const QDBusConnection& bus, const QString& interface, const QString& name,
                                 std::chrono::milliseconds timeout)
{
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({interface, name});
    const QDBusMessage reply = bus.call(get, QDBus::Block, int(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const uint number = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt(&ok);
    return ok ? std::optional<uint>(number) : std::nullopt;
}

QString pathOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QString nextToken(const QString& prefix)
{
    static std::atomic<unsigned> counter{0};
    return prefix + QStringLiteral("_%1").arg(++counter);
}

void closeSessionLater(const QDBusConnection& bus, const QString& session)
{
    QDBusConnection(bus).asyncCall(QDBusMessage::createMethodCall(service, session, sessionInterface, QStringLiteral("Close")));
}

Requester::Requester(QDBusConnection bus, QString interface, std::chrono::milliseconds callTimeout, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_interface(std::move(interface)), m_callTimeout(callTimeout)
{
}

QString Requester::requestPath(const QString& token) const
{
    // The path is made of our unique name on the bus and the token we chose.
    QString sender = m_bus.baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return objectPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void Requester::abandon()
{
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
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(m_callTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        listen(path, false);
        answer.outcome = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                             ? Answer::Outcome::timedOut
                             : Answer::Outcome::callError;
        answer.error = reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
        return answer;
    }
    // Portals older than the handle_token convention pick their own path.
    const QString handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != path) {
        listen(path, false);
        path = handle;
        listen(path, true);
    }

    bool withdrawn = false; // the wait ended by abandon(), not by its time running out
    if (!response.answered) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&response, &Response::done, &loop, &QEventLoop::quit);
        // Emitted from the quitting thread: queued to this one, whose loop then ends.
        connect(this, &Requester::abandoned, &loop, &QEventLoop::quit);
        timer.start(answerTimeout);
        if (!m_abandoned.load())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        withdrawn = m_abandoned.load() && timer.isActive();
    }
    listen(path, false);
    if (!response.answered) {
        m_bus.call(QDBusMessage::createMethodCall(service, path, requestInterface, QStringLiteral("Close")), QDBus::Block,
                   int(m_callTimeout.count()));
        answer.outcome = withdrawn ? Answer::Outcome::abandoned : Answer::Outcome::timedOut;
        return answer;
    }
    answer.code = response.code;
    answer.results = response.results;
    answer.outcome = response.code == responseSuccess     ? Answer::Outcome::success
                     : response.code == responseCancelled ? Answer::Outcome::cancelled
                                                          : Answer::Outcome::failed;
    return answer;
}

} // namespace quillsay::wayland::portal

#include "PortalRequest.moc"

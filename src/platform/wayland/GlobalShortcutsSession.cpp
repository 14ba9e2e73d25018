#include "platform/wayland/GlobalShortcutsSession.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <utility>

namespace quillsay::wayland {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kGlobalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

constexpr uint kResponseSuccess = 0;

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcuts>();
        return true;
    }();
    (void)registered;
}

QString nextRequestToken()
{
    // Unique in the process: a request path must never name an earlier request.
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("quillsay_shortcuts_%1").arg(++counter);
}

PortalShortcuts shortcutsOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<PortalShortcuts>(value.value<QDBusArgument>());
    return value.value<PortalShortcuts>();
}

QString pathOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Catches the Response signal of one request waited for in place.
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

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

GlobalShortcutsSession::GlobalShortcutsSession(Options options, QObject* parent)
    : QObject(parent), m_options(options), m_bus(QDBusConnection::sessionBus())
{
    registerTypes();
    // The portal's signals name the session; they are taken only for ours.
    m_bus.connect(kPortalService, kPortalPath, kGlobalShortcuts, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusMessage)));
    m_bus.connect(kPortalService, kPortalPath, kGlobalShortcuts, QStringLiteral("Deactivated"), this,
                  SLOT(onDeactivated(QDBusMessage)));
    m_bus.connect(kPortalService, kPortalPath, kGlobalShortcuts, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
}

GlobalShortcutsSession::GlobalShortcutsSession(QObject* parent) : GlobalShortcutsSession(Options{}, parent) {}

GlobalShortcutsSession::~GlobalShortcutsSession() { close(); }

std::optional<uint> GlobalShortcutsSession::portalVersion(std::chrono::milliseconds timeout)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    // The portal exports the interface only when a backend of this desktop implements it.
    QDBusMessage get = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({kGlobalShortcuts, QStringLiteral("version")});
    const QDBusMessage reply = bus.call(get, QDBus::Block, int(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const uint version = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt(&ok);
    return ok ? std::optional<uint>(version) : std::nullopt;
}

QString GlobalShortcutsSession::requestPath(const QString& token) const
{
    QString sender = m_bus.baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

GlobalShortcutsSession::Answer GlobalShortcutsSession::request(const QString& method, const QVariantList& arguments,
                                                               const QString& token, std::chrono::milliseconds timeout)
{
    Answer answer;
    // The portal may answer before its reply to the call arrives: listen first.
    QString path = requestPath(token);
    Response response;
    const auto listen = [&](const QString& on, bool yes) {
        if (yes)
            m_bus.connect(kPortalService, on, kRequest, QStringLiteral("Response"), &response,
                          SLOT(onResponse(uint, QVariantMap)));
        else
            m_bus.disconnect(kPortalService, on, kRequest, QStringLiteral("Response"), &response,
                             SLOT(onResponse(uint, QVariantMap)));
    };
    listen(path, true);
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kGlobalShortcuts, method);
    call.setArguments(arguments);
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(m_options.callTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        listen(path, false);
        answer.error = QStringLiteral("the desktop's portal refused %1: %2")
                           .arg(method, reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
        return answer;
    }
    const QString handle = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != path) {
        listen(path, false);
        path = handle;
        listen(path, true);
    }
    if (!response.answered) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(&response, &Response::done, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    listen(path, false);
    if (!response.answered) {
        // Takes any dialog away: nobody waits for its answer any more.
        m_bus.call(QDBusMessage::createMethodCall(kPortalService, path, kRequest, QStringLiteral("Close")), QDBus::Block,
                   int(m_options.callTimeout.count()));
        answer.error = QStringLiteral("the desktop's portal did not answer %1 in time").arg(method);
        return answer;
    }
    answer.results = response.results;
    answer.ok = response.code == kResponseSuccess;
    if (!answer.ok)
        answer.error = QStringLiteral("the desktop did not allow %1 (answer %2)").arg(method).arg(response.code);
    return answer;
}

QDBusMessage GlobalShortcutsSession::createSessionCall(const QString& token, const PortalShortcuts& shortcuts,
                                                       QString* requestToken) const
{
    *requestToken = nextRequestToken();
    QVariantMap options{{QStringLiteral("handle_token"), *requestToken},
                        {QStringLiteral("session_handle_token"), token}};
    if (!shortcuts.isEmpty())
        options.insert(QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kGlobalShortcuts,
                                                       QStringLiteral("CreateSession"));
    call.setArguments({options});
    return call;
}

bool GlobalShortcutsSession::open(const QString& token, const PortalShortcuts& shortcuts)
{
    close();
    QString requestToken;
    const QDBusMessage call = createSessionCall(token, shortcuts, &requestToken);
    const Answer created = request(QStringLiteral("CreateSession"), call.arguments(), requestToken, m_options.callTimeout);
    const QString handle = pathOf(created.results.value(QStringLiteral("session_handle")));
    if (!created.ok || handle.isEmpty()) {
        m_reason = created.error.isEmpty() ? QStringLiteral("the desktop's portal made no session") : created.error;
        return false;
    }
    adopt(handle, created.results);
    return true;
}

void GlobalShortcutsSession::openLater(const QString& token, const PortalShortcuts& shortcuts)
{
    if (!m_pendingRequest.isEmpty()) {
        // Closed and wanted again before the desktop answered: the session on its way will do.
        m_closeWhenOpened = false;
        return;
    }
    close();
    QString requestToken;
    const QDBusMessage call = createSessionCall(token, shortcuts, &requestToken);
    m_pendingRequest = requestPath(requestToken);
    m_bus.connect(kPortalService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                  SLOT(onCreateResponse(uint, QVariantMap)));
    // The reply carries nothing the Response does not: it is not waited for, only its failure
    // is noticed (the Response then never comes).
    QDBusPendingCall pending = m_bus.asyncCall(call, int(m_options.callTimeout.count()));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path = m_pendingRequest] {
        watcher->deleteLater();
        if (!watcher->isError() || path != m_pendingRequest)
            return;
        m_bus.disconnect(kPortalService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                         SLOT(onCreateResponse(uint, QVariantMap)));
        m_pendingRequest.clear();
        m_closeWhenOpened = false;
        m_reason = QStringLiteral("the desktop's portal refused CreateSession: %1").arg(watcher->error().message());
        emit opened(false);
    });
}

void GlobalShortcutsSession::onCreateResponse(uint response, const QVariantMap& results)
{
    m_bus.disconnect(kPortalService, m_pendingRequest, kRequest, QStringLiteral("Response"), this,
                     SLOT(onCreateResponse(uint, QVariantMap)));
    m_pendingRequest.clear();
    const QString handle = pathOf(results.value(QStringLiteral("session_handle")));
    if (response != kResponseSuccess || handle.isEmpty()) {
        m_reason = QStringLiteral("the desktop's portal made no session (answer %1)").arg(response);
        m_closeWhenOpened = false;
        emit opened(false);
        return;
    }
    adopt(handle, results);
    if (std::exchange(m_closeWhenOpened, false)) {
        close();
        return;
    }
    emit opened(true);
}

void GlobalShortcutsSession::adopt(const QString& handle, const QVariantMap& results)
{
    m_handle = handle;
    m_shortcuts = shortcutsOf(results.value(QStringLiteral("shortcuts")));
    m_reason.clear();
    m_bus.connect(kPortalService, m_handle, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
}

bool GlobalShortcutsSession::bind(const PortalShortcuts& shortcuts)
{
    if (!isOpen()) {
        m_reason = QStringLiteral("no session to bind shortcuts in");
        return false;
    }
    const QString token = nextRequestToken();
    const Answer bound = request(QStringLiteral("BindShortcuts"),
                                 {QVariant::fromValue(QDBusObjectPath(m_handle)), QVariant::fromValue(shortcuts),
                                  QString(), QVariantMap{{QStringLiteral("handle_token"), token}}},
                                 token, m_options.bindTimeout);
    if (!bound.ok) {
        m_reason = bound.error;
        return false;
    }
    if (bound.results.contains(QStringLiteral("shortcuts")))
        m_shortcuts = shortcutsOf(bound.results.value(QStringLiteral("shortcuts")));
    m_reason.clear();
    return true;
}

void GlobalShortcutsSession::close()
{
    if (!m_pendingRequest.isEmpty()) {
        m_closeWhenOpened = true;
        return;
    }
    if (!isOpen())
        return;
    const QString handle = m_handle;
    forget();
    // Not waited for: the session goes whether or not we hear the answer.
    m_bus.asyncCall(QDBusMessage::createMethodCall(kPortalService, handle, kSession, QStringLiteral("Close")));
}

void GlobalShortcutsSession::forget()
{
    m_bus.disconnect(kPortalService, m_handle, kSession, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    m_handle.clear();
}

void GlobalShortcutsSession::onSessionClosed()
{
    forget();
    m_reason = QStringLiteral("the desktop closed the shortcuts session");
}

std::optional<PortalShortcut> GlobalShortcutsSession::shortcut(const QString& id) const
{
    for (const PortalShortcut& shortcut : m_shortcuts) {
        if (shortcut.id == id)
            return shortcut;
    }
    return std::nullopt;
}

bool GlobalShortcutsSession::isOurs(const QDBusMessage& message) const
{
    const QVariantList arguments = message.arguments();
    return isOpen() && arguments.size() >= 2 && pathOf(arguments.at(0)) == m_handle;
}

void GlobalShortcutsSession::onActivated(const QDBusMessage& message)
{
    if (!isOurs(message))
        return;
    const QVariantList arguments = message.arguments();
    emit activated(arguments.at(1).toString(), arguments.value(2).toULongLong());
}

void GlobalShortcutsSession::onDeactivated(const QDBusMessage& message)
{
    if (!isOurs(message))
        return;
    const QVariantList arguments = message.arguments();
    emit deactivated(arguments.at(1).toString(), arguments.value(2).toULongLong());
}

void GlobalShortcutsSession::onShortcutsChanged(const QDBusMessage& message)
{
    if (!isOurs(message))
        return;
    m_shortcuts = shortcutsOf(message.arguments().at(1));
    emit shortcutsChanged();
}

} // namespace quillsay::wayland

#include "GlobalShortcutsSession.moc"

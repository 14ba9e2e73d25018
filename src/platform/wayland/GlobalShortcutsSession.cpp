#include "platform/wayland/GlobalShortcutsSession.h"

#include "platform/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <utility>

namespace quillsay::wayland {

namespace {

const QString kGlobalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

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
    return portal::nextToken(QStringLiteral("quillsay_shortcuts"));
}

PortalShortcuts shortcutsOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<PortalShortcuts>(value.value<QDBusArgument>());
    return value.value<PortalShortcuts>();
}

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
    : QObject(parent), m_options(options), m_bus(QDBusConnection::sessionBus()),
      m_requests(m_bus, kGlobalShortcuts, options.callTimeout)
{
    registerTypes();
    // The portal's signals name the session; they are taken only for ours.
    m_bus.connect(portal::service, portal::objectPath, kGlobalShortcuts, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusMessage)));
    m_bus.connect(portal::service, portal::objectPath, kGlobalShortcuts, QStringLiteral("Deactivated"), this,
                  SLOT(onDeactivated(QDBusMessage)));
    m_bus.connect(portal::service, portal::objectPath, kGlobalShortcuts, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
}

GlobalShortcutsSession::GlobalShortcutsSession(QObject* parent) : GlobalShortcutsSession(Options{}, parent) {}

GlobalShortcutsSession::~GlobalShortcutsSession() { close(); }

std::optional<uint> GlobalShortcutsSession::portalVersion(std::chrono::milliseconds timeout)
{
    return portal::uintProperty(QDBusConnection::sessionBus(), kGlobalShortcuts, QStringLiteral("version"), timeout);
}

GlobalShortcutsSession::Answer GlobalShortcutsSession::request(const QString& method, const QVariantList& arguments,
                                                               const QString& token, std::chrono::milliseconds timeout)
{
    const portal::Answer asked = m_requests.request(method, arguments, token, timeout);
    Answer answer;
    answer.results = asked.results;
    answer.ok = asked.outcome == portal::Answer::Outcome::success;
    switch (asked.outcome) {
    case portal::Answer::Outcome::success:
        break;
    case portal::Answer::Outcome::callError:
    case portal::Answer::Outcome::timedOut:
        answer.error = asked.error.isEmpty()
                           ? QStringLiteral("the desktop's portal did not answer %1 in time").arg(method)
                           : QStringLiteral("the desktop's portal refused %1: %2").arg(method, asked.error);
        break;
    case portal::Answer::Outcome::abandoned:
        answer.error = QStringLiteral("the desktop's portal did not answer %1 in time").arg(method);
        break;
    case portal::Answer::Outcome::cancelled:
    case portal::Answer::Outcome::failed:
        answer.error = QStringLiteral("the desktop did not allow %1 (answer %2)").arg(method).arg(asked.code);
        break;
    }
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
    QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, kGlobalShortcuts,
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
    const QString handle = portal::pathOf(created.results.value(QStringLiteral("session_handle")));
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
    m_pendingRequest = m_requests.requestPath(requestToken);
    m_bus.connect(portal::service, m_pendingRequest, portal::requestInterface, QStringLiteral("Response"), this,
                  SLOT(onCreateResponse(uint, QVariantMap)));
    // The reply carries nothing the Response does not: it is not waited for, only its failure
    // is noticed (the Response then never comes).
    QDBusPendingCall pending = m_bus.asyncCall(call, int(m_options.callTimeout.count()));
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, path = m_pendingRequest] {
        watcher->deleteLater();
        if (!watcher->isError() || path != m_pendingRequest)
            return;
        m_bus.disconnect(portal::service, m_pendingRequest, portal::requestInterface, QStringLiteral("Response"), this,
                         SLOT(onCreateResponse(uint, QVariantMap)));
        m_pendingRequest.clear();
        m_closeWhenOpened = false;
        m_reason = QStringLiteral("the desktop's portal refused CreateSession: %1").arg(watcher->error().message());
        emit opened(false);
    });
}

void GlobalShortcutsSession::onCreateResponse(uint response, const QVariantMap& results)
{
    m_bus.disconnect(portal::service, m_pendingRequest, portal::requestInterface, QStringLiteral("Response"), this,
                     SLOT(onCreateResponse(uint, QVariantMap)));
    m_pendingRequest.clear();
    const QString handle = portal::pathOf(results.value(QStringLiteral("session_handle")));
    if (response != portal::responseSuccess || handle.isEmpty()) {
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
    m_bus.connect(portal::service, m_handle, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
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
    portal::closeSessionLater(m_bus, handle);
}

void GlobalShortcutsSession::forget()
{
    m_bus.disconnect(portal::service, m_handle, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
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
    return isOpen() && arguments.size() >= 2 && portal::pathOf(arguments.at(0)) == m_handle;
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

/*
 * Drives one session of the desktop's GlobalShortcuts portal over the session bus. open() or
 * openLater() sends CreateSession through the portal::Requester, offering the shortcuts in its
 * options, and adopt() keeps the returned session handle and the desktop's list of shortcuts.
 * bind() and bindLater() send BindShortcuts for that handle. The waiting and the callback paths
 * both turn the portal's outcome into ok and an error sentence through describe(), and for
 * BindShortcuts update the list through bound(). m_opening and m_closeWhenOpened let a close()
 * made while an openLater() is pending take effect once the answer comes. Portal signals are
 * matched against m_handle, so only this session's activations and changes are re-emitted.
 */
#include "platform/wayland/GlobalShortcutsSession.h"

#include "platform/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>

#include <utility>

namespace quillsay::wayland {

namespace {

const QString kGlobalShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

void registerTypes()
{
    // The static local runs the lambda once per process, so the marshalling for a shortcut and a
    // list of them is registered before the first call sends or decodes one, however many sessions
    // are built.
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
    // Values in portal results arrive as an undecoded QDBusArgument and are decoded with
    // operator>> below. A value already holding PortalShortcuts is taken as it is, and anything
    // else gives an empty list.
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<PortalShortcuts>(value.value<QDBusArgument>());
    return value.value<PortalShortcuts>();
}

} // namespace

// Writes a structure of the id followed by the property map. operator>> reads the same two fields
// in the same order.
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
    // Registration comes before any call, since createSessionCall() and bindArguments() wrap
    // shortcuts in a QVariant.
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
    // Waits for the Response through the requester's synchronous request(), then translates the
    // outcome.
    return describe(method, m_requests.request(method, arguments, token, timeout));
}

GlobalShortcutsSession::Answer GlobalShortcutsSession::describe(const QString& method, const portal::Answer& asked)
{
    Answer answer;
    answer.results = asked.results;
    // Results are copied whatever the outcome, but only success counts as ok.
    answer.ok = asked.outcome == portal::Answer::Outcome::success;
    switch (asked.outcome) {
    case portal::Answer::Outcome::success:
        break;
    case portal::Answer::Outcome::callError:
    case portal::Answer::Outcome::timedOut:
        // callError and timedOut share one branch: an error text means the portal refused, and no
        // text means it never answered. For example, a refused BindShortcuts reads "the desktop's
        // portal refused BindShortcuts: <error>".
        answer.error = asked.error.isEmpty()
                           ? QStringLiteral("the desktop's portal did not answer %1 in time").arg(method)
                           : QStringLiteral("the desktop's portal refused %1: %2").arg(method, asked.error);
        break;
    case portal::Answer::Outcome::abandoned:
        answer.error = QStringLiteral("the desktop's portal did not answer %1 in time").arg(method);
        break;
    case portal::Answer::Outcome::cancelled:
    case portal::Answer::Outcome::failed:
        // The desktop answered but declined, so its response code is quoted as it came.
        answer.error = QStringLiteral("the desktop did not allow %1 (answer %2)").arg(method).arg(asked.code);
        break;
    }
    return answer;
}

QDBusMessage GlobalShortcutsSession::createSessionCall(const QString& token, const PortalShortcuts& shortcuts,
                                                       QString* requestToken) const
{
    *requestToken = nextRequestToken();
    // handle_token names the Request whose Response carries the answer and is handed back to the
    // caller for the requester. session_handle_token is the caller's token, under which the
    // desktop keeps the keys.
    QVariantMap options{{QStringLiteral("handle_token"), *requestToken},
                        {QStringLiteral("session_handle_token"), token}};
    // An empty list leaves the option out entirely rather than sending an empty array.
    if (!shortcuts.isEmpty())
        options.insert(QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts));
    QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, kGlobalShortcuts,
                                                       QStringLiteral("CreateSession"));
    call.setArguments({options});
    return call;
}

bool GlobalShortcutsSession::open(const QString& token, const PortalShortcuts& shortcuts)
{
    // Only one session handle is held at a time, so any open session is closed before another is
    // asked for.
    close();
    QString requestToken;
    const QDBusMessage call = createSessionCall(token, shortcuts, &requestToken);
    const Answer created = request(QStringLiteral("CreateSession"), call.arguments(), requestToken, m_options.callTimeout);
    // A missing or unreadable session_handle gives an empty path, so even a successful answer
    // without a handle fails with the generic reason.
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
    // The token and shortcuts of this second call are dropped, and the pending session is kept.
    if (m_opening) {
        // Closed and wanted again before the desktop answered: the session on its way will do.
        m_closeWhenOpened = false;
        return;
    }
    close();
    QString requestToken;
    const QDBusMessage call = createSessionCall(token, shortcuts, &requestToken);
    // Set before the request goes out, so a close() while waiting only marks the session to close.
    m_opening = true;
    // Nobody waits in place, so a desktop that takes its time (starting its portal, asking the
    // user) is given as long as a question to the user.
    m_requests.requestLater(QStringLiteral("CreateSession"), call.arguments(), requestToken, m_options.bindTimeout,
                            [this](const portal::Answer& asked) { onCreated(asked); });
}

void GlobalShortcutsSession::onCreated(const portal::Answer& asked)
{
    // Cleared first so that close() below really closes instead of deferring again.
    m_opening = false;
    const Answer created = describe(QStringLiteral("CreateSession"), asked);
    const QString handle = portal::pathOf(created.results.value(QStringLiteral("session_handle")));
    if (!created.ok || handle.isEmpty()) {
        m_reason = created.error.isEmpty() ? QStringLiteral("the desktop's portal made no session") : created.error;
        // With no session made there is nothing left to close, so a pending close is dropped too.
        m_closeWhenOpened = false;
        emit opened(false);
        return;
    }
    adopt(handle, created.results);
    // adopt() runs first so close() has a handle to end. For example, openLater(), then close(),
    // then the answer: the session is adopted and closed at once, and opened() is never emitted.
    if (std::exchange(m_closeWhenOpened, false)) {
        close();
        return;
    }
    emit opened(true);
}

void GlobalShortcutsSession::adopt(const QString& handle, const QVariantMap& results)
{
    m_handle = handle;
    // A missing "shortcuts" entry leaves an empty list, so shortcut() then finds nothing.
    m_shortcuts = shortcutsOf(results.value(QStringLiteral("shortcuts")));
    m_reason.clear();
    // Listening for Closed on the session's own path lets a desktop-side close clear the handle.
    m_bus.connect(portal::service, m_handle, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
}

bool GlobalShortcutsSession::bind(const PortalShortcuts& shortcuts)
{
    // Without a handle no call is made, and the reason is recorded.
    if (!isOpen()) {
        m_reason = QStringLiteral("no session to bind shortcuts in");
        return false;
    }
    const QString token = nextRequestToken();
    const Answer answer = request(QStringLiteral("BindShortcuts"), bindArguments(shortcuts, token), token, m_options.bindTimeout);
    bound(answer);
    return answer.ok;
}

QVariantList GlobalShortcutsSession::bindArguments(const PortalShortcuts& shortcuts, const QString& token) const
{
    // The argument order is: session path, shortcuts, an empty string for the portal's parent
    // window, and options carrying the request token.
    return {QVariant::fromValue(QDBusObjectPath(m_handle)), QVariant::fromValue(shortcuts), QString(),
            QVariantMap{{QStringLiteral("handle_token"), token}}};
}

void GlobalShortcutsSession::bound(const Answer& answer)
{
    // A refusal keeps the previous shortcut list and only records why.
    if (!answer.ok) {
        m_reason = answer.error;
        return;
    }
    // An answer without a list keeps the one last known.
    if (answer.results.contains(QStringLiteral("shortcuts")))
        m_shortcuts = shortcutsOf(answer.results.value(QStringLiteral("shortcuts")));
    m_reason.clear();
}

void GlobalShortcutsSession::bindLater(const PortalShortcuts& shortcuts, std::function<void(bool)> done)
{
    if (!isOpen()) {
        m_reason = QStringLiteral("no session to bind shortcuts in");
        // Here done runs before bindLater() returns, not from the event loop.
        done(false);
        return;
    }
    const QString token = nextRequestToken();
    m_requests.requestLater(QStringLiteral("BindShortcuts"), bindArguments(shortcuts, token), token, m_options.bindTimeout,
                            [this, done = std::move(done)](const portal::Answer& asked) {
                                const Answer answer = describe(QStringLiteral("BindShortcuts"), asked);
                                bound(answer);
                                done(answer.ok);
                            });
}

void GlobalShortcutsSession::close()
{
    // No handle exists yet, so the close is deferred to onCreated().
    if (m_opening) {
        m_closeWhenOpened = true;
        return;
    }
    if (!isOpen())
        return;
    // The handle is copied because forget() clears it, and the close request is not waited for.
    const QString handle = m_handle;
    forget();
    portal::closeSessionLater(m_bus, handle);
}

void GlobalShortcutsSession::forget()
{
    // Disconnecting needs the handle, so it must run before the clear.
    m_bus.disconnect(portal::service, m_handle, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    m_handle.clear();
}

void GlobalShortcutsSession::onSessionClosed()
{
    // The desktop already ended the session, so it is only forgotten, without a close call back.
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
    // Two arguments at least, because the slots read the second one unchecked. The timestamp is
    // read with value(2), which gives 0 when it is absent.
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
    // The whole list is replaced with what the signal carries.
    m_shortcuts = shortcutsOf(message.arguments().at(1));
    emit shortcutsChanged();
}

} // namespace quillsay::wayland

#include "GlobalShortcutsSession.moc"

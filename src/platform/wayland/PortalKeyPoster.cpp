#include "platform/wayland/PortalKeyPoster.h"

#include "platform/SettingsStore.h"
#include "platform/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QThread>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <atomic>

namespace quillsay::wayland {

namespace {

const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// Device types of the portal.
constexpr uint kKeyboard = 1;
// Keep the permission until the user revokes it.
constexpr uint kPersistUntilRevoked = 2;

// How long closing the session waits for the portal.
constexpr std::chrono::milliseconds closeTimeout{1000};

int keysymOf(KeyEventPoster::Key key)
{
    switch (key) {
    case KeyEventPoster::Key::shortcutModifier: return XKB_KEY_Control_L;
    case KeyEventPoster::Key::shift: return XKB_KEY_Shift_L;
    case KeyEventPoster::Key::v: return XKB_KEY_v;
    case KeyEventPoster::Key::c: return XKB_KEY_c;
    }
    return 0;
}

std::optional<uint> portalProperty(const QDBusConnection& bus, const QString& name, std::chrono::milliseconds timeout)
{
    return portal::uintProperty(bus, kRemoteDesktop, name, timeout);
}

// A connection of the poster's own. The shared session-bus connection, first opened on the main
// thread, holds back every signal until that thread's event loop runs; the app asks its question
// from a worker thread while the main thread is still building the app, and the portal's answers
// (there within milliseconds) then waited unseen until the call time-out gave up on them. A
// connection of its own delivers to the waiting thread whatever the main thread is doing. The
// session belongs to this connection, so every call on it goes through the same one.
QDBusConnection ownConnection()
{
    static std::atomic<unsigned> counter{0};
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("quillsay-remote-desktop-%1").arg(++counter));
}

} // namespace

PortalKeyPoster::PortalKeyPoster(SettingsStore* state, Options options, QObject* parent)
    : QObject(parent), m_state(state), m_options(std::move(options)), m_bus(ownConnection()),
      m_requests(m_bus, kRemoteDesktop, m_options.callTimeout)
{
}

PortalKeyPoster::PortalKeyPoster(SettingsStore* state, QObject* parent) : PortalKeyPoster(state, Options{}, parent) {}

PortalKeyPoster::~PortalKeyPoster()
{
    // A question still on the screen is taken away; its thread ends before this object does.
    abandonWaiting();
    if (m_starter)
        m_starter->wait();
    closeSession();
    QDBusConnection::disconnectFromBus(m_bus.name());
}

bool PortalKeyPoster::isAvailable(std::chrono::milliseconds timeout)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // Asking the portal itself, not the bus: the portal is started on demand, and a portal without
    // a RemoteDesktop backend answers with an error.
    const std::optional<uint> types = portalProperty(bus, QStringLiteral("AvailableDeviceTypes"), timeout);
    return types && (*types & kKeyboard);
}

std::optional<bool> PortalKeyPoster::offersKeyboard(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    m_started.wait_for(lock, limit, [this] { return m_offersKeyboard.has_value(); });
    return m_offersKeyboard;
}

bool PortalKeyPoster::hasSession() const
{
    std::lock_guard lock(m_mutex);
    return !m_session.isEmpty();
}

PortalKeyPoster::Failure PortalKeyPoster::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

QString PortalKeyPoster::failureReason() const
{
    std::lock_guard lock(m_mutex);
    return m_reason;
}

bool PortalKeyPoster::lastStartUsedToken() const
{
    std::lock_guard lock(m_mutex);
    return m_usedToken;
}

void PortalKeyPoster::fail(Failure failure, const QString& reason)
{
    std::lock_guard lock(m_mutex);
    m_failure = failure;
    m_reason = reason;
}

QString PortalKeyPoster::nextToken()
{
    return portal::nextToken(QStringLiteral("quillsay"));
}

bool PortalKeyPoster::beginStart()
{
    std::unique_lock lock(m_mutex);
    if (!m_session.isEmpty())
        return true;
    if (m_starting)
        return true;
    if (m_requests.isAbandoned()) {
        m_failure = Failure::timedOut;
        m_reason = QStringLiteral("Quillsay is quitting: no question is asked");
        return false;
    }
    m_starting = true;
    // The last start has ended (m_starting was false): its thread is only waited for here.
    std::unique_ptr<QThread> previous = std::move(m_starter);
    m_starter.reset(QThread::create([this] {
        const bool allowed = startSession();
        {
            std::lock_guard done(m_mutex);
            m_starting = false;
        }
        m_started.notify_all();
        emit consentAnswered(allowed);
    }));
    lock.unlock();
    if (previous)
        previous->wait();
    m_starter->start();
    return true;
}

bool PortalKeyPoster::waitForSession(std::optional<std::chrono::milliseconds> limit)
{
    std::unique_lock lock(m_mutex);
    const auto ended = [this] { return !m_starting; };
    if (limit)
        m_started.wait_for(lock, *limit, ended);
    else
        m_started.wait(lock, ended);
    return !m_session.isEmpty();
}

bool PortalKeyPoster::isAsking() const
{
    std::lock_guard lock(m_mutex);
    return m_starting;
}

bool PortalKeyPoster::requestConsent()
{
    if (hasSession())
        return true;
    // The start ends by its own time-outs (the user's answer, or the question withdrawn at quit).
    return beginStart() && waitForSession(std::nullopt);
}

void PortalKeyPoster::abandonWaiting()
{
    m_requests.abandon();
    emit waitingAbandoned();
}

bool PortalKeyPoster::startSession()
{
    if (!m_bus.isConnected()) {
        fail(Failure::unavailable, QStringLiteral("There is no session bus to reach the desktop's portal"));
        return false;
    }
    const std::optional<uint> types = m_requests.uintProperty(QStringLiteral("AvailableDeviceTypes"));
    const bool keyboard = types && (*types & kKeyboard);
    {
        std::lock_guard lock(m_mutex);
        m_offersKeyboard = keyboard;
    }
    m_started.notify_all();
    if (!keyboard) {
        fail(Failure::unavailable, QStringLiteral("The desktop's portal offers no remote keyboard"));
        return false;
    }
    const uint version = m_requests.uintProperty(QStringLiteral("version")).value_or(1);

    const auto describe = [](const portal::Answer& answer, const QString& step) {
        switch (answer.outcome) {
        case portal::Answer::Outcome::timedOut:
            return std::make_pair(Failure::timedOut, QStringLiteral("The desktop's portal did not answer in time (%1)").arg(step));
        case portal::Answer::Outcome::callError:
            return std::make_pair(Failure::error, QStringLiteral("The desktop's portal refused %1: %2").arg(step, answer.error));
        case portal::Answer::Outcome::cancelled:
            return std::make_pair(Failure::refused, QStringLiteral("The keyboard permission was refused"));
        case portal::Answer::Outcome::abandoned:
            return std::make_pair(Failure::timedOut, QStringLiteral("Quillsay is quitting: the question was withdrawn"));
        default:
            return std::make_pair(Failure::error, QStringLiteral("The desktop's portal could not %1").arg(step));
        }
    };

    // 1. The session.
    QVariantMap options{{QStringLiteral("handle_token"), nextToken()},
                        {QStringLiteral("session_handle_token"), nextToken()}};
    portal::Answer created = m_requests.request(QStringLiteral("CreateSession"), {options}, options.value(QStringLiteral("handle_token")).toString(),
                             m_options.callTimeout);
    const QString session = portal::pathOf(created.results.value(QStringLiteral("session_handle")));
    if (created.outcome != portal::Answer::Outcome::success || session.isEmpty()) {
        const auto [failure, reason] = describe(created, QStringLiteral("create a session"));
        fail(failure, reason);
        return false;
    }
    // Listening before anything else happens on the session, so a close is never missed.
    m_bus.connect(portal::service, session, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    const auto abandon = [&] {
        m_bus.disconnect(portal::service, session, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
        // Not waited for: this start has failed or been given up (quitting), and a portal that
        // hangs must not hold either.
        portal::closeSessionLater(m_bus, session);
    };

    // 2. The keyboard alone, kept until revoked, restored from the last grant when there is one.
    const QString selectToken = nextToken();
    QVariantMap select{{QStringLiteral("handle_token"), selectToken}, {QStringLiteral("types"), kKeyboard}};
    bool usedToken = false;
    if (version >= 2) {
        select.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (m_state) {
            if (const std::optional<QString> token = m_state->string(m_options.tokenKey); token && !token->isEmpty()) {
                select.insert(QStringLiteral("restore_token"), *token);
                usedToken = true;
            }
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_usedToken = usedToken;
    }
    const portal::Answer selected = m_requests.request(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session)), select},
                                    selectToken, m_options.callTimeout);
    if (selected.outcome != portal::Answer::Outcome::success) {
        const auto [failure, reason] = describe(selected, QStringLiteral("select the keyboard"));
        fail(failure, reason);
        abandon();
        return false;
    }

    // 3. Start: the desktop asks the user here, unless the token spares it.
    const QString startToken = nextToken();
    const QVariantMap startOptions{{QStringLiteral("handle_token"), startToken}};
    const portal::Answer started = m_requests.request(QStringLiteral("Start"),
                                   {QVariant::fromValue(QDBusObjectPath(session)), QString(), startOptions}, startToken,
                                   m_options.consentTimeout);
    if (started.outcome != portal::Answer::Outcome::success) {
        const auto [failure, reason] = describe(started, QStringLiteral("start the session"));
        fail(failure, reason);
        abandon();
        return false;
    }
    const uint devices = started.results.value(QStringLiteral("devices")).toUInt();
    if (!(devices & kKeyboard)) {
        fail(Failure::refused, QStringLiteral("The desktop allowed the session without a keyboard"));
        abandon();
        return false;
    }
    // Tokens are good for one restore: the new one replaces the old.
    const QString restoreToken = started.results.value(QStringLiteral("restore_token")).toString();
    if (m_state && !restoreToken.isEmpty())
        m_state->setString(m_options.tokenKey, restoreToken);

    std::lock_guard lock(m_mutex);
    m_session = session;
    m_failure = Failure::none;
    m_reason.clear();
    for (bool& down : m_down)
        down = false;
    return true;
}

void PortalKeyPoster::closeSession()
{
    QString session;
    {
        std::lock_guard lock(m_mutex);
        session.swap(m_session);
    }
    if (session.isEmpty())
        return;
    m_bus.disconnect(portal::service, session, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
    // When quitting, not waited for: the portal ends the session anyway once this connection to
    // the bus is gone. Otherwise a portal that does not answer holds the caller only briefly.
    if (m_requests.isAbandoned()) {
        portal::closeSessionLater(m_bus, session);
        return;
    }
    QDBusMessage close = QDBusMessage::createMethodCall(portal::service, session, portal::sessionInterface, QStringLiteral("Close"));
    m_bus.call(close, QDBus::Block, int(std::min(m_options.callTimeout, closeTimeout).count()));
}

void PortalKeyPoster::onSessionClosed()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_session.isEmpty())
            return;
        m_session.clear();
        m_failure = Failure::closed;
        m_reason = QStringLiteral("The desktop ended the remote keyboard session");
    }
    emit sessionClosed();
}

PortalKeyPoster::Sent PortalKeyPoster::notifyKeysym(int keysym, bool down)
{
    QString session;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
    }
    if (session.isEmpty())
        return Sent::noSession;
    QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, kRemoteDesktop,
                                                       QStringLiteral("NotifyKeyboardKeysym"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), keysym, uint(down ? 1 : 0)});
    // One call at a time, each waited for: the portal forwards them in the order it has taken them.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, int(m_options.callTimeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage)
        return Sent::ok;
    const QString error = reply.errorName();
    const QString detail = reply.errorMessage().isEmpty() ? error : reply.errorMessage();
    // A portal that was restarted, or a session it no longer knows, means the session is gone
    // even though no Closed signal came.
    if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
        error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
        error == QLatin1String("org.freedesktop.portal.Error.NotFound")) {
        {
            std::lock_guard lock(m_mutex);
            if (m_session == session)
                m_session.clear();
        }
        m_bus.disconnect(portal::service, session, portal::sessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed()));
        fail(Failure::closed, QStringLiteral("The desktop's portal no longer knows the remote keyboard session: %1").arg(detail));
        return Sent::sessionGone;
    }
    fail(error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ? Failure::timedOut : Failure::error,
         QStringLiteral("The desktop's portal did not take a key: %1").arg(detail));
    return Sent::failed;
}

bool PortalKeyPoster::releaseHeldModifiers()
{
    bool released = false;
    for (Key key : {Key::shift, Key::shortcutModifier}) {
        bool wasDown = false;
        {
            std::lock_guard lock(m_mutex);
            wasDown = m_down[int(key)];
            m_down[int(key)] = false;
        }
        if (wasDown)
            released = notifyKeysym(keysymOf(key), false) == Sent::ok || released;
    }
    QString session;
    {
        std::lock_guard lock(m_mutex);
        session = m_session;
    }
    if (session.isEmpty())
        return released;
    // The modifiers the user may still hold; see the class comment. Sent together and all waited
    // for before the chord: their order among themselves does not matter. Only Alt and Shift:
    // in KWin, on a layout without them where the portal looks (Dvorak), a release of Super or
    // ISO_Level3_Shift left the next chord typing the wrong characters.
    static const int modifiers[] = {XKB_KEY_Alt_L, XKB_KEY_Alt_R, XKB_KEY_Shift_L, XKB_KEY_Shift_R};
    QList<QDBusPendingCall> calls;
    for (int keysym : modifiers) {
        QDBusMessage call = QDBusMessage::createMethodCall(portal::service, portal::objectPath, kRemoteDesktop,
                                                           QStringLiteral("NotifyKeyboardKeysym"));
        call.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), keysym, uint(0)});
        calls.append(m_bus.asyncCall(call, int(m_options.callTimeout.count())));
    }
    for (QDBusPendingCall& call : calls)
        call.waitForFinished();
    return released;
}

bool PortalKeyPoster::sessionForPaste()
{
    // A refusal stands until the user asks again (requestConsent() from the Permissions page):
    // a paste must not bring the question back at every dictation.
    if (hasSession())
        return true;
    if (failure() == Failure::refused || !beginStart())
        return false;
    // A start that needs nobody (a restore token, or a desktop that does not ask) is over in
    // moments; one that waits for the user is left asking, and this paste does not wait for it.
    return waitForSession(m_options.pasteWait);
}

bool PortalKeyPoster::postKeysym(int keysym, bool down)
{
    if (!sessionForPaste())
        return false;
    return notifyKeysym(keysym, down) == Sent::ok;
}

bool PortalKeyPoster::waitUntilKeysReleased(std::chrono::milliseconds)
{
    return true;
}

bool PortalKeyPoster::post(Key key, bool down)
{
    if (!sessionForPaste())
        return false;
    Sent sent = notifyKeysym(keysymOf(key), down);
    if (sent == Sent::sessionGone) {
        // A chord that has not pressed anything yet can start over in a new session; halfway
        // through, the keys already pressed died with the old one and the chord is lost.
        bool anyDown = false;
        {
            std::lock_guard lock(m_mutex);
            for (bool& held : m_down) {
                anyDown = anyDown || held;
                held = false;
            }
        }
        if (!down || anyDown || !sessionForPaste())
            return false;
        sent = notifyKeysym(keysymOf(key), down);
    }
    if (sent != Sent::ok)
        return false;
    std::lock_guard lock(m_mutex);
    m_down[int(key)] = down;
    return true;
}

void PortalKeyPoster::flush()
{
    // Every key call was answered before post() returned.
}

} // namespace quillsay::wayland

#include "PortalKeyPoster.moc"

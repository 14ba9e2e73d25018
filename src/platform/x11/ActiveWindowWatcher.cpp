/*
 * Opens a second X connection, selects property-change events on the chosen screen's root window
 * and, when _NET_ACTIVE_WINDOW changes there, turns the active window into an application key
 * ("pid:N", "window:N" or "none"). It emits activeApplicationChanged only when that key differs
 * from the remembered one. A Qt socket notifier on the connection's descriptor drives readEvents,
 * and the constructor reads the first key before handling any event, so the first change is
 * compared against a real value. hasXTest asks the same display, over a short-lived connection,
 * whether XTEST is present, and caches a definite answer.
 */
#include "platform/x11/ActiveWindowWatcher.h"

#include <QSocketNotifier>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace quillsay::x11 {
namespace {

// Interns the atom and creates it on the server if no client has yet, because only_if_exists is 0;
// a failed round trip yields XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// A 32-bit property's first value, if the window has it with that type.
std::optional<std::uint32_t> cardinalProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                              xcb_atom_t type)
{
    // Asks for one 32-bit unit at offset 0 and does not delete the property; a missing property
    // comes back with type None and format 0, which the checks below turn into nullopt.
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    std::optional<std::uint32_t> value;
    if (reply && reply->format == 32 && reply->type == type && xcb_get_property_value_length(reply) >= 4)
        value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return value;
}

} // namespace

// Holds all X state for the watcher. The constructor always allocates it, even without a display,
// so isWatching and readEvents can always dereference it and find a null connection.
struct ActiveWindowWatcher::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeWindowAtom = XCB_ATOM_NONE;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    QSocketNotifier* notifier = nullptr;
    QString activeApplication;

    ~Connection()
    {
        if (connection)
            xcb_disconnect(connection);
    }

    // The active application: its process when the window names one, else the window itself.
    QString readActiveApplication()
    {
        // Example: the root names window 0x2c00005 and that window's _NET_WM_PID is 4242, which
        // gives "pid:4242". A second window of the same process gives the same key, so switching
        // between them emits nothing. Window 0 is treated like a missing property.
        const auto window = cardinalProperty(connection, root, activeWindowAtom, XCB_ATOM_WINDOW);
        if (!window || *window == 0)
            return QStringLiteral("none");
        if (const auto pid = cardinalProperty(connection, *window, pidAtom, XCB_ATOM_CARDINAL))
            return QStringLiteral("pid:%1").arg(*pid);
        return QStringLiteral("window:%1").arg(*window);
    }
};

ActiveWindowWatcher::ActiveWindowWatcher(QObject* parent) : QObject(parent), m_connection(std::make_unique<Connection>())
{
    int screenNumber = 0;
    // A null display name makes xcb use $DISPLAY and store the screen that the display string
    // selects in screenNumber.
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    m_connection->connection = connection;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps the roots iterator to that screen. If the setup lists fewer screens, rem reaches 0 and
    // the watcher stays connected but gets no notifier, so isWatching reports false.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return;
    m_connection->root = screens.data->root;
    m_connection->activeWindowAtom = internAtom(connection, "_NET_ACTIVE_WINDOW");
    m_connection->pidAtom = internAtom(connection, "_NET_WM_PID");

    // Other clients' interest in the root window's properties is unaffected: each connection
    // selects its own event mask.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, m_connection->root, XCB_CW_EVENT_MASK, &mask);
    m_connection->activeApplication = m_connection->readActiveApplication();
    xcb_flush(connection);

    // The notifier is a QObject child of the watcher, and it fires only when new bytes arrive on
    // the socket.
    m_connection->notifier = new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this);
    connect(m_connection->notifier, &QSocketNotifier::activated, this, &ActiveWindowWatcher::readEvents);
    // Replies read above may have queued events already.
    readEvents();
}

ActiveWindowWatcher::~ActiveWindowWatcher() = default;

bool ActiveWindowWatcher::isWatching() const
{
    return m_connection->notifier && m_connection->notifier->isEnabled();
}

void ActiveWindowWatcher::readEvents()
{
    xcb_connection_t* connection = m_connection->connection;
    if (!connection)
        return;
    bool activeWindowChanged = false;
    // Drains everything xcb already holds and counts only PropertyNotify for _NET_ACTIVE_WINDOW on
    // our root. Masking off 0x80 strips the sent-event bit, so synthetic notifies count too.
    // Several changes in one batch lead to a single read below.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window == m_connection->root && notify->atom == m_connection->activeWindowAtom)
                activeWindowChanged = true;
        }
        std::free(event);
    }
    if (xcb_connection_has_error(connection)) {
        // The X server went away; nothing more will arrive.
        if (m_connection->notifier)
            m_connection->notifier->setEnabled(false);
        return;
    }
    if (!activeWindowChanged)
        return;
    // Keys are compared rather than windows, so focus moving between windows of one process is not
    // reported.
    const QString application = m_connection->readActiveApplication();
    if (application == m_connection->activeApplication)
        return;
    m_connection->activeApplication = application;
    // The key is stored before the signal. The re-run is queued, so slots finish first. This
    // matters because the socket notifier does not wake for events that xcb has already pulled off
    // the socket.
    emit activeApplicationChanged();
    // The property reads may have queued further events behind the ones handled here.
    QMetaObject::invokeMethod(this, &ActiveWindowWatcher::readEvents, Qt::QueuedConnection);
}

// The mutex makes the check and the cache update a single step for any number of threads. A yes or
// no is cached for the life of the process, while a failed connection or a missing reply leaves
// known empty, so the next call asks again.
bool hasXTest()
{
    static std::mutex mutex;
    static std::optional<bool> known;
    std::lock_guard lock(mutex);
    if (known)
        return *known;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        // Not remembered: a display may appear later in the session.
        xcb_disconnect(connection);
        return false;
    }
    static const char name[] = "XTEST";
    // sizeof name - 1 leaves the terminating NUL out of the length sent to the server.
    auto cookie = xcb_query_extension(connection, sizeof name - 1, name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
    if (reply)
        known = reply->present != 0;
    std::free(reply);
    xcb_disconnect(connection);
    return known.value_or(false);
}

} // namespace quillsay::x11

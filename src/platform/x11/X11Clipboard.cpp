/*
 * Serves and reads the CLIPBOARD selection over a separate X connection whose event loop runs on a
 * ClipboardThread. The Owner creates an input-only window, interns its atoms and starts serve(),
 * which handles queued events and then blocks in poll. Reads go through fetch, which sends
 * ConvertSelection and pumps events until the answer arrives, serving other clients' requests
 * meanwhile. Taking ownership stamps it with a server time probed through a property echo, and
 * m_owned, m_formats and m_ownedSince then decide which requests serve(request) answers. XFixes
 * owner changes and served text reads are reported through ClipboardActivity.
 */
#include "platform/x11/X11Clipboard.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QHash>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <unistd.h>

namespace quillsay::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Formats that describe the selection rather than hold its data: never copied into a snapshot.
const QStringList metaTargets = {
    QStringLiteral("TARGETS"),          QStringLiteral("MULTIPLE"),        QStringLiteral("TIMESTAMP"),
    QStringLiteral("SAVE_TARGETS"),     QStringLiteral("DELETE"),          QStringLiteral("INSERT_SELECTION"),
    QStringLiteral("INSERT_PROPERTY"),  QStringLiteral("TEXT"),            QStringLiteral("COMPOUND_TEXT"),
    QStringLiteral("CLIPBOARD_MANAGER"),
};

// What a paste reads; a clipboard manager's look at the password hint does not count.
const QStringList textTargets = {
    QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
    QStringLiteral("STRING"),      QStringLiteral("TEXT"),                     QStringLiteral("COMPOUND_TEXT"),
};

} // namespace

// The members under the thread marker below are meant to run on the clipboard thread, where the
// event loop also runs, so waits and request serving share one thread and one set of fields.
class X11Clipboard::Owner {
public:
    Owner(const Options& options, ClipboardActivity& activity, ClipboardThread& thread)
        : m_options(options), m_activity(activity), m_thread(thread)
    {
        // A null display name makes xcb use $DISPLAY. On failure m_connection stays null and no
        // thread is started, and both available() and the destructor check for that.
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection)) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            return;
        }
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        m_window = xcb_generate_id(m_connection);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // A 1×1 input-only child of the first screen's root. It is never mapped and exists to own
        // the selection and to receive converted data and property events on itself.
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        m_clipboard = atom("CLIPBOARD");
        m_targets = atom("TARGETS");
        m_timestamp = atom("TIMESTAMP");
        m_incr = atom("INCR");
        // m_transfer receives every conversion this owner requests, and m_timeProbe is only ever
        // appended to, to obtain a timestamp.
        m_transfer = atom("_QUILLSAY_CLIPBOARD");
        m_timeProbe = atom("_QUILLSAY_TIME");
        // The maximum request length is in 4-byte units, and 64 bytes are kept free for the
        // ChangeProperty request's own fields. With 65535 units that allows 262076 bytes of data
        // in one property.
        m_maxBytes = std::size_t(xcb_get_maximum_request_length(m_connection)) * 4 - 64;

        // Every change of owner, ours or another application's, is reported to us.
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
        if (fixes && fixes->present) {
            m_fixesEvent = fixes->first_event;
            // XFixes expects the version query before its other requests. Only the round trip
            // matters here, so the reply is freed unread.
            free(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr));
            xcb_xfixes_select_selection_input(m_connection, m_window, m_clipboard,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        xcb_flush(m_connection);
        // Started last because serve() uses the window, the atoms and the XFixes event base set
        // above.
        m_thread.start([this] { return serve(); });
    }

    ~Owner()
    {
        if (!m_connection)
            return;
        // The thread stops before the window and the connection go, since serve() polls that
        // connection.
        m_thread.stop();
        xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
    }

    bool available() const { return m_connection != nullptr; }

    // ---- On the clipboard thread ----

    std::optional<QString> readString()
    {
        // While owning, the text comes from our own formats, in the same order a remote read tries
        // them, without a round trip to ourselves.
        if (m_owned)
            return ownText();
        if (owner() == XCB_NONE)
            return std::nullopt;
        // One deadline covers all three targets. If UTF8_STRING takes 250 of 300 ms and is
        // refused, the remaining tries share the last 50 ms.
        const auto deadline = Clock::now() + m_options.requestTimeout;
        for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
            if (auto data = fetch(atom(target), deadline))
                return QString::fromUtf8(data->bytes);
        }
        if (auto data = fetch(atom("STRING"), deadline))
            return QString::fromLatin1(data->bytes);
        return std::nullopt;
    }

    ClipboardSnapshot takeSnapshot()
    {
        ClipboardSnapshot snapshot;
        if (m_owned) {
            snapshot.formats = m_formats;
            return snapshot;
        }
        if (owner() == XCB_NONE)
            return snapshot;
        const auto budgetEnd = Clock::now() + m_options.snapshotBudget;
        // The list of formats may take the whole budget: an owner slowed down by a loaded machine
        // still answers, and without the list nothing of the clipboard could be kept. Each format
        // after it keeps its own shorter bound.
        auto list = fetch(m_targets, budgetEnd);
        if (!list) {
            // A refused list keeps the snapshot complete, because the owner answered and offered
            // nothing; only a timeout marks it incomplete.
            snapshot.complete = !m_fetchTimedOut;
            return snapshot;
        }
        // TARGETS must be a list of 32-bit atoms. Anything else is returned as an empty snapshot.
        if (list->format != 32)
            return snapshot;
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list->bytes.constData());
        const int count = int(list->bytes.size() / sizeof(xcb_atom_t));
        for (int i = 0; i < count; ++i) {
            // An owner that stopped answering (a frozen application) is not asked again and again.
            if (Clock::now() >= budgetEnd || !snapshot.complete) {
                snapshot.complete = false;
                break;
            }
            const QString name = atomName(atoms[i]);
            // Metadata targets, and names the server could not give, are skipped. A name listed
            // twice is fetched only once, which the scan below checks.
            if (name.isEmpty() || metaTargets.contains(name))
                continue;
            bool seen = false;
            for (const auto& format : snapshot.formats)
                seen = seen || format.first == name;
            if (seen)
                continue;
            // Each format gets the smaller of its own timeout and what is left of the budget.
            // After a 900 ms TARGETS reply with a 1000 ms budget, the next format has 100 ms.
            auto data = fetch(atoms[i], std::min(budgetEnd, Clock::now() + m_options.requestTimeout));
            // Only 8-bit data is kept. A refused format is left out, while a timed-out one clears
            // complete, and the loop's first check then stops asking.
            if (data && data->format == 8)
                snapshot.formats.emplace_back(name, data->bytes);
            else if (!data && m_fetchTimedOut)
                snapshot.complete = false;
        }
        return snapshot;
    }

    bool own(std::vector<std::pair<QString, QByteArray>> formats)
    {
        // Ownership needs a real time. The server ignores a SetSelectionOwner older than the
        // selection's last change, and incoming requests are later compared against this time.
        const xcb_timestamp_t time = serverTime();
        xcb_set_selection_owner(m_connection, m_window, m_clipboard, time);
        // Read back because a set that loses to a newer owner fails without an error. The round
        // trip also flushes the set.
        const bool owned = owner() == m_window;
        m_owned = owned;
        if (owned) {
            m_formats = std::move(formats);
            // Requests dated before this time are refused in serve(request).
            m_ownedSince = time;
            m_activity.ownChanged();
        }
        return owned;
    }

    void disown()
    {
        if (!m_owned)
            return;
        // The flush sends the release before the thread waits again. The local state is cleared at
        // once, without waiting for any event.
        xcb_set_selection_owner(m_connection, XCB_NONE, m_clipboard, serverTime());
        xcb_flush(m_connection);
        m_owned = false;
        m_formats.clear();
        m_activity.ownChanged();
    }

private:
    // format is the property's bits per item (8, 16 or 32), and type is its declared type, which
    // identifies an INCR transfer.
    struct Fetched {
        QByteArray bytes;
        int format = 8;
        xcb_atom_t type = XCB_NONE;
    };

    // Both maps are filled on each new lookup, so a name interned here is later resolved by
    // atomName without a round trip. A failed intern is cached as XCB_NONE.
    xcb_atom_t atom(const char* name)
    {
        const QByteArray key(name);
        auto it = m_atoms.constFind(key);
        if (it != m_atoms.constEnd())
            return *it;
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(key.size()), key.constData()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        free(reply);
        m_atoms.insert(key, value);
        m_names.insert(value, QString::fromLatin1(key));
        return value;
    }

    // An unknown atom costs one GetAtomName round trip, after which both directions are cached. A
    // failed lookup caches an empty name, which takeSnapshot skips.
    QString atomName(xcb_atom_t value)
    {
        auto it = m_names.constFind(value);
        if (it != m_names.constEnd())
            return *it;
        xcb_get_atom_name_reply_t* reply =
            xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, value), nullptr);
        QString name;
        if (reply) {
            name = QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
            free(reply);
        }
        m_names.insert(value, name);
        m_atoms.insert(name.toLatin1(), value);
        return name;
    }

    // A round trip on every call. Other clients can change the owner at any moment, so the owner
    // is not cached.
    xcb_window_t owner()
    {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr);
        const xcb_window_t window = reply ? reply->owner : XCB_NONE;
        free(reply);
        return window;
    }

    std::optional<QString> ownText() const
    {
        for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
            for (const auto& [format, data] : m_formats) {
                if (format == QLatin1String(name))
                    return QString::fromUtf8(data);
            }
        }
        for (const auto& [format, data] : m_formats) {
            if (format == QLatin1String("STRING"))
                return QString::fromLatin1(data);
        }
        return std::nullopt;
    }

    // A real server time for taking ownership: from the notification of a zero-length append.
    xcb_timestamp_t serverTime()
    {
        // Older PropertyNotify events are dropped first, so only the echo of this append can
        // match.
        m_propertyEvents.clear();
        // Appending zero bytes leaves the property unchanged, but the server still sends a
        // PropertyNotify on our window carrying its current time.
        xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_timeProbe, XCB_ATOM_STRING, 8, 0, "");
        xcb_flush(m_connection);
        // If no echo arrives within serverTimeTimeout, CurrentTime (0) is used.
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        pump(Clock::now() + m_options.serverTimeTimeout, [&] {
            for (const auto& event : m_propertyEvents) {
                if (event.atom == m_timeProbe) {
                    time = event.time;
                    return true;
                }
            }
            return false;
        });
        return time;
    }

    std::optional<QByteArray> readProperty(xcb_atom_t property, Fetched& into)
    {
        // delete=1 removes the property once it is read; in an incremental transfer, that deletion
        // is what asks the owner for the next chunk. The length, in 4-byte units, covers any size.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 1, m_window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x7fffffff / 4),
            nullptr);
        if (!reply)
            return std::nullopt;
        into.type = reply->type;
        into.format = reply->format;
        const int length = xcb_get_property_value_length(reply);
        QByteArray bytes(static_cast<const char*>(xcb_get_property_value(reply)), length);
        free(reply);
        return bytes;
    }

    // Asks the owner for one target and waits for the data, following incremental transfers.
    std::optional<Fetched> fetch(xcb_atom_t target, Clock::time_point deadline)
    {
        m_fetchTimedOut = false;
        if (target == XCB_NONE)
            return std::nullopt;
        // Clears leftovers from an earlier transfer, which could otherwise be read as this
        // answer's data.
        xcb_delete_property(m_connection, m_window, m_transfer);
        m_notify.reset();
        m_propertyEvents.clear();
        xcb_convert_selection(m_connection, m_window, m_clipboard, target, m_transfer, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        // Only a SelectionNotify for this target ends the wait, so a late answer to an earlier,
        // timed-out fetch is ignored.
        if (!pump(deadline, [&] { return m_notify.has_value() && m_notify->target == target; })) {
            m_fetchTimedOut = true;
            return std::nullopt;
        }
        // A None property is the owner's refusal. m_fetchTimedOut stays false, so callers can tell
        // a refusal from a timeout.
        if (m_notify->property == XCB_NONE)
            return std::nullopt;
        Fetched fetched;
        // Events from before this read, such as the NewValue that announced the INCR property,
        // must not be taken for the first chunk.
        m_propertyEvents.clear();
        auto bytes = readProperty(m_transfer, fetched);
        if (!bytes)
            return std::nullopt;
        // With INCR, the value just read is only a size hint and is discarded. The owner starts
        // sending chunks after it sees the property deleted.
        if (fetched.type != m_incr) {
            fetched.bytes = *bytes;
            return fetched;
        }
        // Incremental: each new value of the property is the next chunk; an empty one ends it.
        QByteArray whole;
        for (;;) {
            // The same deadline bounds the whole transfer, chunks included. Each chunk's NewValue
            // ends the wait, while the deletions caused by our own reads fail the state check.
            const bool arrived = pump(deadline, [&] {
                for (const auto& event : m_propertyEvents) {
                    if (event.atom == m_transfer && event.state == XCB_PROPERTY_NEW_VALUE)
                        return true;
                }
                return false;
            });
            if (!arrived) {
                m_fetchTimedOut = true;
                return std::nullopt;
            }
            m_propertyEvents.clear();
            auto chunk = readProperty(m_transfer, fetched);
            if (!chunk)
                return std::nullopt;
            if (chunk->isEmpty())
                break;
            whole += *chunk;
        }
        fetched.bytes = whole;
        return fetched;
    }

    void serve(const xcb_selection_request_event_t& request)
    {
        // When a requestor names no property, the reply goes into a property named after the
        // target.
        xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
        bool answered = false;
        bool textRead = false;
        // Requests dated before we took ownership refer to an earlier owner and are refused;
        // CurrentTime is accepted.
        const bool current = request.time == XCB_CURRENT_TIME || request.time >= m_ownedSince;
        if (m_owned && request.selection == m_clipboard && current) {
            if (request.target == m_targets) {
                // Example: formats UTF8_STRING and image/png produce TARGETS, TIMESTAMP,
                // UTF8_STRING, image/png, TEXT. TEXT is listed only when UTF-8 data exists.
                std::vector<xcb_atom_t> list{m_targets, m_timestamp};
                bool hasText = false;
                for (const auto& [name, data] : m_formats) {
                    if (name == QLatin1String("TEXT"))
                        continue; // served from the UTF-8 data, listed with it below
                    list.push_back(atom(name.toLatin1().constData()));
                    hasText = hasText || name == QLatin1String("UTF8_STRING");
                }
                if (hasText)
                    list.push_back(atom("TEXT"));
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    uint32_t(list.size()), list.data());
                answered = true;
            } else if (request.target == m_timestamp) {
                // m_ownedSince is sent as a single 32-bit INTEGER.
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    XCB_ATOM_INTEGER, 32, 1, &m_ownedSince);
                answered = true;
            } else {
                const QString name = atomName(request.target);
                // TEXT is served from the UTF-8 data, typed as such.
                const QString source = name == QLatin1String("TEXT") ? QStringLiteral("UTF8_STRING") : name;
                for (const auto& [format, data] : m_formats) {
                    if (format != source)
                        continue;
                    // Data over m_maxBytes is refused with a None property rather than sent in
                    // parts.
                    if (std::size_t(data.size()) > m_maxBytes)
                        break; // too large for one request; incremental sending is not offered
                    const xcb_atom_t type = atom(source.toLatin1().constData());
                    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                                        uint32_t(data.size()), data.constData());
                    answered = true;
                    // name is the requested target, so a paste through TEXT counts as a text read
                    // even though the data served is UTF8_STRING.
                    textRead = textTargets.contains(name);
                    break;
                }
            }
        }
        // The notify goes out on every path, with property None meaning refusal, so the requestor
        // gets an answer even when nothing is served.
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answered ? property : XCB_NONE;
        // An empty event mask sends the event to the client that created the requestor window.
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(m_connection);
        // Reported after the flush, once the data has been sent.
        if (textRead)
            m_activity.textTaken();
    }

    void handle(xcb_generic_event_t* event)
    {
        // Masking with 0x7f drops the sent-event bit. Type 0 is an X error.
        const uint8_t type = event->response_type & 0x7f;
        if (type == 0)
            return; // an error, e.g. a requestor window that is already gone: nothing to do
        // XFixes events are numbered from the extension's first event. m_fixesEvent is 0 when
        // XFixes is absent, which disables this test.
        if (m_fixesEvent && type == m_fixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* changed = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
            // Changes to our own ownership are reported by own and disown, so only other owners
            // count here, including the selection falling to None.
            if (changed->owner != m_window)
                m_activity.foreignChanged();
            return;
        }
        switch (type) {
        case XCB_SELECTION_REQUEST:
            serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
            break;
        case XCB_SELECTION_CLEAR: {
            const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            // Another client has taken the clipboard, so nothing more is served from our formats.
            if (clear->selection == m_clipboard) {
                m_owned = false;
                m_formats.clear();
            }
            break;
        }
        case XCB_SELECTION_NOTIFY: {
            const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // Stored whatever the target; fetch checks the target itself.
            if (notify->requestor == m_window)
                m_notify = *notify;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (property->window == m_window)
                m_propertyEvents.push_back(*property);
            break;
        }
        default:
            break;
        }
    }

    // Handles events (serving requests as they come) until done() or the deadline.
    bool pump(Clock::time_point deadline, const std::function<bool()>& done)
    {
        for (;;) {
            // Draining before the check lets events that xcb has already queued satisfy done()
            // without any wait.
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                handle(event);
                free(event);
            }
            if (done())
                return true;
            if (xcb_connection_has_error(m_connection))
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            // Waits up to min(left, 50) + 1 ms and then drains and checks again. The +1 covers the
            // part truncated by duration_cast: with 3.7 ms left, left is 3 and the wait is 4 ms,
            // so the deadline has passed when poll returns.
            poll(&fd, 1, int(std::min<long long>(left, 50)) + 1);
        }
    }

    // One turn of the clipboard thread: the events that came, then a wait for more.
    bool serve()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            handle(event);
            free(event);
        }
        // Returning false reports a broken connection to the thread.
        if (xcb_connection_has_error(m_connection))
            return false;
        // Requests the handlers made go out before the wait, which nothing but the X server or
        // handed-over work ends: an idle app must not wake every second for nothing.
        xcb_flush(m_connection);
        pollfd fds[2] = {{xcb_get_file_descriptor(m_connection), POLLIN, 0}, {m_thread.wakeFd(), POLLIN, 0}};
        // fds[1] is the thread's wake descriptor, which is signalled when work is handed over. It
        // is cleared so the next poll blocks again.
        poll(fds, 2, -1);
        if (fds[1].revents & POLLIN)
            m_thread.clearWake();
        return true;
    }

    Options m_options;
    ClipboardActivity& m_activity;
    ClipboardThread& m_thread;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE, m_targets = XCB_NONE, m_timestamp = XCB_NONE, m_incr = XCB_NONE;
    xcb_atom_t m_transfer = XCB_NONE, m_timeProbe = XCB_NONE;
    // 0 when the XFixes extension is missing.
    uint8_t m_fixesEvent = 0;
    std::size_t m_maxBytes = 0;
    QHash<QByteArray, xcb_atom_t> m_atoms;
    QHash<xcb_atom_t, QString> m_names;

    bool m_owned = false;
    xcb_timestamp_t m_ownedSince = 0;
    std::vector<std::pair<QString, QByteArray>> m_formats;
    // The last SelectionNotify addressed to our window; each fetch resets it before sending its
    // request.
    std::optional<xcb_selection_notify_event_t> m_notify;
    bool m_fetchTimedOut = false; // the last fetch ran out of time (rather than being refused)
    // PropertyNotify events for our window, collected by handle. Each wait clears the list before
    // it starts, so only new events count.
    std::vector<xcb_property_notify_event_t> m_propertyEvents;

};

X11Clipboard::X11Clipboard() : X11Clipboard(Options{}) {}

// The Owner connects and starts its thread here. A failed connection does not throw; it leaves
// isAvailable() false.
X11Clipboard::X11Clipboard(const Options& options) : m_owner(std::make_unique<Owner>(options, activity(), clipboardThread())) {}

X11Clipboard::~X11Clipboard() = default;

bool X11Clipboard::isAvailable() const { return m_owner->available(); }

std::optional<QString> X11Clipboard::readText() { return m_owner->readString(); }

ClipboardSnapshot X11Clipboard::readAll() { return m_owner->takeSnapshot(); }

bool X11Clipboard::offer(Formats formats) { return m_owner->own(std::move(formats)); }

bool X11Clipboard::withdraw()
{
    m_owner->disown();
    // Reports success even when nothing was owned, in which case disown does nothing.
    return true;
}

} // namespace quillsay::x11

#include "platform/wayland/DataControlClipboard.h"

#include "ext-data-control-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"

#include <wayland-client.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quillsay::wayland {
namespace {

using Clock = std::chrono::steady_clock;
using Formats = DesktopClipboard::Formats;

// Types that describe a selection bridged from X11 rather than hold its data: never copied.
const QStringList metaTypes = {
    QStringLiteral("TARGETS"),         QStringLiteral("MULTIPLE"),          QStringLiteral("TIMESTAMP"),
    QStringLiteral("SAVE_TARGETS"),    QStringLiteral("DELETE"),            QStringLiteral("INSERT_SELECTION"),
    QStringLiteral("INSERT_PROPERTY"), QStringLiteral("CLIPBOARD_MANAGER"),
};

// What a paste reads; a clipboard manager's look at the password hint does not count.
const QStringList textTypes = {
    QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"), QStringLiteral("UTF8_STRING"),
    QStringLiteral("TEXT"), QStringLiteral("STRING"), QStringLiteral("COMPOUND_TEXT"),
};

// Preferred order when reading another owner's text.
const QStringList readableTextTypes = {
    QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain"),
    QStringLiteral("TEXT"), QStringLiteral("STRING"),
};

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1000));
}

// WAYLAND_DISPLAY names the compositor; without it libwayland would guess "wayland-0", which in an
// X11 session may be somebody else's compositor or nothing at all.
wl_display* connectToCompositor()
{
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    return wl_display_connect(nullptr);
}

struct Globals {
    uint32_t seat = 0, seatVersion = 0;
    uint32_t ext = 0, extVersion = 0;
    uint32_t wlr = 0, wlrVersion = 0;

    QString protocol() const
    {
        if (!seat)
            return {};
        if (ext)
            return DataControlClipboard::extProtocol;
        if (wlr)
            return DataControlClipboard::wlrProtocol;
        return {};
    }
};

void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version)
{
    auto* globals = static_cast<Globals*>(data);
    // The first seat is the user's: compositors of a desktop session have one.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        globals->seat = name;
        globals->seatVersion = version;
    } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
        globals->ext = name;
        globals->extVersion = version;
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        globals->wlr = name;
        globals->wlrVersion = version;
    }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

void onSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener syncListener = {onSyncDone};

} // namespace

// ---- The two data-control protocols: the same requests and events under different names ----

namespace {

// What the engine asks of the protocol, on untyped proxies.
class Wire {
public:
    virtual ~Wire() = default;
    virtual wl_proxy* createSource() = 0;
    virtual void offer(wl_proxy* source, const char* mimeType) = 0;
    virtual void setSelection(wl_proxy* source) = 0;
    virtual void destroySource(wl_proxy* source) = 0;
    virtual void receive(wl_proxy* offer, const char* mimeType, int fd) = 0;
    virtual void destroyOffer(wl_proxy* offer) = 0;
};

// The engine's side of the events, whichever protocol delivers them.
class Events {
public:
    virtual ~Events() = default;
    virtual void dataOffer(wl_proxy* offer) = 0;
    virtual void offerType(wl_proxy* offer, const char* mimeType) = 0;
    virtual void selection(wl_proxy* offer) = 0;
    virtual void primarySelection(wl_proxy* offer) = 0;
    virtual void finished() = 0;
    virtual void send(wl_proxy* source, const char* mimeType, int fd) = 0;
    virtual void cancelled(wl_proxy* source) = 0;
};

template<class Manager, class Device, class Source, class Offer>
struct Types {
    using ManagerType = Manager;
    using DeviceType = Device;
    using SourceType = Source;
    using OfferType = Offer;
};

struct Ext : Types<ext_data_control_manager_v1, ext_data_control_device_v1, ext_data_control_source_v1,
                   ext_data_control_offer_v1> {
    static const wl_interface* managerInterface() { return &ext_data_control_manager_v1_interface; }
    static DeviceType* getDevice(ManagerType* m, wl_seat* s) { return ext_data_control_manager_v1_get_data_device(m, s); }
    static SourceType* createSource(ManagerType* m) { return ext_data_control_manager_v1_create_data_source(m); }
    static void destroyManager(ManagerType* m) { ext_data_control_manager_v1_destroy(m); }
    static void setSelection(DeviceType* d, SourceType* s) { ext_data_control_device_v1_set_selection(d, s); }
    static void destroyDevice(DeviceType* d) { ext_data_control_device_v1_destroy(d); }
    static void offer(SourceType* s, const char* t) { ext_data_control_source_v1_offer(s, t); }
    static void destroySource(SourceType* s) { ext_data_control_source_v1_destroy(s); }
    static void receive(OfferType* o, const char* t, int fd) { ext_data_control_offer_v1_receive(o, t, fd); }
    static void destroyOffer(OfferType* o) { ext_data_control_offer_v1_destroy(o); }
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static void listen(DeviceType* d, const DeviceListener* l, void* data) { ext_data_control_device_v1_add_listener(d, l, data); }
    static void listen(SourceType* s, const SourceListener* l, void* data) { ext_data_control_source_v1_add_listener(s, l, data); }
    static void listen(OfferType* o, const OfferListener* l, void* data) { ext_data_control_offer_v1_add_listener(o, l, data); }
};

struct Wlr : Types<zwlr_data_control_manager_v1, zwlr_data_control_device_v1, zwlr_data_control_source_v1,
                   zwlr_data_control_offer_v1> {
    static const wl_interface* managerInterface() { return &zwlr_data_control_manager_v1_interface; }
    static DeviceType* getDevice(ManagerType* m, wl_seat* s) { return zwlr_data_control_manager_v1_get_data_device(m, s); }
    static SourceType* createSource(ManagerType* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
    static void destroyManager(ManagerType* m) { zwlr_data_control_manager_v1_destroy(m); }
    static void setSelection(DeviceType* d, SourceType* s) { zwlr_data_control_device_v1_set_selection(d, s); }
    static void destroyDevice(DeviceType* d) { zwlr_data_control_device_v1_destroy(d); }
    static void offer(SourceType* s, const char* t) { zwlr_data_control_source_v1_offer(s, t); }
    static void destroySource(SourceType* s) { zwlr_data_control_source_v1_destroy(s); }
    static void receive(OfferType* o, const char* t, int fd) { zwlr_data_control_offer_v1_receive(o, t, fd); }
    static void destroyOffer(OfferType* o) { zwlr_data_control_offer_v1_destroy(o); }
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static void listen(DeviceType* d, const DeviceListener* l, void* data) { zwlr_data_control_device_v1_add_listener(d, l, data); }
    static void listen(SourceType* s, const SourceListener* l, void* data) { zwlr_data_control_source_v1_add_listener(s, l, data); }
    static void listen(OfferType* o, const OfferListener* l, void* data) { zwlr_data_control_offer_v1_add_listener(o, l, data); }
};

template<class P>
class WireFor final : public Wire {
public:
    using Manager = typename P::ManagerType;
    using Device = typename P::DeviceType;
    using Source = typename P::SourceType;
    using Offer = typename P::OfferType;

    // Version 1 of the manager: the primary selection (version 2 of the wlroots protocol) is not used.
    WireFor(wl_registry* registry, uint32_t name, wl_seat* seat, Events* events) : m_events(events)
    {
        m_manager = static_cast<Manager*>(wl_registry_bind(registry, name, P::managerInterface(), 1));
        m_device = P::getDevice(m_manager, seat);
        P::listen(m_device, &deviceListener, m_events);
    }

    ~WireFor() override
    {
        P::destroyDevice(m_device);
        P::destroyManager(m_manager);
    }

    wl_proxy* createSource() override
    {
        Source* source = P::createSource(m_manager);
        P::listen(source, &sourceListener, m_events);
        return reinterpret_cast<wl_proxy*>(source);
    }
    void offer(wl_proxy* source, const char* type) override { P::offer(reinterpret_cast<Source*>(source), type); }
    void setSelection(wl_proxy* source) override { P::setSelection(m_device, reinterpret_cast<Source*>(source)); }
    void destroySource(wl_proxy* source) override { P::destroySource(reinterpret_cast<Source*>(source)); }
    void receive(wl_proxy* offer, const char* type, int fd) override
    {
        P::receive(reinterpret_cast<Offer*>(offer), type, fd);
    }
    void destroyOffer(wl_proxy* offer) override { P::destroyOffer(reinterpret_cast<Offer*>(offer)); }

private:
    static Events* of(void* data) { return static_cast<Events*>(data); }
    static wl_proxy* proxy(void* object) { return static_cast<wl_proxy*>(object); }

    static inline const typename P::OfferListener offerListener = {
        [](void* data, Offer* offer, const char* type) { of(data)->offerType(proxy(offer), type); },
    };
    static inline const typename P::DeviceListener deviceListener = {
        [](void* data, Device*, Offer* offer) {
            P::listen(offer, &offerListener, data);
            of(data)->dataOffer(proxy(offer));
        },
        [](void* data, Device*, Offer* offer) { of(data)->selection(proxy(offer)); },
        [](void* data, Device*) { of(data)->finished(); },
        [](void* data, Device*, Offer* offer) { of(data)->primarySelection(proxy(offer)); },
    };
    static inline const typename P::SourceListener sourceListener = {
        [](void* data, Source* source, const char* type, int32_t fd) { of(data)->send(proxy(source), type, fd); },
        [](void* data, Source* source) { of(data)->cancelled(proxy(source)); },
    };

    Events* m_events;
    Manager* m_manager = nullptr;
    Device* m_device = nullptr;
};

} // namespace

// ---- The connection and its thread ----

class DataControlClipboard::Engine final : public Events {
public:
    Engine(const Options& options, ClipboardActivity& activity, ClipboardThread& thread)
        : m_options(options), m_activity(activity), m_thread(thread)
    {
        m_display = connectToCompositor();
        if (!m_display)
            return;
        m_registry = wl_display_get_registry(m_display);
        wl_registry_add_listener(m_registry, &registryListener, &m_globals);
        const auto deadline = Clock::now() + m_options.connectTimeout;
        if (!sync(deadline) || m_globals.protocol().isEmpty()) {
            teardown();
            return;
        }
        m_seat = static_cast<wl_seat*>(wl_registry_bind(m_registry, m_globals.seat, &wl_seat_interface, 1));
        if (m_globals.ext)
            m_wire = std::make_unique<WireFor<Ext>>(m_registry, m_globals.ext, m_seat, this);
        else
            m_wire = std::make_unique<WireFor<Wlr>>(m_registry, m_globals.wlr, m_seat, this);
        // The current selection arrives right after binding; it is the starting point, not a change.
        m_settling = true;
        const bool answered = sync(deadline);
        m_settling = false;
        if (!answered || m_broken) {
            teardown();
            return;
        }
        m_protocol = m_globals.protocol();
        m_thread.start([this] { return serve(); });
    }

    ~Engine() override
    {
        m_thread.stop();
        teardown();
    }

    bool available() const { return !m_protocol.isEmpty(); }
    QString protocol() const { return m_protocol; }

    // ---- On the clipboard thread ----

    std::optional<QString> readString()
    {
        if (m_owned)
            return ownText();
        if (!m_selection)
            return std::nullopt;
        wl_proxy* const offer = m_selection;
        const std::uint64_t generation = m_selectionGeneration;
        const QStringList offered = m_offers[offer];
        const auto deadline = Clock::now() + m_options.requestTimeout;
        for (const QString& type : readableTextTypes) {
            if (!offered.contains(type))
                continue;
            auto data = receive(offer, type, deadline);
            if (data)
                return decodeText(type, *data);
            if (m_timedOut || m_selectionGeneration != generation)
                break;
        }
        return std::nullopt;
    }

    ClipboardSnapshot takeSnapshot()
    {
        const auto budgetEnd = Clock::now() + m_options.snapshotBudget;
        for (;;) {
            ClipboardSnapshot snapshot;
            if (m_owned) {
                auto it = m_sources.find(m_source);
                if (it != m_sources.end())
                    snapshot.formats = *it->second;
                return snapshot;
            }
            if (!m_selection)
                return snapshot;
            if (readOffer(snapshot, budgetEnd))
                return snapshot;
            // The clipboard changed hands while it was read (its old offer is gone): the newest
            // contents are the user's, so they are read instead, within what is left of the budget.
            if (Clock::now() >= budgetEnd) {
                snapshot.formats.clear();
                snapshot.complete = false;
                return snapshot;
            }
        }
    }

    // Every type of the current offer into snapshot; false when the selection changed meanwhile.
    bool readOffer(ClipboardSnapshot& snapshot, Clock::time_point budgetEnd)
    {
        wl_proxy* const offer = m_selection;
        const std::uint64_t generation = m_selectionGeneration;
        const QStringList offered = m_offers[offer];
        for (const QString& type : offered) {
            if (metaTypes.contains(type))
                continue;
            bool seen = false;
            for (const auto& format : snapshot.formats)
                seen = seen || format.first == type;
            if (seen)
                continue;
            // An owner that stopped answering (a frozen application) is not asked again and again.
            if (Clock::now() >= budgetEnd) {
                snapshot.complete = false;
                break;
            }
            auto data = receive(offer, type, std::min(budgetEnd, Clock::now() + m_options.requestTimeout));
            if (m_selectionGeneration != generation)
                return false;
            if (data) {
                snapshot.formats.emplace_back(type, *data);
            } else if (m_timedOut) {
                snapshot.complete = false;
                break;
            }
        }
        return true;
    }

    bool own(Formats formats)
    {
        if (m_broken)
            return false;
        wl_proxy* source = m_wire->createSource();
        for (const auto& [type, data] : formats)
            m_wire->offer(source, type.toUtf8().constData());
        m_sources[source] = std::make_shared<const Formats>(std::move(formats));
        m_wire->setSelection(source);
        m_source = source;
        m_owned = true;
        m_activity.ownChanged();
        settle();
        return !m_broken;
    }

    void disown(bool onlyIfOwned)
    {
        if (m_broken || (onlyIfOwned && !m_owned))
            return;
        m_wire->setSelection(nullptr);
        m_owned = false;
        m_source = nullptr;
        m_activity.ownChanged();
        settle();
    }

    bool broken() const { return m_broken; }

private:
    // ---- Events ----

    void dataOffer(wl_proxy* offer) override { m_offers[offer]; }

    void offerType(wl_proxy* offer, const char* type) override
    {
        auto it = m_offers.find(offer);
        if (it != m_offers.end())
            it->second.append(QString::fromUtf8(type));
    }

    void selection(wl_proxy* offer) override
    {
        retire(m_selection);
        m_selection = offer;
        ++m_selectionGeneration;
        // The compositor tells every data device of a change, the one that made it too.
        if (m_settling)
            return;
        m_activity.foreignChanged();
    }

    void primarySelection(wl_proxy* offer) override { retire(offer); }

    void finished() override { m_broken = true; }

    void send(wl_proxy* source, const char* type, int fd) override
    {
        auto it = m_sources.find(source);
        const QString name = QString::fromUtf8(type);
        const QByteArray* data = nullptr;
        if (it != m_sources.end()) {
            for (const auto& [format, bytes] : *it->second) {
                if (format == name) {
                    data = &bytes;
                    break;
                }
            }
        }
        if (!data) {
            close(fd);
            return;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const bool paste = source == m_source && textTypes.contains(name);
        m_writers.push_back(Writer{fd, *data, 0, Clock::now(), paste, -1});
        if (!write(m_writers.back()))
            m_writers.pop_back();
    }

    void cancelled(wl_proxy* source) override
    {
        if (source == m_source) {
            m_owned = false;
            m_source = nullptr;
        }
        if (m_settling)
            m_lostWhileSettling = true;
        m_sources.erase(source);
        m_wire->destroySource(source);
    }

    // ---- Helpers ----

    struct Writer {
        int fd = -1;
        QByteArray data; // a copy: the reader still gets it after the source is replaced
        qsizetype written = 0;
        Clock::time_point progress;
        // The text of the paste: its read counts once the reader has taken every byte.
        bool paste = false;
        int unread = -1; // bytes still in the pipe once everything is written
        bool complete() const { return written == data.size(); }
    };

    void retire(wl_proxy* offer)
    {
        if (!offer)
            return;
        if (offer == m_reading) {
            m_readingRetired = true;
            return;
        }
        m_offers.erase(offer);
        m_wire->destroyOffer(offer);
    }

    std::optional<QString> ownText() const
    {
        auto it = m_sources.find(m_source);
        if (it == m_sources.end())
            return std::nullopt;
        for (const QString& type : readableTextTypes) {
            for (const auto& [format, data] : *it->second) {
                if (format == type)
                    return decodeText(type, data);
            }
        }
        return std::nullopt;
    }

    // STRING is Latin-1 in X11's convention; Wayland clients mostly send UTF-8 under every name.
    static QString decodeText(const QString& type, const QByteArray& data)
    {
        if (type == QLatin1String("STRING")) {
            QString text = QString::fromUtf8(data);
            if (text.toUtf8() != data)
                return QString::fromLatin1(data);
            return text;
        }
        return QString::fromUtf8(data);
    }

    // Waits for the compositor's answers to what was just sent. Our own change comes back as a
    // selection event; a change of another client in this short window shows as our source cancelled.
    void settle()
    {
        m_settling = true;
        m_lostWhileSettling = false;
        sync(Clock::now() + m_options.connectTimeout);
        m_settling = false;
        if (m_lostWhileSettling)
            m_activity.foreignChanged();
    }

    // Reads one type of an offer through a pipe, until the owner closes it or the deadline.
    std::optional<QByteArray> receive(wl_proxy* offer, const QString& type, Clock::time_point deadline)
    {
        m_timedOut = false;
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return std::nullopt;
        // Only our end waits for nothing: the owner's end stays blocking, as owners expect it to be
        // (one that meets EAGAIN would stop with the data cut short).
        fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
        // libwayland duplicates the descriptor as it queues the request: ours can go at once, so the
        // owner's close is the end of the data.
        m_wire->receive(offer, type.toUtf8().constData(), pipeFds[1]);
        close(pipeFds[1]);
        QByteArray data;
        bool ended = false, failed = false;
        m_reading = offer;
        pump(deadline, [&] { return ended || failed || m_broken; }, pipeFds[0], [&] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n > 0) {
                    data.append(buffer, n);
                } else if (n == 0) {
                    ended = true;
                    return;
                } else {
                    if (errno == EINTR)
                        continue;
                    failed = errno != EAGAIN;
                    return;
                }
            }
        });
        close(pipeFds[0]);
        m_reading = nullptr;
        if (m_readingRetired) {
            m_readingRetired = false;
            retire(offer);
        }
        if (ended)
            return data;
        m_timedOut = !failed && !m_broken;
        return std::nullopt;
    }

    // Writes what the pipe takes now; false once the writer is finished with (done or dropped).
    // A finished writer's descriptor stays open until the reader has emptied the pipe: a target
    // that is given a new clipboard while it still reads the old one (GTK) drops what it read, so
    // the paste counts as read, and the clipboard may be put back, only then.
    bool write(Writer& writer)
    {
        while (writer.written < writer.data.size()) {
            const ssize_t n = ::write(writer.fd, writer.data.constData() + writer.written,
                                      std::size_t(writer.data.size() - writer.written));
            if (n > 0) {
                writer.written += n;
                writer.progress = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                if (Clock::now() - writer.progress < m_options.stalledReaderLimit)
                    return true;
            } else if (n < 0 && errno == EPIPE) {
                swallowBrokenPipe();
            }
            break;
        }
        const int unread = writer.complete() ? unreadBytes(writer.fd) : 0;
        if (unread > 0 && !readerGone(writer.fd)) {
            if (unread != writer.unread) {
                writer.unread = unread;
                writer.progress = Clock::now();
            }
            if (Clock::now() - writer.progress < m_options.stalledReaderLimit)
                return true;
        }
        close(writer.fd);
        // Taken only when the reader emptied the pipe, not when it went away or stalled.
        if (writer.paste && writer.complete() && unread == 0)
            m_activity.textTaken();
        return false;
    }

    static bool readerGone(int fd)
    {
        pollfd state{fd, 0, 0};
        return poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP | POLLNVAL));
    }

    // What the reader has not taken yet from a pipe (0 for anything that is not a pipe).
    static int unreadBytes(int fd)
    {
        int unread = 0;
        return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
    }

    // The reader went away: the signal this thread keeps blocked is taken off, not left pending.
    static void swallowBrokenPipe()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
    }

    bool sync(Clock::time_point deadline)
    {
        bool done = false;
        wl_callback* callback = wl_display_sync(m_display);
        wl_callback_add_listener(callback, &syncListener, &done);
        pump(deadline, [&] { return done || m_broken; });
        wl_callback_destroy(callback);
        return done;
    }

    // Dispatches the compositor's events, feeds readers and watches one more descriptor until done()
    // or the deadline; true when done().
    bool pump(Clock::time_point deadline, const std::function<bool()>& done, int watched = -1,
              const std::function<void()>& onWatched = {})
    {
        for (;;) {
            if (!m_broken)
                wl_display_dispatch_pending(m_display);
            if (done())
                return true;
            if (Clock::now() >= deadline)
                return false;
            bool reading = false;
            bool flushPending = false;
            if (!m_broken) {
                while (wl_display_prepare_read(m_display) != 0)
                    wl_display_dispatch_pending(m_display);
                if (done()) {
                    wl_display_cancel_read(m_display);
                    return true;
                }
                reading = true;
                if (wl_display_flush(m_display) < 0 && errno == EAGAIN)
                    flushPending = true;
            }
            std::vector<pollfd> fds;
            fds.push_back({m_broken ? -1 : wl_display_get_fd(m_display), short(POLLIN | (flushPending ? POLLOUT : 0)), 0});
            fds.push_back({m_thread.wakeFd(), POLLIN, 0});
            fds.push_back({watched, POLLIN, 0});
            // A writer that has written everything waits for its reader to empty the pipe, which
            // poll cannot tell (only that the reader went away): it is looked at every few ms.
            bool draining = false;
            for (const Writer& writer : m_writers) {
                fds.push_back({writer.fd, short(writer.complete() ? 0 : POLLOUT), 0});
                draining = draining || writer.complete();
            }
            int timeout = millisecondsUntil(deadline);
            if (draining)
                timeout = std::min(timeout, 2);
            poll(fds.data(), nfds_t(fds.size()), timeout);
            if (reading) {
                if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                    if (wl_display_read_events(m_display) < 0)
                        m_broken = true;
                } else {
                    wl_display_cancel_read(m_display);
                }
                if (!m_broken && wl_display_get_error(m_display) != 0)
                    m_broken = true;
            }
            if (fds[1].revents & POLLIN)
                m_thread.clearWake();
            if (watched >= 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) && onWatched)
                onWatched();
            // Also checked without an event, so a reader that stalls is dropped in time.
            for (std::size_t i = m_writers.size(); i-- > 0;) {
                if (!write(m_writers[i]))
                    m_writers.erase(m_writers.begin() + std::ptrdiff_t(i));
            }
        }
    }

    // One turn of the clipboard thread: events and readers until work is handed over or a second
    // has passed.
    bool serve()
    {
        pump(Clock::now() + std::chrono::seconds(1), [this] { return m_thread.hasWork(); });
        return true;
    }

    void teardown()
    {
        for (Writer& writer : m_writers)
            close(writer.fd);
        m_writers.clear();
        if (m_wire) {
            for (auto& [offer, types] : m_offers)
                m_wire->destroyOffer(offer);
            for (auto& [source, formats] : m_sources)
                m_wire->destroySource(source);
            m_wire.reset();
        }
        m_offers.clear();
        m_sources.clear();
        if (m_seat)
            wl_seat_destroy(m_seat);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_display) {
            wl_display_flush(m_display);
            wl_display_disconnect(m_display);
        }
        m_seat = nullptr;
        m_registry = nullptr;
        m_display = nullptr;
    }

    Options m_options;
    ClipboardActivity& m_activity;
    ClipboardThread& m_thread;
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    Globals m_globals;
    std::unique_ptr<Wire> m_wire;
    QString m_protocol;
    bool m_broken = false;

    std::map<wl_proxy*, QStringList> m_offers; // every live offer and the types it announced
    wl_proxy* m_selection = nullptr;          // the offer of the current selection (another client's or our echo)
    std::uint64_t m_selectionGeneration = 0;  // a new offer may reuse the address of a destroyed one
    wl_proxy* m_reading = nullptr;            // kept alive while a pipe of it is read
    bool m_readingRetired = false;
    bool m_timedOut = false; // the last read ran out of time (rather than failing)

    std::map<wl_proxy*, std::shared_ptr<const Formats>> m_sources; // ours, until cancelled
    wl_proxy* m_source = nullptr;                                   // the one that is the selection
    bool m_owned = false;
    bool m_settling = false;
    bool m_lostWhileSettling = false;
    std::vector<Writer> m_writers;

};

// ---- The public face ----

QString DataControlClipboard::availableProtocol(std::chrono::milliseconds timeout)
{
    wl_display* display = connectToCompositor();
    if (!display)
        return {};
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &syncListener, &done);
    // Not wl_display_roundtrip: a compositor that accepts the connection and never answers would
    // hold the app's start for ever.
    const auto deadline = Clock::now() + timeout;
    while (!done && wl_display_get_error(display) == 0 && Clock::now() < deadline) {
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        wl_display_flush(display);
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&fd, 1, millisecondsUntil(deadline)) > 0) {
            if (wl_display_read_events(display) < 0)
                break;
        } else {
            wl_display_cancel_read(display);
        }
        wl_display_dispatch_pending(display);
    }
    wl_callback_destroy(callback);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return done ? globals.protocol() : QString();
}

DataControlClipboard::DataControlClipboard() : DataControlClipboard(Options{}) {}

DataControlClipboard::DataControlClipboard(const Options& options)
    : m_engine(std::make_unique<Engine>(options, activity(), clipboardThread()))
{
}

DataControlClipboard::~DataControlClipboard() = default;

bool DataControlClipboard::isAvailable() const { return m_engine->available(); }

QString DataControlClipboard::protocol() const { return m_engine->protocol(); }

std::optional<QString> DataControlClipboard::readText() { return m_engine->readString(); }

ClipboardSnapshot DataControlClipboard::readAll() { return m_engine->takeSnapshot(); }

bool DataControlClipboard::offer(Formats formats)
{
    if (formats.empty()) {
        // Nothing to offer: the selection is cleared rather than held with no types.
        m_engine->disown(false);
        return !m_engine->broken();
    }
    return m_engine->own(std::move(formats));
}

bool DataControlClipboard::withdraw()
{
    m_engine->disown(true);
    return !m_engine->broken();
}

} // namespace quillsay::wayland

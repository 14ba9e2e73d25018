// AT-SPI headers come first: GLib's headers use names that Qt's keywords would otherwise replace.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include "platform/atspi/AtspiAccessibility.h"
#include "platform/atspi/AtspiTreeReader.h"

#include <QHash>
#include <QTextBoundaryFinder>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quillsay::atspi {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one GObject reference.
struct ObjectRef {
    AtspiAccessible* object = nullptr;
    // Adopts a reference the caller already owns; it takes none of its own.
    explicit ObjectRef(AtspiAccessible* adopted = nullptr) : object(adopted) {}
    // Not copyable, so the one reference is released once.
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef()
    {
        if (object)
            g_object_unref(object);
    }
};

// Converts a string that libatspi handed over to the caller and frees it. A null pointer gives an
// empty QString, so callers cannot tell null from empty.
QString takeString(gchar* text)
{
    if (!text)
        return {};
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// Counts user-perceived characters by stepping from one grapheme boundary to the next.
// toNextBoundary returns -1 past the end, so "ab" counts 2, an empty string 0, and "e" followed by
// a combining accent counts 1.
qint64 graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

// The roles treated as text inputs; axRoleFor maps them to AXTextField or AXTextArea.
bool isTextRole(AtspiRole role)
{
    return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
           role == ATSPI_ROLE_TERMINAL || role == ATSPI_ROLE_EDITBAR;
}

// The AX role from the AT-SPI role alone, with no states or tree position. Several roles share a
// name (push and toggle buttons are both AXButton), and any role not listed is AXUnknown.
QString plainRoleName(AtspiRole role)
{
    switch (role) {
    case ATSPI_ROLE_APPLICATION: return QStringLiteral("AXApplication");
    case ATSPI_ROLE_COMBO_BOX: return QStringLiteral("AXComboBox");
    case ATSPI_ROLE_SCROLL_PANE: return QStringLiteral("AXScrollArea");
    case ATSPI_ROLE_SPLIT_PANE: return QStringLiteral("AXSplitGroup");
    case ATSPI_ROLE_DOCUMENT_WEB: return QStringLiteral("AXWebArea");
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return QStringLiteral("AXButton");
    case ATSPI_ROLE_CHECK_BOX: return QStringLiteral("AXCheckBox");
    case ATSPI_ROLE_RADIO_BUTTON: return QStringLiteral("AXRadioButton");
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return QStringLiteral("AXStaticText");
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return QStringLiteral("AXImage");
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return QStringLiteral("AXList");
    case ATSPI_ROLE_TABLE: return QStringLiteral("AXTable");
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return QStringLiteral("AXOutline");
    case ATSPI_ROLE_TABLE_CELL: return QStringLiteral("AXCell");
    case ATSPI_ROLE_MENU_BAR: return QStringLiteral("AXMenuBar");
    case ATSPI_ROLE_MENU: return QStringLiteral("AXMenu");
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM: return QStringLiteral("AXMenuItem");
    case ATSPI_ROLE_TOOL_BAR: return QStringLiteral("AXToolbar");
    case ATSPI_ROLE_PAGE_TAB_LIST: return QStringLiteral("AXTabGroup");
    case ATSPI_ROLE_SLIDER: return QStringLiteral("AXSlider");
    case ATSPI_ROLE_SPIN_BUTTON: return QStringLiteral("AXIncrementor");
    case ATSPI_ROLE_SCROLL_BAR: return QStringLiteral("AXScrollBar");
    case ATSPI_ROLE_LINK: return QStringLiteral("AXLink");
    case ATSPI_ROLE_HEADING: return QStringLiteral("AXHeading");
    case ATSPI_ROLE_PROGRESS_BAR: return QStringLiteral("AXProgressIndicator");
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_PAGE_TAB:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT: return QStringLiteral("AXGroup");
    default: return QStringLiteral("AXUnknown");
    }
}

} // namespace

// ---- The AT-SPI thread --------------------------------------------------------------------------

class AtspiAccessibility::Session : public std::enable_shared_from_this<AtspiAccessibility::Session> {
public:
    // Only stores the options; start creates the context and the thread, and nothing else works
    // until it has returned.
    explicit Session(const Options& options) : options(options) {}

    void start()
    {
        // A private context, not GLib's default one, so this thread's sources stay apart from the
        // default context.
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        // The thread uses this raw; stop joins it, and the owner calls stop in its destructor.
        thread = std::thread([this] { run(); });
        // Wait until the loop is running, so that work posted from now on is picked up.
        std::unique_lock lock(mutex);
        // running is set by a callback that the loop dispatches, so it turns true only once
        // g_main_loop_run is dispatching.
        started.wait(lock, [this] { return running; });
    }

    // Tears down on the AT-SPI thread itself: the focus listener is deregistered and the cached
    // focus released there, then the loop is told to quit. The join means atspi_exit in run has
    // finished when stop returns.
    void stop()
    {
        // A second call, or a call on a Session that never started, does nothing.
        if (!thread.joinable())
            return;
        invoke([this] {
            if (listener) {
                atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
                g_object_unref(listener);
                listener = nullptr;
            }
            lastFocused.reset();
            g_main_loop_quit(loop);
        });
        thread.join();
        // From here on invoke drops work instead of posting to a loop no one runs, and release
        // unrefs on the calling thread.
        stopped = true;
    }

    // Only frees the loop and context. Destroying a still-joinable std::thread would call
    // std::terminate, so stop has to have run first.
    ~Session()
    {
        if (loop)
            g_main_loop_unref(loop);
        if (context)
            g_main_context_unref(context);
    }

    // threadId is written at the top of run, before start can return, so the comparison is
    // meaningful for any caller after start.
    bool onThread() const { return std::this_thread::get_id() == threadId; }

    // Runs work on the AT-SPI thread and waits for it.
    void invoke(const std::function<void()>& work)
    {
        // Work runs inline on the AT-SPI thread itself, because waiting there for a callback that
        // only this thread can dispatch would never finish.
        if (onThread()) {
            work();
            return;
        }
        // After stop the work is skipped, and the caller's result keeps the value it started with.
        if (stopped)
            return;
        // The Call lives on this stack frame; that works only because this function blocks until
        // the callback has set finished.
        struct Call {
            const std::function<void()>* work = nullptr;
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
        } call;
        call.work = &work;
        // High priority puts the call ahead of default-priority sources such as the releases that
        // release posts.
        g_main_context_invoke_full(
            context, G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                (*c->work)();
                {
                    std::lock_guard lock(c->mutex);
                    c->finished = true;
                }
                c->done.notify_one();
                return G_SOURCE_REMOVE;
            },
            &call, nullptr);
        std::unique_lock lock(call.mutex);
        // Waiting on a predicate means a notify sent before the wait begins is not missed.
        call.done.wait(lock, [&] { return call.finished; });
    }

    // Releases a reference on the AT-SPI thread, where libatspi expects its objects to die.
    void release(AtspiAccessible* object)
    {
        if (!object)
            return;
        // After stop no loop will run the posted unref, so it happens here on the calling thread.
        if (onThread() || stopped) {
            g_object_unref(object);
            return;
        }
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            object, nullptr);
    }

    // org.a11y.Status.IsEnabled on the session bus; with enable, switches it on first.
    bool busEnabled(bool enable)
    {
        // Uses its own GDBus connection with fixed time-outs, 2000 ms for Set and 1000 ms for Get.
        // A failed Set is ignored and the answer always comes from the Get that follows, so false
        // means switched off or unreadable.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        if (enable) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
            if (reply)
                g_variant_unref(reply);
            // Clears any Set error so the same GError can take the Get's error.
            g_clear_error(&error);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            1000, nullptr, &error);
        // The reference from g_bus_get_sync is dropped once the Get has returned.
        g_object_unref(bus);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        // Anything but a Boolean true, including a missing inner value, counts as off.
        const bool enabled = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
        if (inner)
            g_variant_unref(inner);
        g_variant_unref(reply);
        return enabled;
    }

    // Connects to the accessibility bus once it is enabled; on the AT-SPI thread.
    bool ensureConnected()
    {
        // Connects once: connected stays true from then on, even when the focus listener failed to
        // register.
        if (connected)
            return true;
        const int status = atspi_init();
        // atspi_init returns 1 when libatspi was already initialised; that and 0 both count as
        // success.
        if (status != 0 && status != 1)
            return false;
        // Binds libatspi's D-Bus traffic to this thread's context, so its replies and events are
        // dispatched by this loop.
        atspi_set_main_context(context);
        // No grace period for young applications: a freshly started one that hangs must not hang us.
        atspi_set_timeout(options.callTimeoutMs, options.callTimeoutMs);
        // The listener's user data is this Session; onFocusEvent runs on this thread from the
        // loop.
        listener = atspi_event_listener_new(&Session::onFocusEvent, this, nullptr);
        GError* error = nullptr;
        // A failed registration is only reported: the focus can still be found by searching, but
        // lastFocused is no longer updated by events.
        if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
            std::fprintf(stderr, "Quillsay: cannot listen for focus changes: %s\n", error ? error->message : "?");
            g_clear_error(&error);
        }
        connected = true;
        return true;
    }

    // Quillsay's own windows answer on its main thread, which may be waiting for this one: never
    // read them.
    bool isOwnProcess(AtspiAccessible* object)
    {
        // Cached per bus name, for both answers, so each application's process is asked once per
        // session. A failed query counts as not this process and is cached that way.
        const QString bus = busNameOf(object);
        auto it = ownBusNames.constFind(bus);
        if (it != ownBusNames.constEnd())
            return *it;
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(object, &error);
        const bool own = !error && pid == guint(getpid());
        g_clear_error(&error);
        ownBusNames.insert(bus, own);
        return own;
    }

    static void onFocusEvent(AtspiEvent* event, void* data)
    {
        // detail1 is 1 when the focused state is gained; losses are ignored, so lastFocused keeps
        // the last element that gained focus.
        auto* self = static_cast<Session*>(data);
        if (event->detail1 == 1 && event->source && !self->isOwnProcess(event->source))
            self->lastFocused = std::make_shared<ObjectRef>(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        // Every event is freed here, whether it was used or not.
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // ---- Hung applications: after a time-out, their elements fail at once for a while ----

    static QString busNameOf(AtspiAccessible* object)
    {
        // Reads the bus name from the object's application record, without a bus call, so it never
        // waits on the application. It is empty when any link is missing, and all such objects
        // then share the empty key in hungUntil and ownBusNames.
        auto* base = reinterpret_cast<AtspiObject*>(object);
        return base && base->app && base->app->bus_name ? QString::fromUtf8(base->app->bus_name) : QString();
    }

    // An expired entry is removed when looked up, so the application is asked again after its five
    // seconds.
    bool isHung(AtspiAccessible* object)
    {
        auto it = hungUntil.find(busNameOf(object));
        if (it == hungUntil.end())
            return false;
        if (Clock::now() < *it)
            return true;
        hungUntil.erase(it);
        return false;
    }

    // Consumes the error; true when there was one.
    bool failed(GError*& error, AtspiAccessible* object)
    {
        // A time-out or a missing reply marks the element's application hung for five seconds, so
        // the next calls to it fail at once instead of waiting again. Any other error is only
        // consumed.
        if (!error)
            return false;
        const QString message = QString::fromUtf8(error->message);
        // Matching "imeout" catches both "Timeout" and "timeout".
        if (message.contains(QLatin1String("imeout")) || message.contains(QLatin1String("NoReply")) ||
            message.contains(QLatin1String("did not receive a reply")))
            hungUntil.insert(busNameOf(object), Clock::now() + std::chrono::seconds(5));
        g_clear_error(&error);
        return true;
    }

    // ---- Finding the focus ----

    bool hasState(AtspiAccessible* object, AtspiStateType state)
    {
        if (isHung(object))
            return false;
        // This call reports no error: a reply that took the whole time-out marks the application hung.
        const auto began = Clock::now();
        AtspiStateSet* states = atspi_accessible_get_state_set(object);
        // A reply taking at least 90% of the call time-out counts as a time-out: with
        // callTimeoutMs at 1000, one after 900 ms or more marks the application hung.
        if (Clock::now() - began >= std::chrono::milliseconds(options.callTimeoutMs * 9 / 10))
            hungUntil.insert(busNameOf(object), Clock::now() + std::chrono::seconds(5));
        if (!states)
            return false;
        // A defunct element reports no state at all to callers.
        const bool has = atspi_state_set_contains(states, state) && !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
        g_object_unref(states);
        return has;
    }

    // The top-level window with the ACTIVE state, searched over every application.
    AtspiAccessible* activeWindow()
    {
        // Returns an owned reference or null. Applications are scanned from the last child to the
        // first and each one's windows in order, and the first window with ACTIVE wins; hung
        // applications and this process's own are skipped.
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop)
            return nullptr;
        AtspiAccessible* found = nullptr;
        GError* error = nullptr;
        const int apps = atspi_accessible_get_child_count(desktop, &error);
        g_clear_error(&error);
        // A count below one, as from a failed call, skips the loop.
        for (int a = apps - 1; a >= 0 && !found; --a) {
            ObjectRef app(atspi_accessible_get_child_at_index(desktop, a, &error));
            if (failed(error, desktop) || !app.object || isHung(app.object) || isOwnProcess(app.object))
                continue;
            const int windows = atspi_accessible_get_child_count(app.object, &error);
            if (failed(error, app.object))
                continue;
            for (int w = 0; w < windows && !found; ++w) {
                AtspiAccessible* window = atspi_accessible_get_child_at_index(app.object, w, &error);
                if (failed(error, app.object) || !window)
                    continue;
                // The matching window's reference goes to the caller; every other window is
                // released at once.
                if (hasState(window, ATSPI_STATE_ACTIVE))
                    found = window;
                else
                    g_object_unref(window);
            }
        }
        g_object_unref(desktop);
        return found;
    }

    // Asks the window's Collection interface, in one round trip, for one descendant with FOCUSED,
    // in canonical order. Null when the interface is missing, the call fails or nothing matches.
    AtspiAccessible* focusByCollection(AtspiAccessible* window)
    {
        AtspiCollection* collection = atspi_accessible_get_collection_iface(window);
        if (!collection)
            return nullptr;
        GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
        AtspiStateType focused = ATSPI_STATE_FOCUSED;
        g_array_append_val(wanted, focused);
        AtspiStateSet* states = atspi_state_set_new(wanted);
        g_array_free(wanted, TRUE);
        AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                    nullptr, ATSPI_Collection_MATCH_ALL, FALSE);
        GError* error = nullptr;
        // Count 1 with traverse set: search the whole subtree and stop at the first match.
        GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                       TRUE, &error);
        AtspiAccessible* result = nullptr;
        if (!failed(error, window) && matches) {
            // Each array entry holds a reference: the first match is referenced again for the
            // caller, and every entry is released.
            for (guint i = 0; i < matches->len; ++i) {
                AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
                if (!result && match)
                    result = static_cast<AtspiAccessible*>(g_object_ref(match));
                if (match)
                    g_object_unref(match);
            }
        }
        if (matches)
            g_array_free(matches, TRUE);
        g_object_unref(rule);
        g_object_unref(states);
        g_object_unref(collection);
        return result;
    }

    // Depth-first, bounded in elements visited and in depth.
    AtspiAccessible* focusByWalk(AtspiAccessible* root)
    {
        // The fallback for windows whose Collection finds nothing: resets the element budget and
        // sets a wall-clock deadline for the whole walk.
        int budget = options.walkLimit;
        walkDeadline = Clock::now() + std::chrono::milliseconds(options.walkBudgetMs);
        return walk(root, budget, 0);
    }

    AtspiAccessible* walk(AtspiAccessible* node, int& budget, int depth)
    {
        // Each visited node spends one unit of budget, including the last one tried; the walk also
        // stops below depth 100, on a hung application, or after the deadline.
        if (budget-- <= 0 || depth > 100 || isHung(node) || Clock::now() > walkDeadline)
            return nullptr;
        // The root itself is never returned, even when it reports focus; only a descendant counts.
        if (depth > 0 && hasState(node, ATSPI_STATE_FOCUSED))
            return static_cast<AtspiAccessible*>(g_object_ref(node));
        GError* error = nullptr;
        const int count = atspi_accessible_get_child_count(node, &error);
        if (failed(error, node))
            return nullptr;
        // budget is shared by reference across all branches, and the loop ends as soon as it is
        // spent: a walkLimit of 3 visits the root and at most two descendants.
        for (int i = 0; i < count && budget > 0; ++i) {
            ObjectRef child(atspi_accessible_get_child_at_index(node, i, &error));
            if (failed(error, node) || !child.object)
                continue;
            // The found reference goes up unchanged; each child's ObjectRef releases its own
            // reference on the way out.
            if (AtspiAccessible* found = walk(child.object, budget, depth + 1))
                return found;
        }
        return nullptr;
    }

    // The application's top-level window holding object; takes over the reference to object.
    AtspiAccessible* topLevelOf(AtspiAccessible* object)
    {
        // Climbs parents until one has the APPLICATION role and returns the element just below it,
        // the top-level window. Each step releases the element left behind, so one reference is
        // held at a time; on an error, a missing parent or 200 steps it is released and null
        // returned.
        GError* error = nullptr;
        AtspiAccessible* current = object;
        for (int depth = 0; depth < 200 && current; ++depth) {
            AtspiAccessible* parent = atspi_accessible_get_parent(current, &error);
            if (failed(error, current) || !parent)
                break;
            const AtspiRole role = atspi_accessible_get_role(parent, &error);
            if (failed(error, parent)) {
                g_object_unref(parent);
                break;
            }
            if (role == ATSPI_ROLE_APPLICATION) {
                g_object_unref(parent);
                return current;
            }
            g_object_unref(current);
            current = parent;
        }
        if (current)
            g_object_unref(current);
        return nullptr;
    }

    // The element last focused still is, only its toolkit cannot tell while a key grab is held:
    // it is on screen, can take the focus, and its process owns the window manager's active window.
    bool focusHiddenByGrab(AtspiAccessible* object)
    {
        // All must hold: the callback is set, the element is SHOWING and FOCUSABLE and not
        // defunct, and its process id equals the one the callback gives for the active window.
        if (!options.activeWindowProcess || !hasState(object, ATSPI_STATE_SHOWING)
            || !hasState(object, ATSPI_STATE_FOCUSABLE))
            return false;
        const std::optional<qint64> active = options.activeWindowProcess();
        if (!active)
            return false;
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(object, &error);
        const bool failedToAsk = failed(error, object);
        // A failed process-id query counts as a mismatch.
        return !failedToAsk && qint64(pid) == *active;
    }

    // A new reference to the focused accessible, or none.
    AtspiAccessible* focusedObject()
    {
        // Tries in order: the cached element if it still reports FOCUSED; the cached element when
        // focusHiddenByGrab vouches for it; else a search of the active window, by Collection and
        // then by walk. lastSource records the step that answered, for lastFocusSource.
        if (lastFocused && lastFocused->object && hasState(lastFocused->object, ATSPI_STATE_FOCUSED)) {
            lastSource = QStringLiteral("cache");
            return static_cast<AtspiAccessible*>(g_object_ref(lastFocused->object));
        }
        if (lastFocused && lastFocused->object && focusHiddenByGrab(lastFocused->object)) {
            lastSource = QStringLiteral("grab");
            return static_cast<AtspiAccessible*>(g_object_ref(lastFocused->object));
        }
        ObjectRef window(activeWindow());
        if (!window.object) {
            lastSource = QStringLiteral("none");
            return nullptr;
        }
        AtspiAccessible* found = focusByCollection(window.object);
        lastSource = QStringLiteral("collection");
        if (!found) {
            found = focusByWalk(window.object);
            lastSource = found ? QStringLiteral("walk") : QStringLiteral("none");
        }
        // Found once, the focus is known until the listener hears of the next change.
        if (found)
            lastFocused = std::make_shared<ObjectRef>(static_cast<AtspiAccessible*>(g_object_ref(found)));
        return found;
    }

    Options options;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    // Written by the thread at the top of run and read by onThread elsewhere; start waits on
    // running under mutex, which orders that write before any later read.
    std::thread::id threadId;
    std::mutex mutex;
    std::condition_variable started;
    // Guarded by mutex; set once the loop dispatches its first callback.
    bool running = false;
    // Atomic because invoke and release read it on any thread.
    std::atomic<bool> stopped{false};
    // Read and written only on the AT-SPI thread.
    bool connected = false;
    AtspiEventListener* listener = nullptr;
    // Replacing or resetting it releases the held reference through ObjectRef; touched only on the
    // AT-SPI thread.
    std::shared_ptr<ObjectRef> lastFocused;
    // Bus name to the time until which that application counts as hung.
    QHash<QString, Clock::time_point> hungUntil;
    // Bus name to whether it belongs to this process; never cleared during the session.
    QHash<QString, bool> ownBusNames;
    Clock::time_point walkDeadline;
    QString lastSource = QStringLiteral("none");

private:
    // Sets threadId, makes the private context this thread's default, queues the callback that
    // releases start, connects if accessibility is already on, then dispatches until stop quits
    // the loop. The callback runs only once the loop runs, so start also waits through the first
    // bus check.
    void run()
    {
        threadId = std::this_thread::get_id();
        g_main_context_push_thread_default(context);
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Session*>(data);
                {
                    std::lock_guard lock(self->mutex);
                    self->running = true;
                }
                self->started.notify_all();
                return G_SOURCE_REMOVE;
            },
            this);
        // Connect at once when the bus is enabled, so focus changes are heard from the start.
        if (busEnabled(false))
            ensureConnected();
        g_main_loop_run(loop);
        // atspi_exit only after a successful ensureConnected, matching its atspi_init.
        if (connected)
            atspi_exit();
        g_main_context_pop_thread_default(context);
    }
};

// ---- Elements -----------------------------------------------------------------------------------

namespace {

using Session = AtspiAccessibility::Session;

// An AX element backed by one AT-SPI accessible. Its public calls move onto the AT-SPI thread
// through invoke, where all the private reading runs. It owns one reference to the accessible,
// released on that thread, and caches the element's kind on first use.
class AtspiElement final : public AXElement {
public:
    AtspiElement(std::shared_ptr<Session> session, AtspiAccessible* adopted)
        : m_session(std::move(session)), m_object(adopted)
    {
    }
    // release is posted, not awaited, so destroying an element on any thread does not block.
    ~AtspiElement() override { m_session->release(m_object); }

    AXResult attributeValue(const QString& attribute) override
    {
        AXResult result;
        // read runs on the AT-SPI thread while this thread waits, so capturing result by reference
        // works.
        m_session->invoke([&] { result = read(attribute); });
        return result;
    }

    std::optional<QStringList> attributeNames() override
    {
        std::optional<QStringList> names;
        m_session->invoke([&] { names = readNames(); });
        return names;
    }

    // The application's name on the accessibility bus and the element's object path there.
    std::pair<QString, QString> address() const
    {
        // Reads the object's own fields, without a bus call; readTextTree calls this outside
        // invoke.
        auto* base = reinterpret_cast<AtspiObject*>(m_object);
        return {Session::busNameOf(m_object), base && base->path ? QString::fromUtf8(base->path) : QString()};
    }

private:
    // Facts about the element, filled in two stages: basic sets the role and interfaces, kind adds
    // the states, the top-level flag and the AX role. ok false means the element could not be
    // read, and attribute reads then fail.
    struct Kind {
        bool loaded = false;
        bool ok = false;
        AtspiRole role = ATSPI_ROLE_INVALID;
        bool topLevel = false;
        bool editable = false;
        bool multiLine = false;
        bool singleLine = false;
        bool focused = false;
        bool hasText = false;
        bool hasValue = false;
        QString axRole;
    };

    AccessibleRef wrap(AtspiAccessible* adopted) const
    {
        // Adopts the reference; null stays null, so a failed lookup passes straight through.
        return adopted ? std::make_shared<AtspiElement>(m_session, adopted) : nullptr;
    }

    // The role and interfaces: enough for reading values and names.
    const Kind& basic()
    {
        if (m_kind.loaded)
            return m_kind;
        // Marked loaded before any call, so a failure is cached too: an element first read while
        // its application was hung stays not ok for its whole life.
        m_kind.loaded = true;
        if (m_session->isHung(m_object))
            return m_kind;
        GError* error = nullptr;
        m_kind.role = atspi_accessible_get_role(m_object, &error);
        if (m_session->failed(error, m_object))
            return m_kind;
        // Only the presence of each interface is kept; the interface objects are released at once.
        if (AtspiText* text = atspi_accessible_get_text_iface(m_object)) {
            m_kind.hasText = true;
            g_object_unref(text);
        }
        if (AtspiValue* value = atspi_accessible_get_value_iface(m_object)) {
            m_kind.hasValue = true;
            g_object_unref(value);
        }
        m_kind.ok = true;
        return m_kind;
    }

    // Also the states and the place in the tree: what the AX role depends on.
    const Kind& kind()
    {
        basic();
        // The rest loads once, and only on top of a basic load that succeeded.
        if (m_fullLoaded || !m_kind.ok)
            return m_kind;
        m_fullLoaded = true;
        // A missing state set leaves every state false rather than failing the element.
        AtspiStateSet* states = atspi_accessible_get_state_set(m_object);
        if (states) {
            if (atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT)) {
                g_object_unref(states);
                // Since basic returns the same struct, clearing ok here makes every later read
                // fail, including those that need only basic.
                m_kind.ok = false;
                return m_kind;
            }
            m_kind.editable = atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
            m_kind.multiLine = atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE);
            m_kind.singleLine = atspi_state_set_contains(states, ATSPI_STATE_SINGLE_LINE);
            m_kind.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            g_object_unref(states);
        }
        // An application has no window above it; for anything else the parent's role decides
        // topLevel.
        if (m_kind.role != ATSPI_ROLE_APPLICATION) {
            GError* error = nullptr;
            ObjectRef parent(atspi_accessible_get_parent(m_object, &error));
            if (!m_session->failed(error, m_object) && parent.object) {
                m_kind.topLevel = atspi_accessible_get_role(parent.object, &error) == ATSPI_ROLE_APPLICATION;
                // Called only to consume a possible error and mark a hang.
                m_session->failed(error, parent.object);
            }
        }
        m_kind.axRole = axRoleFor(m_kind);
        return m_kind;
    }

    // Text roles first: multi-line, or a terminal not marked single-line, gives AXTextArea, so a
    // terminal with neither state is a text area. Then top-level windows, then editable text
    // regions, then the plain mapping.
    static QString axRoleFor(const Kind& k)
    {
        if (isTextRole(k.role)) {
            if (k.multiLine || (!k.singleLine && k.role == ATSPI_ROLE_TERMINAL))
                return QStringLiteral("AXTextArea");
            return QStringLiteral("AXTextField");
        }
        if (k.topLevel)
            return QStringLiteral("AXWindow");
        // An editable region of a document (a rich editor in a browser or an office program) goes
        // through the web-area rules.
        if (k.editable && k.hasText && k.role != ATSPI_ROLE_COMBO_BOX && k.role != ATSPI_ROLE_SPIN_BUTTON)
            return QStringLiteral("AXWebArea");
        return plainRoleName(k.role);
    }

    bool isPassword() const { return m_kind.role == ATSPI_ROLE_PASSWORD_TEXT; }
    // Needs kind().
    bool isEditableRegion() const { return m_kind.axRole == QLatin1String("AXWebArea") && m_kind.editable; }
    bool isStaticText() const
    {
        // Labels, static text and captions.
        return !isTextRole(m_kind.role) && plainRoleName(m_kind.role) == QLatin1String("AXStaticText");
    }

    // The list follows what read answers: password fields offer AXSubrole and AXSelectedText only,
    // other text elements their value, selection, range and count, and value or static-text
    // elements AXValue alone.
    std::optional<QStringList> readNames()
    {
        const Kind& k = kind();
        if (!k.ok)
            return std::nullopt;
        QStringList names{QStringLiteral("AXRole"), QStringLiteral("AXFocused"), QStringLiteral("AXParent"),
                          QStringLiteral("AXChildren")};
        // An application or a top-level window has no window above it, so AXWindow is offered only
        // below one.
        if (k.role != ATSPI_ROLE_APPLICATION && !k.topLevel)
            names << QStringLiteral("AXWindow");
        // Static text carries its text as its value, so it offers no title.
        if (!isStaticText())
            names << QStringLiteral("AXTitle");
        names << QStringLiteral("AXDescription");
        if (k.hasText) {
            if (isPassword())
                names << QStringLiteral("AXSubrole") << QStringLiteral("AXSelectedText");
            else
                names << QStringLiteral("AXValue") << QStringLiteral("AXSelectedText")
                      << QStringLiteral("AXSelectedTextRange") << QStringLiteral("AXNumberOfCharacters");
        } else if (k.hasValue || isStaticText()) {
            names << QStringLiteral("AXValue");
        }
        if (isEditableRegion())
            names << QStringLiteral("AXEditableAncestor") << QStringLiteral("AXHighestEditableAncestor")
                  << QStringLiteral("AXRTFForRange");
        if (k.axRole == QLatin1String("AXScrollArea"))
            names << QStringLiteral("AXContents");
        return names;
    }

    AXResult ok(AXValue value) { return AXResult{AXError::success, std::move(value)}; }

    AXResult read(const QString& attribute)
    {
        // Only these depend on states or tree position; every other attribute gets by with basic
        // and saves the state-set and parent calls.
        static const QStringList needFull = {
            QStringLiteral("AXRole"), QStringLiteral("AXFocused"), QStringLiteral("AXWindow"),
            QStringLiteral("AXContents"), QStringLiteral("AXEditableAncestor"), QStringLiteral("AXHighestEditableAncestor"),
        };
        const Kind& k = needFull.contains(attribute) ? kind() : basic();
        if (!k.ok)
            return {AXError::invalidUIElement, {}};
        GError* error = nullptr;
        // Consumes the error, marking a hang on a time-out, and reports cannotComplete.
        auto fail = [&]() -> AXResult {
            m_session->failed(error, m_object);
            return {AXError::cannotComplete, {}};
        };

        if (attribute == QLatin1String("AXRole"))
            return ok(k.axRole);
        if (attribute == QLatin1String("AXSubrole") && isPassword())
            return ok(QStringLiteral("AXSecureTextField"));
        if (attribute == QLatin1String("AXFocused"))
            return ok(k.focused);
        if (attribute == QLatin1String("AXTitle")) {
            if (isStaticText())
                return {AXError::noValue, {}};
            QString name = takeString(atspi_accessible_get_name(m_object, &error));
            // The error decides, not the string: an empty name without an error is no value, not a
            // failure.
            if (error)
                return fail();
            return name.isEmpty() ? AXResult{AXError::noValue, {}} : ok(name);
        }
        if (attribute == QLatin1String("AXDescription")) {
            QString description = takeString(atspi_accessible_get_description(m_object, &error));
            if (error)
                return fail();
            return description.isEmpty() ? AXResult{AXError::noValue, {}} : ok(description);
        }
        if (attribute == QLatin1String("AXParent")) {
            AtspiAccessible* parent = atspi_accessible_get_parent(m_object, &error);
            if (error)
                return fail();
            return parent ? ok(wrap(parent)) : AXResult{AXError::noValue, {}};
        }
        // AXContents is the same child list, answered only for scroll areas.
        if (attribute == QLatin1String("AXChildren") ||
            (attribute == QLatin1String("AXContents") && k.axRole == QLatin1String("AXScrollArea"))) {
            const int count = atspi_accessible_get_child_count(m_object, &error);
            if (error)
                return fail();
            QList<AccessibleRef> children;
            // At most 10000 children; one failing child fails the whole list.
            for (int i = 0; i < count && i < 10000; ++i) {
                AtspiAccessible* child = atspi_accessible_get_child_at_index(m_object, i, &error);
                if (error)
                    return fail();
                if (child)
                    children << wrap(child);
            }
            return ok(children);
        }
        if (attribute == QLatin1String("AXWindow")) {
            if (k.topLevel || k.role == ATSPI_ROLE_APPLICATION)
                return {AXError::noValue, {}};
            // A reference of its own, so the climb can release current at each step without
            // touching m_object. Unlike topLevelOf, an error here reports cannotComplete and a
            // missing parent noValue.
            AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(m_object));
            for (int depth = 0; depth < 200; ++depth) {
                AtspiAccessible* parent = atspi_accessible_get_parent(current, &error);
                if (error || !parent) {
                    g_object_unref(current);
                    return error ? fail() : AXResult{AXError::noValue, {}};
                }
                const AtspiRole parentRole = atspi_accessible_get_role(parent, &error);
                if (error) {
                    g_object_unref(parent);
                    g_object_unref(current);
                    return fail();
                }
                if (parentRole == ATSPI_ROLE_APPLICATION) {
                    g_object_unref(parent);
                    return ok(wrap(current));
                }
                g_object_unref(current);
                current = parent;
            }
            g_object_unref(current);
            return {AXError::noValue, {}};
        }
        if (k.hasText && isPassword()) {
            // Password text is never read; an empty selection keeps the copy chord away from it.
            if (attribute == QLatin1String("AXSelectedText"))
                return ok(QString());
            return {AXError::noValue, {}};
        }
        // Text elements answer every remaining attribute from their text interface.
        if (k.hasText)
            return readText(attribute);
        if (attribute == QLatin1String("AXValue") && k.hasValue) {
            AtspiValue* value = atspi_accessible_get_value_iface(m_object);
            // Only the current value is given; minimum and maximum are not offered.
            const double current = atspi_value_get_current_value(value, &error);
            g_object_unref(value);
            if (error)
                return fail();
            return ok(current);
        }
        if (attribute == QLatin1String("AXValue") && isStaticText()) {
            // A label without a text interface carries its text as its name.
            QString name = takeString(atspi_accessible_get_name(m_object, &error));
            if (error)
                return fail();
            return ok(name);
        }
        if (attribute == QLatin1String("AXEditableAncestor") || attribute == QLatin1String("AXHighestEditableAncestor")) {
            // An editable region is its own editable ancestor at both levels; the new reference
            // goes to the caller through wrap.
            if (isEditableRegion())
                return ok(wrap(static_cast<AtspiAccessible*>(g_object_ref(m_object))));
        }
        return {AXError::noValue, {}};
    }

    // Answers the text attributes from one text interface, taken and released here. Any libatspi
    // error becomes cannotComplete after marking a possible hang; an attribute not handled here
    // gives noValue.
    AXResult readText(const QString& attribute)
    {
        AtspiText* text = atspi_accessible_get_text_iface(m_object);
        if (!text)
            return {AXError::noValue, {}};
        GError* error = nullptr;
        AXResult result{AXError::noValue, {}};
        // Only the first selection is read; -1 in both offsets means there is none.
        auto selection = [&](int& start, int& end) {
            start = end = -1;
            const int count = atspi_text_get_n_selections(text, &error);
            if (error || count <= 0)
                return;
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (range) {
                start = range->start_offset;
                end = range->end_offset;
                g_free(range);
            }
        };

        if (attribute == QLatin1String("AXValue")) {
            QString value = takeString(atspi_text_get_text(text, 0, -1, &error));
            if (!error)
                result = ok(value);
        } else if (attribute == QLatin1String("AXSelectedText")) {
            int start = 0, end = 0;
            selection(start, end);
            if (!error) {
                // An empty or missing selection reads as an empty string, not as no value.
                if (start >= 0 && end > start) {
                    QString selected = takeString(atspi_text_get_text(text, start, end, &error));
                    if (!error)
                        result = ok(selected);
                } else {
                    result = ok(QString());
                }
            }
        } else if (attribute == QLatin1String("AXSelectedTextRange")) {
            // AT-SPI counts code points; the range is given in user-perceived characters.
            int start = 0, end = 0;
            selection(start, end);
            // With no selection the caret stands in, as an empty range at its offset.
            if (!error && start < 0) {
                start = end = atspi_text_get_caret_offset(text, &error);
            }
            if (!error && start >= 0) {
                const QString before = takeString(atspi_text_get_text(text, 0, start, &error));
                QString selected;
                if (!error && end > start)
                    selected = takeString(atspi_text_get_text(text, start, end, &error));
                // For "naïve" written with "i" plus a combining diaeresis and the caret after it,
                // AT-SPI's offset is 4 but the range is location 3, length 0.
                if (!error)
                    result = ok(AXRange{graphemeCount(before), graphemeCount(selected)});
            }
        } else if (attribute == QLatin1String("AXNumberOfCharacters")) {
            const int count = atspi_text_get_character_count(text, &error);
            // The count stays in AT-SPI's own units, unlike AXSelectedTextRange.
            if (!error)
                result = ok(static_cast<double>(count));
        }
        g_object_unref(text);
        if (error) {
            m_session->failed(error, m_object);
            return {AXError::cannotComplete, {}};
        }
        return result;
    }

    // Keeps the Session alive while any element exists, so release always has a session to post
    // to.
    std::shared_ptr<Session> m_session;
    AtspiAccessible* m_object;
    // Touched only on the AT-SPI thread, inside invoke.
    Kind m_kind;
    bool m_fullLoaded = false;
};

// The whole desktop: its focused element and focused window.
class SystemWideElement final : public AXElement {
public:
    explicit SystemWideElement(std::shared_ptr<Session> session) : m_session(std::move(session)) {}

    AXResult attributeValue(const QString& attribute) override
    {
        // Stays attributeUnsupported for any attribute other than the two below, and when invoke
        // skips the work after stop.
        AXResult result{AXError::attributeUnsupported, {}};
        m_session->invoke([&] {
            // Each read retries the connection until it is made, so turning accessibility on later
            // takes effect without a restart; busEnabled(false) never changes the switch.
            if (!m_session->connected && !(m_session->busEnabled(false) && m_session->ensureConnected())) {
                result = {AXError::apiDisabled, {}};
                return;
            }
            if (attribute == QLatin1String("AXFocusedUIElement")) {
                AtspiAccessible* focused = m_session->focusedObject();
                // The element adopts the reference that focusedObject returned.
                result = focused ? AXResult{AXError::success, AccessibleRef(std::make_shared<AtspiElement>(m_session, focused))}
                                 : AXResult{AXError::noValue, {}};
            } else if (attribute == QLatin1String("AXFocusedWindow")) {
                // The focused element's window is cheaper to find than the active one among all.
                AtspiAccessible* focused = m_session->focusedObject();
                // topLevelOf takes over focused's reference. When climbing from the focused
                // element fails the answer is noValue; activeWindow is searched only when there is
                // no focused element at all.
                AtspiAccessible* window = focused ? m_session->topLevelOf(focused) : m_session->activeWindow();
                result = window ? AXResult{AXError::success, AccessibleRef(std::make_shared<AtspiElement>(m_session, window))}
                                : AXResult{AXError::noValue, {}};
            }
        });
        return result;
    }

    std::optional<QStringList> attributeNames() override
    {
        // A fixed list, answered without the AT-SPI thread.
        return QStringList{QStringLiteral("AXFocusedUIElement"), QStringLiteral("AXFocusedWindow")};
    }

private:
    std::shared_ptr<Session> m_session;
};

} // namespace

// QT_NO_GLIB keeps Qt's event dispatcher off GLib's default main context; it takes effect only if
// set before Qt creates its dispatcher.
void AtspiAccessibility::keepQtOffTheDefaultMainContext() { qputenv("QT_NO_GLIB", "1"); }

AtspiAccessibility::AtspiAccessibility() : AtspiAccessibility(Options{}) {}

// Starts the AT-SPI thread at once; construction blocks until its loop runs, which includes the
// first bus check.
AtspiAccessibility::AtspiAccessibility(const Options& options)
    : m_session(std::make_shared<Session>(options)), m_treeReader(std::make_unique<AtspiTreeReader>(options.callTimeoutMs))
{
    m_session->start();
}

// Joins the AT-SPI thread; elements that outlive this object keep the Session and release their
// references on their own thread.
AtspiAccessibility::~AtspiAccessibility() { m_session->stop(); }

bool AtspiAccessibility::isProcessTrusted(bool prompt)
{
    bool trusted = false;
    // With prompt, busEnabled first switches accessibility on; the result is true only when it is
    // on and libatspi is connected.
    m_session->invoke([&] { trusted = m_session->busEnabled(prompt) && m_session->ensureConnected(); });
    return trusted;
}

AccessibleRef AtspiAccessibility::systemWideElement() { return std::make_shared<SystemWideElement>(m_session); }

// Runs work on the AT-SPI thread and blocks until it is done; after stop it is skipped.
void AtspiAccessibility::perform(const std::function<void()>& work) { m_session->invoke(work); }

AccessibleRef AtspiAccessibility::readTextTree(const AccessibleRef& root, AXTreeBounds& bounds)
{
    // Only elements of this backend carry a bus address; any other element, or one without a bus
    // name or path, yields null.
    const auto* element = dynamic_cast<const AtspiElement*>(root.get());
    if (!element)
        return nullptr;
    const auto [busName, path] = element->address();
    if (busName.isEmpty() || path.isEmpty())
        return nullptr;
    // AtspiTreeReader reads the tree from the address alone, on the calling thread, not through
    // the Session.
    return m_treeReader->read(busName, path, bounds);
}

void AtspiAccessibility::forgetFocus()
{
    // On the AT-SPI thread, where lastFocused is kept; the next focusedObject then has to search
    // again unless a focus event comes first.
    m_session->invoke([&] { m_session->lastFocused.reset(); });
}

QString AtspiAccessibility::lastFocusSource() const
{
    QString source;
    // Copied inside invoke because lastSource is written on the AT-SPI thread.
    m_session->invoke([&] { source = m_session->lastSource; });
    return source;
}

} // namespace quillsay::atspi

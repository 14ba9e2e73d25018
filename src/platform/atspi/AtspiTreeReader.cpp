// GLib headers come first: they use names that Qt's keywords would otherwise replace.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include "platform/atspi/AtspiTreeReader.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

namespace quillsay::atspi {
namespace {

// How many questions are out at once: enough to keep the application busy, few enough that
// answers do not queue up behind a stop.
constexpr int callsInFlight = 512;
// Of those, how many look up one child each. The application answers in order, and each such
// lookup can take it a few milliseconds in a long list: the questions about the elements already
// found go ahead of the lookups still waiting, so the text comes in from the window's start.
constexpr int childLookupsInFlight = 32;
// A node with more children than this is not a window's text (a huge list model): the rest are left out.
constexpr int childrenPerElement = 10000;
// Up to this many children are asked for as one list. Toolkits look a child up by walking the
// whole list of its siblings, so asking child by child costs them about 0.5 ms per child of a
// 5,000-child container, and the list in one answer a fraction of that (GTK 0.4 s, Qt 0.7-0.9 s
// in all, measured at 5,000). The list's cost grows with the square of its length and nothing of
// it arrives before the whole, and the application stays busy with it after a stop: longer lists
// are asked for child by child, whose answers arrive as they come.
constexpr int childrenListedAtOnce = 5000;
// The list takes the application longer than one answer: its time-out grows with its length.
constexpr double listTimeoutMsPerChild = 0.5;
// How often the wait for answers looks at the time bound and the stop.
constexpr int boundsCheckMs = 10;

const char* const accessibleInterface = "org.a11y.atspi.Accessible";
const char* const textInterface = "org.a11y.atspi.Text";

// An element whose attributes were read ahead.
class ReadElement final : public AXElement {
public:
    AXResult attributeValue(const QString& attribute) override
    {
        auto it = values.constFind(attribute);
        return it == values.constEnd() ? AXResult{AXError::noValue, {}} : *it;
    }
    std::optional<QStringList> attributeNames() override { return values.keys(); }

    QHash<QString, AXResult> values;
};

struct Node {
    QByteArray busName;
    QByteArray path;
    std::vector<int> children; // indices of the children read, in their order (-1: not there)
    AtspiRole role = ATSPI_ROLE_INVALID;
    bool hasText = false;
    bool answered = false; // the role came back: the element exists
    int kindAnswersDue = 2; // the role and the interfaces, both needed before the text is asked for
    QString name;
    QString description;
    std::optional<QString> text;
};

// Questions sent on a private main context, at most callsInFlight at a time, the rest queued in
// the order they were asked. Answers may ask further questions: no level of the tree waits for
// another one to finish.
class CallQueue {
public:
    CallQueue(GDBusConnection* connection, int timeoutMs) : m_connection(connection), m_timeoutMs(timeoutMs)
    {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_cancellable = g_cancellable_new();
    }
    ~CallQueue()
    {
        // Answers still due are given up; their callbacks still come, on this context.
        dropQueued();
        g_cancellable_cancel(m_cancellable);
        while (m_inFlight > 0)
            g_main_context_iteration(m_context, TRUE);
        g_object_unref(m_cancellable);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;

    // handle gets the reply's body, or nullptr when the call failed or was given up.
    enum class Kind { question, childLookup };
    // extraTimeoutMs: added to the time-out, for a question that takes the application long to answer.
    void call(const QByteArray& busName, const QByteArray& path, const char* interface, const char* method,
              GVariant* parameters, const char* replyType, std::function<void(GVariant*)> handle, int extraTimeoutMs = 0,
              Kind kind = Kind::question)
    {
        if (parameters)
            g_variant_ref_sink(parameters);
        (kind == Kind::question ? m_queued : m_lookups)
            .push_back(Call{busName, path, interface, method, parameters, replyType, std::move(handle), extraTimeoutMs, kind});
    }

    // Sends and waits until every question is answered, or until shouldStop says so (looked at
    // every few milliseconds) or a question went unanswered in time: then what is still due is
    // given up.
    void run(const std::function<bool()>& shouldStop)
    {
        GSource* tick = g_timeout_source_new(boundsCheckMs);
        g_source_set_callback(tick, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
        g_source_attach(tick, m_context);
        for (;;) {
            if (!m_timedOut && m_inFlight > 0 &&
                std::chrono::steady_clock::now() - m_lastAnswer >
                    std::chrono::milliseconds(m_timeoutMs + m_extraTimeInFlight))
                m_timedOut = true;
            if (m_timedOut || shouldStop()) {
                dropQueued();
                g_cancellable_cancel(m_cancellable);
            }
            while (m_inFlight < callsInFlight && !m_queued.empty()) {
                send(std::move(m_queued.front()));
                m_queued.pop_front();
            }
            while (m_inFlight < callsInFlight && m_lookupsInFlight < childLookupsInFlight && !m_lookups.empty()) {
                send(std::move(m_lookups.front()));
                m_lookups.pop_front();
            }
            if (m_inFlight == 0)
                break;
            g_main_context_iteration(m_context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
    }

private:
    struct Call {
        QByteArray busName;
        QByteArray path;
        const char* interface;
        const char* method;
        GVariant* parameters;
        const char* replyType;
        std::function<void(GVariant*)> handle;
        int extraTimeoutMs;
        Kind kind;
    };
    struct Pending {
        CallQueue* queue;
        std::function<void(GVariant*)> handle;
        int extraTimeoutMs;
        Kind kind;
    };

    void dropQueued()
    {
        for (std::deque<Call>* queue : {&m_queued, &m_lookups}) {
            for (Call& call : *queue) {
                if (call.parameters)
                    g_variant_unref(call.parameters);
            }
            queue->clear();
        }
    }

    void send(Call call)
    {
        auto* pending = new Pending{this, std::move(call.handle), call.extraTimeoutMs, call.kind};
        if (call.kind == Kind::childLookup)
            ++m_lookupsInFlight;
        if (m_inFlight == 0)
            m_lastAnswer = std::chrono::steady_clock::now();
        ++m_inFlight;
        m_extraTimeInFlight += call.extraTimeoutMs;
        g_dbus_connection_call(m_connection, call.busName.constData(), call.path.constData(), call.interface, call.method,
                               call.parameters, G_VARIANT_TYPE(call.replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               G_MAXINT, m_cancellable, &CallQueue::replied, pending);
        if (call.parameters)
            g_variant_unref(call.parameters);
    }

    static void replied(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
            g_error_free(error);
        }
        CallQueue& queue = *pending->queue;
        --queue.m_inFlight;
        if (pending->kind == Kind::childLookup)
            --queue.m_lookupsInFlight;
        queue.m_extraTimeInFlight -= pending->extraTimeoutMs;
        queue.m_lastAnswer = std::chrono::steady_clock::now();
        pending->handle(reply);
        if (reply)
            g_variant_unref(reply);
        delete pending;
    }

    GDBusConnection* m_connection;
    int m_timeoutMs;
    GMainContext* m_context = nullptr;
    GCancellable* m_cancellable = nullptr;
    std::deque<Call> m_queued;
    std::deque<Call> m_lookups;
    int m_inFlight = 0;
    int m_lookupsInFlight = 0;
    // The application is taken for hung when no answer at all comes for the time-out (plus the
    // time the long questions out may take it): a question may wait behind others in its queue.
    int m_extraTimeInFlight = 0;
    std::chrono::steady_clock::time_point m_lastAnswer;
    bool m_timedOut = false;
};

QString stringOf(GVariant* reply)
{
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    return QString::fromUtf8(text);
}

bool isTextRole(AtspiRole role)
{
    return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
           role == ATSPI_ROLE_TERMINAL || role == ATSPI_ROLE_EDITBAR;
}

// The attributes as AtspiAccessibility's live elements give them.
void fillIn(ReadElement& element, const Node& node)
{
    const bool staticText = !isTextRole(node.role) && (node.role == ATSPI_ROLE_LABEL || node.role == ATSPI_ROLE_STATIC ||
                                                        node.role == ATSPI_ROLE_CAPTION);
    auto ok = [](AXValue value) { return AXResult{AXError::success, std::move(value)}; };
    if (node.text)
        element.values.insert(QStringLiteral("AXValue"), ok(*node.text));
    else if (staticText && !node.hasText)
        element.values.insert(QStringLiteral("AXValue"), ok(node.name)); // a label without text carries it as its name
    if (!staticText && !node.name.isEmpty())
        element.values.insert(QStringLiteral("AXTitle"), ok(node.name));
    if (!node.description.isEmpty())
        element.values.insert(QStringLiteral("AXDescription"), ok(node.description));
}

// One read of a subtree: every element is asked its role, interfaces, name, description and
// number of children; an element with children is then asked for them, and one with text (never a
// password field) for its text. Elements are taken in the order they are found, up to the budget.
class TreeRead {
public:
    // allPropertiesAtOnce: the application answers GetAll on its elements.
    TreeRead(GDBusConnection* bus, int timeoutMs, int budget, bool allPropertiesAtOnce)
        : m_calls(bus, timeoutMs), m_budget(budget), m_allPropertiesAtOnce(allPropertiesAtOnce)
    {
    }

    void start(const QByteArray& busName, const QByteArray& path) { add(busName, path); }
    void run(const std::function<bool()>& shouldStop) { m_calls.run(shouldStop); }

    std::vector<Node> nodes;

private:
    // A new element, when the budget has room for it (the root is always read): its index, or -1.
    int add(const QByteArray& busName, const QByteArray& path)
    {
        if (!nodes.empty() && int(nodes.size()) >= m_budget)
            return -1;
        const int index = int(nodes.size());
        nodes.push_back(Node{busName, path, {}, ATSPI_ROLE_INVALID, false, false, 2, {}, {}, {}});
        askAbout(index);
        return index;
    }

    // Nodes grow while answers come: handlers hold an index, never a reference.
    Node& at(int index) { return nodes[std::size_t(index)]; }

    void askAbout(int index)
    {
        const Node& node = at(index);
        m_calls.call(node.busName, node.path, accessibleInterface, "GetRole", nullptr, "(u)", [this, index](GVariant* reply) {
            if (reply) {
                guint32 role = 0;
                g_variant_get(reply, "(u)", &role);
                at(index).role = AtspiRole(role);
                at(index).answered = true;
            }
            kindAnswered(index);
        });
        m_calls.call(node.busName, node.path, accessibleInterface, "GetInterfaces", nullptr, "(as)",
                     [this, index](GVariant* reply) {
                         if (reply) {
                             GVariantIter* names = nullptr;
                             g_variant_get(reply, "(as)", &names);
                             const gchar* name = nullptr;
                             while (g_variant_iter_next(names, "&s", &name))
                                 at(index).hasText = at(index).hasText || g_strcmp0(name, textInterface) == 0;
                             g_variant_iter_free(names);
                         }
                         kindAnswered(index);
                     });
        auto take = [this, index](const char* property, GVariant* value) {
            if (g_strcmp0(property, "Name") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                at(index).name = QString::fromUtf8(g_variant_get_string(value, nullptr));
            else if (g_strcmp0(property, "Description") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                at(index).description = QString::fromUtf8(g_variant_get_string(value, nullptr));
            else if (g_strcmp0(property, "ChildCount") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
                askForChildren(index, g_variant_get_int32(value));
        };
        if (m_allPropertiesAtOnce) {
            m_calls.call(node.busName, node.path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", accessibleInterface), "(a{sv})", [take](GVariant* reply) {
                             if (!reply)
                                 return;
                             GVariantIter* properties = nullptr;
                             g_variant_get(reply, "(a{sv})", &properties);
                             const gchar* property = nullptr;
                             GVariant* value = nullptr;
                             while (g_variant_iter_loop(properties, "{&sv}", &property, &value))
                                 take(property, value);
                             g_variant_iter_free(properties);
                         });
            return;
        }
        for (const char* property : {"Name", "Description", "ChildCount"})
            askProperty(index, property, [take, property](GVariant* value) { take(property, value); });
    }

    // A property of the accessible, which comes wrapped in a variant.
    void askProperty(int index, const char* property, std::function<void(GVariant*)> take)
    {
        const Node& node = at(index);
        m_calls.call(node.busName, node.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", accessibleInterface, property), "(v)", [take](GVariant* reply) {
                         if (!reply)
                             return;
                         GVariant* inner = nullptr;
                         g_variant_get(reply, "(v)", &inner);
                         if (inner) {
                             take(inner);
                             g_variant_unref(inner);
                         }
                     });
    }

    void kindAnswered(int index)
    {
        Node& node = at(index);
        if (--node.kindAnswersDue > 0 || !node.answered || !node.hasText || node.role == ATSPI_ROLE_PASSWORD_TEXT)
            return;
        m_calls.call(node.busName, node.path, textInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)",
                     [this, index](GVariant* reply) {
                         if (reply)
                             at(index).text = stringOf(reply);
                     });
    }

    void askForChildren(int parent, int childCount)
    {
        // Places are kept for the children in their order; the budget is taken when asking, so
        // that no more are asked for than it allows.
        const int count =
            std::min({childCount, childrenPerElement, m_budget - int(nodes.size()) - m_childrenAskedFor});
        if (count <= 0)
            return;
        at(parent).children.assign(std::size_t(count), -1);
        m_childrenAskedFor += count;
        const Node& node = at(parent);
        // The list's cost is that of all the children, however few of them are wanted.
        if (childCount <= childrenListedAtOnce) {
            m_calls.call(node.busName, node.path, accessibleInterface, "GetChildren", nullptr, "(a(so))",
                         [this, parent, count](GVariant* reply) {
                             m_childrenAskedFor -= count;
                             if (!reply)
                                 return;
                             GVariantIter* children = nullptr;
                             g_variant_get(reply, "(a(so))", &children);
                             const gchar* childBus = nullptr;
                             const gchar* childPath = nullptr;
                             for (int k = 0; k < count && g_variant_iter_next(children, "(&s&o)", &childBus, &childPath); ++k)
                                 placeChild(parent, k, childBus, childPath);
                             g_variant_iter_free(children);
                         },
                         int(childCount * listTimeoutMsPerChild));
            return;
        }
        for (int k = 0; k < count; ++k) {
            m_calls.call(node.busName, node.path, accessibleInterface, "GetChildAtIndex", g_variant_new("(i)", k), "((so))",
                         [this, parent, k](GVariant* reply) {
                             --m_childrenAskedFor;
                             if (!reply)
                                 return;
                             const gchar* childBus = nullptr;
                             const gchar* childPath = nullptr;
                             g_variant_get(reply, "((&s&o))", &childBus, &childPath);
                             placeChild(parent, k, childBus, childPath);
                         },
                         0, CallQueue::Kind::childLookup);
        }
    }

    void placeChild(int parent, int place, const gchar* childBus, const gchar* childPath)
    {
        // The null reference stands for a child that is not there.
        if (g_strcmp0(childPath, ATSPI_DBUS_PATH_NULL) == 0)
            return;
        const int child = add(QByteArray(childBus), QByteArray(childPath));
        at(parent).children[std::size_t(place)] = child;
    }

    CallQueue m_calls;
    int m_budget;
    bool m_allPropertiesAtOnce;
    int m_childrenAskedFor = 0; // children asked for whose answer has not come yet
};

} // namespace

AtspiTreeReader::~AtspiTreeReader()
{
    if (m_connection)
        g_object_unref(m_connection);
}

GDBusConnection* AtspiTreeReader::connection()
{
    std::lock_guard lock(m_mutex);
    // A bus that went away (its launcher restarted) is looked up again.
    if (m_connection && !g_dbus_connection_is_closed(m_connection))
        return m_connection;
    if (m_connection) {
        g_object_unref(m_connection);
        m_connection = nullptr;
    }
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                                                  nullptr, &error);
    g_object_unref(session);
    if (!reply) {
        g_clear_error(&error);
        return nullptr;
    }
    const QByteArray address = stringOf(reply).toUtf8();
    g_variant_unref(reply);
    m_connection = g_dbus_connection_new_for_address_sync(
        address.constData(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return m_connection;
}

bool AtspiTreeReader::answersGetAll(_GDBusConnection* bus, const QString& busName)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto known = m_answersGetAll.constFind(busName); known != m_answersGetAll.constEnd())
            return *known;
    }
    // GTK's bridge answers the element's name, description and number of children in one
    // GetAll; Qt's has no such answer (its application even quits on it), so only toolkits known
    // to answer it are asked.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, busName.toUtf8().constData(), "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, m_callTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    bool answers = false;
    if (reply) {
        GVariant* name = nullptr;
        g_variant_get(reply, "(v)", &name);
        answers = g_variant_is_of_type(name, G_VARIANT_TYPE_STRING) && g_strcmp0(g_variant_get_string(name, nullptr), "gtk") == 0;
        g_variant_unref(name);
        g_variant_unref(reply);
    }
    std::lock_guard lock(m_mutex);
    m_answersGetAll.insert(busName, answers);
    return answers;
}

AccessibleRef AtspiTreeReader::read(const QString& busName, const QString& path, AXTreeBounds& bounds)
{
    GDBusConnection* bus = connection();
    if (!bus)
        return nullptr;
    TreeRead tree(bus, m_callTimeoutMs, bounds.elementsLeft, answersGetAll(bus, busName));
    tree.start(busName.toUtf8(), path.toUtf8());
    tree.run([&bounds] {
        return std::chrono::steady_clock::now() >= bounds.deadline || (bounds.stopRequested && bounds.stopRequested());
    });
    std::vector<Node>& nodes = tree.nodes;
    bounds.elementsLeft -= int(nodes.size());
    const std::size_t read = nodes.size();

    // Children come after their parents: made from the last one back, each finds its children made.
    std::vector<std::shared_ptr<ReadElement>> elements(read);
    for (std::size_t i = read; i-- > 0;) {
        auto element = std::make_shared<ReadElement>();
        if (nodes[i].answered) {
            fillIn(*element, nodes[i]);
            QList<AccessibleRef> children;
            for (int child : nodes[i].children) {
                if (child >= 0 && std::size_t(child) < read && nodes[std::size_t(child)].answered)
                    children << elements[std::size_t(child)];
            }
            element->values.insert(QStringLiteral("AXChildren"), AXResult{AXError::success, children});
        }
        elements[i] = std::move(element);
    }
    return elements[0];
}

} // namespace quillsay::atspi

// GLib headers come first: they use names that Qt's keywords would otherwise replace.
#include <atspi/atspi.h>
#include <gio/gio.h>

#include "platform/atspi/AtspiTreeReader.h"

#include <QHash>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

namespace quillsay::atspi {
namespace {

// How many elements are asked about at once: enough to keep the application busy, few enough
// that a stop is heard soon.
constexpr int elementsPerRound = 256;
// A node with more children than this is not a window's text (a huge list model): the rest are left out.
constexpr int childrenPerElement = 10000;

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
    QString busName;
    QString path;
    int childCount = 0;
    std::vector<int> children; // indices of the children that were read
    AtspiRole role = ATSPI_ROLE_INVALID;
    bool hasText = false;
    bool answered = false; // the role came back: the element exists
    QString name;
    QString description;
    std::optional<QString> text;
};

// A child still to be read: its parent and its place among the parent's children.
struct ChildSlot {
    int parent = 0;
    int index = 0;
};

// Calls sent together on a private main context, and the wait for all of their answers.
class Round {
public:
    explicit Round(GDBusConnection* connection, int timeoutMs) : m_connection(connection), m_timeoutMs(timeoutMs)
    {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
    }
    ~Round()
    {
        finish();
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // handle gets the reply's body, or nullptr when the call failed.
    void call(const QString& busName, const QString& path, const char* interface, const char* method,
              GVariant* parameters, const char* replyType, std::function<void(GVariant*)> handle)
    {
        auto* pending = new Pending{this, std::move(handle)};
        ++m_pending;
        g_dbus_connection_call(m_connection, busName.toUtf8().constData(), path.toUtf8().constData(), interface, method,
                               parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, m_timeoutMs,
                               nullptr, &Round::replied, pending);
    }

    // Waits for every answer (each call has its time-out, so this ends).
    void finish()
    {
        while (m_pending > 0)
            g_main_context_iteration(m_context, TRUE);
    }

    bool timedOut() const { return m_timedOut; }

private:
    struct Pending {
        Round* round;
        std::function<void(GVariant*)> handle;
    };

    static void replied(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                pending->round->m_timedOut = true;
            g_error_free(error);
        }
        pending->handle(reply);
        if (reply)
            g_variant_unref(reply);
        --pending->round->m_pending;
        delete pending;
    }

    GDBusConnection* m_connection;
    int m_timeoutMs;
    GMainContext* m_context = nullptr;
    int m_pending = 0;
    bool m_timedOut = false;
};

QString stringOf(GVariant* reply)
{
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    return QString::fromUtf8(text);
}

// A property of the accessible, which comes wrapped in a variant.
QString stringPropertyOf(GVariant* reply)
{
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    QString value;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING))
        value = QString::fromUtf8(g_variant_get_string(inner, nullptr));
    if (inner)
        g_variant_unref(inner);
    return value;
}

void askAbout(Round& round, Node& node)
{
    round.call(node.busName, node.path, accessibleInterface, "GetRole", nullptr, "(u)", [&node](GVariant* reply) {
        if (!reply)
            return;
        guint32 role = 0;
        g_variant_get(reply, "(u)", &role);
        node.role = AtspiRole(role);
        node.answered = true;
    });
    round.call(node.busName, node.path, accessibleInterface, "GetInterfaces", nullptr, "(as)", [&node](GVariant* reply) {
        if (!reply)
            return;
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name))
            node.hasText = node.hasText || g_strcmp0(name, textInterface) == 0;
        g_variant_iter_free(names);
    });
    for (const char* property : {"Name", "Description"}) {
        QString* target = g_strcmp0(property, "Name") == 0 ? &node.name : &node.description;
        round.call(node.busName, node.path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", accessibleInterface, property), "(v)", [target](GVariant* reply) {
                       if (reply)
                           *target = stringPropertyOf(reply);
                   });
    }
    round.call(node.busName, node.path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", accessibleInterface, "ChildCount"), "(v)", [&node](GVariant* reply) {
                   if (!reply)
                       return;
                   GVariant* inner = nullptr;
                   g_variant_get(reply, "(v)", &inner);
                   if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32))
                       node.childCount = std::clamp(int(g_variant_get_int32(inner)), 0, childrenPerElement);
                   if (inner)
                       g_variant_unref(inner);
               });
}

// Password text is never asked for; the others' text once it is known that they have some.
void askForText(Round& round, Node& node)
{
    if (!node.hasText || node.role == ATSPI_ROLE_PASSWORD_TEXT)
        return;
    round.call(node.busName, node.path, textInterface, "GetText", g_variant_new("(ii)", 0, -1), "(s)",
               [&node](GVariant* reply) {
                   if (reply)
                       node.text = stringOf(reply);
               });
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

AccessibleRef AtspiTreeReader::read(const QString& busName, const QString& path, AXTreeBounds& bounds)
{
    GDBusConnection* bus = connection();
    if (!bus)
        return nullptr;
    // Breadth first. Children are asked for one by one rather than as a list: a toolkit may take
    // a long time over the whole list of an element with thousands of children (Qt does), and
    // that one answer could not be cut short by the bounds.
    std::vector<Node> nodes(1, Node{busName, path, 0, {}, ATSPI_ROLE_INVALID, false, false, {}, {}, {}});
    std::deque<ChildSlot> unread;
    bool timedOut = false;
    auto readNodes = [&](std::size_t from) {
        Round round(bus, m_callTimeoutMs);
        for (std::size_t i = from; i < nodes.size(); ++i)
            askAbout(round, nodes[i]);
        round.finish();
        for (std::size_t i = from; i < nodes.size(); ++i)
            askForText(round, nodes[i]);
        round.finish();
        timedOut = timedOut || round.timedOut();
        for (std::size_t i = from; i < nodes.size(); ++i) {
            if (nodes[i].answered) {
                for (int child = 0; child < nodes[i].childCount; ++child)
                    unread.push_back(ChildSlot{int(i), child});
            }
        }
        bounds.elementsLeft -= int(nodes.size() - from);
    };
    readNodes(0);
    while (!unread.empty() && !timedOut && !bounds.reached()) {
        const std::size_t from = nodes.size();
        const std::size_t count = std::min(unread.size(), std::size_t(std::min(elementsPerRound, bounds.elementsLeft)));
        std::vector<std::pair<QString, QString>> refs(count);
        {
            Round round(bus, m_callTimeoutMs);
            for (std::size_t k = 0; k < count; ++k) {
                const Node& parent = nodes[std::size_t(unread[k].parent)];
                auto* ref = &refs[k];
                round.call(parent.busName, parent.path, accessibleInterface, "GetChildAtIndex",
                           g_variant_new("(i)", unread[k].index), "((so))", [ref](GVariant* reply) {
                               if (!reply)
                                   return;
                               const gchar* childBus = nullptr;
                               const gchar* childPath = nullptr;
                               g_variant_get(reply, "((&s&o))", &childBus, &childPath);
                               // The null reference stands for a child that is not there.
                               if (g_strcmp0(childPath, ATSPI_DBUS_PATH_NULL) != 0)
                                   *ref = {QString::fromUtf8(childBus), QString::fromUtf8(childPath)};
                           });
            }
            round.finish();
            timedOut = round.timedOut();
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (refs[k].second.isEmpty())
                continue;
            nodes[std::size_t(unread[k].parent)].children.push_back(int(nodes.size()));
            nodes.push_back(Node{refs[k].first, refs[k].second, 0, {}, ATSPI_ROLE_INVALID, false, false, {}, {}, {}});
        }
        unread.erase(unread.begin(), unread.begin() + std::ptrdiff_t(count));
        if (!timedOut)
            readNodes(from);
    }
    const std::size_t read = nodes.size();

    // Children come after their parents: made from the last one back, each finds its children made.
    std::vector<std::shared_ptr<ReadElement>> elements(read);
    for (std::size_t i = read; i-- > 0;) {
        auto element = std::make_shared<ReadElement>();
        if (nodes[i].answered) {
            fillIn(*element, nodes[i]);
            QList<AccessibleRef> children;
            for (int child : nodes[i].children) {
                if (std::size_t(child) < read && nodes[std::size_t(child)].answered)
                    children << elements[std::size_t(child)];
            }
            element->values.insert(QStringLiteral("AXChildren"), AXResult{AXError::success, children});
        }
        elements[i] = std::move(element);
    }
    return elements[0];
}

} // namespace quillsay::atspi

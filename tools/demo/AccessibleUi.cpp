/*
 * Wraps AT-SPI accessible objects in a reference-counted value class and uses it to find and drive
 * elements of running applications over the accessibility bus. Each Accessible owns one GObject
 * reference, reads names, roles, states, caret and text through the matching AT-SPI interface, and
 * acts by setting text, moving the caret, grabbing focus or pressing. The free functions connect
 * to the bus once, walk the desktop's applications by name and search each tree depth-first with a
 * caller's predicate, and waitForElement repeats that search until a deadline.
 */
#include "AccessibleUi.h"

#include <atspi/atspi.h>

#include <QElapsedTimer>
#include <QThread>

namespace quillsay::demo {
namespace {

// Takes ownership of a string the library allocated: it is copied into a QString and freed, and a
// null pointer gives an empty QString.
QString takeString(gchar* text)
{
    const QString result = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return result;
}

// Clearing also resets the pointer to null, so one GError* can serve several calls in a row, as
// text() does.
void dropError(GError*& error) { g_clear_error(&error); }

} // namespace

// Adopts the caller's reference without adding one, so only objects whose reference the caller
// owns may be passed, such as the results of atspi_get_desktop or
// atspi_accessible_get_child_at_index.
Accessible::Accessible(AtspiAccessible* owned) : m_object(owned) {}

// A copy takes its own reference, so each copy's destructor releases exactly one.
Accessible::Accessible(const Accessible& other)
    : m_object(other.m_object ? static_cast<AtspiAccessible*>(g_object_ref(other.m_object)) : nullptr)
{
}

Accessible& Accessible::operator=(const Accessible& other)
{
    if (this != &other) {
        // The new object is referenced before the old one is released, so an object held only by
        // this wrapper is not freed before it is stored again.
        if (other.m_object)
            g_object_ref(other.m_object);
        if (m_object)
            g_object_unref(m_object);
        m_object = other.m_object;
    }
    return *this;
}

Accessible::~Accessible()
{
    if (m_object)
        g_object_unref(m_object);
}

QString Accessible::name() const
{
    if (!m_object)
        return {};
    GError* error = nullptr;
    const QString name = takeString(atspi_accessible_get_name(m_object, &error));
    dropError(error);
    return name;
}

QString Accessible::roleName() const
{
    if (!m_object)
        return {};
    GError* error = nullptr;
    const QString role = takeString(atspi_accessible_get_role_name(m_object, &error));
    dropError(error);
    return role;
}

bool Accessible::isShowing() const
{
    if (!m_object)
        return false;
    // The state set is a new object for each query and is released once the one state is read.
    AtspiStateSet* states = atspi_accessible_get_state_set(m_object);
    if (!states)
        return false;
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
    return showing;
}

namespace {

bool hasState(AtspiAccessible* object, AtspiStateType state)
{
    if (!object)
        return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states)
        return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

} // namespace

bool Accessible::isActive() const { return hasState(m_object, ATSPI_STATE_ACTIVE); }
bool Accessible::isChecked() const { return hasState(m_object, ATSPI_STATE_CHECKED); }
bool Accessible::isSensitive() const { return hasState(m_object, ATSPI_STATE_SENSITIVE); }

std::optional<int> Accessible::caret() const
{
    if (!m_object)
        return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(m_object);
    if (!text)
        return std::nullopt;
    GError* error = nullptr;
    const gint offset = atspi_text_get_caret_offset(text, &error);
    const bool failed = error != nullptr;
    dropError(error);
    g_object_unref(text);
    // A reported error or a negative offset both give nullopt rather than a caret position.
    return failed || offset < 0 ? std::nullopt : std::optional<int>(offset);
}

bool Accessible::setCaret(int offset) const
{
    if (!m_object)
        return false;
    AtspiText* text = atspi_accessible_get_text_iface(m_object);
    if (!text)
        return false;
    GError* error = nullptr;
    // The caret counts as moved only when the call returns true and sets no error.
    const bool moved = atspi_text_set_caret_offset(text, offset, &error) && !error;
    dropError(error);
    g_object_unref(text);
    return moved;
}

bool Accessible::setText(const QString& contents) const
{
    if (!m_object)
        return false;
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(m_object);
    if (!editable)
        return false;
    GError* error = nullptr;
    // The UTF-8 buffer is a temporary that lives until the end of this statement, so it outlasts
    // the call.
    const bool set = atspi_editable_text_set_text_contents(editable, contents.toUtf8().constData(), &error) && !error;
    dropError(error);
    g_object_unref(editable);
    return set;
}

int Accessible::childCount() const
{
    if (!m_object)
        return 0;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(m_object, &error);
    dropError(error);
    // A failed count (negative) becomes 0, so loops over the children simply run no times.
    return count < 0 ? 0 : count;
}

Accessible Accessible::child(int index) const
{
    if (!m_object)
        return {};
    GError* error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(m_object, index, &error);
    dropError(error);
    return Accessible(child);
}

std::optional<QString> Accessible::text() const
{
    if (!m_object)
        return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(m_object);
    if (!text)
        return std::nullopt;
    GError* error = nullptr;
    // The whole text is read as the range from 0 to the character count; a count below 0 leaves
    // the result as nullopt.
    const gint count = atspi_text_get_character_count(text, &error);
    dropError(error);
    std::optional<QString> result;
    if (count >= 0) {
        // The error pointer is null again here because dropError reset it after the count. A count
        // of 0 still yields a present, empty value.
        gchar* contents = atspi_text_get_text(text, 0, count, &error);
        if (!error)
            result = takeString(contents);
        else
            g_free(contents);
        dropError(error);
    }
    g_object_unref(text);
    return result;
}

bool Accessible::grabFocus() const
{
    if (!m_object)
        return false;
    AtspiComponent* component = atspi_accessible_get_component_iface(m_object);
    if (!component)
        return false;
    GError* error = nullptr;
    const bool focused = atspi_component_grab_focus(component, &error) && !error;
    dropError(error);
    g_object_unref(component);
    return focused;
}

bool Accessible::press() const
{
    if (!m_object)
        return false;
    AtspiAction* action = atspi_accessible_get_action_iface(m_object);
    if (!action)
        return false;
    GError* error = nullptr;
    // The action is run only if the element offers at least one action and counting raised no
    // error; index 0 is its first action.
    const bool done = atspi_action_get_n_actions(action, &error) > 0 && !error
                      && atspi_action_do_action(action, 0, &error) && !error;
    dropError(error);
    g_object_unref(action);
    return done;
}

void Accessible::forgetCached() const
{
    if (m_object)
        atspi_accessible_clear_cache(m_object);
}

bool connectToAccessibilityBus()
{
    // The static local runs the initialisation once, and C++ makes it thread-safe; its result is
    // kept, so a failed connection is never retried.
    static const bool connected = [] {
        const int status = atspi_init();
        if (status != 0 && status != 1) // 1: already initialised
            return false;
        // A busy application must not stall the rehearsal for the library's 25 s default.
        atspi_set_timeout(3000, 3000);
        return true;
    }();
    return connected;
}

std::optional<Accessible> findElement(const QString& applicationName, const AccessibleMatch& matches, int maxNodes)
{
    if (!connectToAccessibilityBus())
        return std::nullopt;
    // The desktop's children are the applications. Every application whose name matches, ignoring
    // case, is searched in order, and the first hit wins.
    const Accessible desktop(atspi_get_desktop(0));
    const int applications = desktop.childCount();
    for (int a = 0; a < applications; ++a) {
        const Accessible application = desktop.child(a);
        if (application.name().compare(applicationName, Qt::CaseInsensitive) != 0)
            continue;
        // Windows come and go between searches: ask the application, not the library's memory.
        application.forgetCached();
        if (auto found = findElementIn(application, matches, maxNodes))
            return found;
    }
    return std::nullopt;
}

std::optional<Accessible> findElementIn(const Accessible& root, const AccessibleMatch& matches, int maxNodes)
{
    // The search is depth-first with an explicit stack. maxNodes caps the elements tested, the
    // root included: with maxNodes 1 only the root is checked.
    std::vector<Accessible> pending{root};
    int visited = 0;
    while (!pending.empty() && visited < maxNodes) {
        const Accessible element = pending.back();
        pending.pop_back();
        ++visited;
        if (matches(element))
            return element;
        const int children = element.childCount();
        // Children are pushed in reverse so child 0 is popped first, giving a left-to-right
        // preorder. Children that convert to false are not pushed.
        for (int c = children - 1; c >= 0; --c) {
            if (Accessible child = element.child(c))
                pending.push_back(child);
        }
    }
    return std::nullopt;
}

std::optional<Accessible> waitForElement(const QString& applicationName, const AccessibleMatch& matches,
                                         int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The search runs at least once, even with a timeout of 0. The deadline is checked after each
    // search, with 100 ms between attempts.
    for (;;) {
        if (auto found = findElement(applicationName, matches))
            return found;
        if (timer.elapsed() >= timeoutMs)
            return std::nullopt;
        QThread::msleep(100);
    }
}

AccessibleMatch roleAndName(const QString& role, const QString& name)
{
    return [role, name](const Accessible& element) {
        // An empty name matches any name; the element must also be showing.
        return element.roleName() == role && (name.isEmpty() || element.name() == name) && element.isShowing();
    };
}

AccessibleMatch showingText(const QString& role)
{
    return [role](const Accessible& element) {
        // Requires a readable text interface as well, so elements whose text cannot be read do not
        // match.
        return element.roleName() == role && element.isShowing() && element.text().has_value();
    };
}

} // namespace quillsay::demo

#include "platform/x11/X11Workspace.h"

#include <xcb/xcb.h>

#include <QDesktopServices>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quillsay::x11 {
namespace {

// The value of a window property, or empty when the window or the property is gone.
QByteArray property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr);
    if (!reply)
        return {};
    QByteArray value(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    free(reply);
    return value;
}

} // namespace

X11Workspace::X11Workspace()
{
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

X11Workspace::~X11Workspace()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

std::uint32_t X11Workspace::atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    free(reply);
    return value;
}

std::uint32_t X11Workspace::activeWindow()
{
    const QByteArray value = property(m_connection, m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (value.size() < 4)
        return XCB_NONE;
    return *reinterpret_cast<const xcb_window_t*>(value.constData());
}

bool X11Workspace::holdsInputFocus(std::uint32_t window)
{
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
    xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    free(reply);
    // The focus may sit on a child of the top-level window (toolkits often keep it there).
    for (int depth = 0; depth < 64 && focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT; ++depth) {
        if (focus == window)
            return true;
        if (focus == m_root)
            return false;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, focus), nullptr);
        focus = tree ? tree->parent : XCB_NONE;
        free(tree);
    }
    return false;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    std::lock_guard lock(m_mutex);
    if (!m_connection)
        return std::nullopt;
    const xcb_window_t window = activeWindow();
    if (window == XCB_NONE)
        return std::nullopt;
    RunningApplication app;
    app.windowId = window;
    const QByteArray pid = property(m_connection, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid.size() >= 4)
        app.processIdentifier = *reinterpret_cast<const uint32_t*>(pid.constData());
    // WM_CLASS holds two NUL-terminated strings: the instance name, then the class name.
    const QList<QByteArray> names = property(m_connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).split('\0');
    const QString instance = names.size() > 0 ? QString::fromLocal8Bit(names[0]) : QString();
    const QString className = names.size() > 1 ? QString::fromLocal8Bit(names[1]) : QString();
    app.bundleIdentifier = instance;
    app.localizedName = className.isEmpty() ? instance : className;
    app.windowClass = instance + QLatin1Char('/') + className;
    return app;
}

std::optional<qint64> X11Workspace::frontmostProcess()
{
    const auto frontmost = frontmostApplication();
    return frontmost ? std::optional<qint64>(frontmost->processIdentifier) : std::nullopt;
}

bool X11Workspace::activate(const RunningApplication& application)
{
    std::lock_guard lock(m_mutex);
    if (!m_connection || application.windowId == 0)
        return false;
    const xcb_window_t target = xcb_window_t(application.windowId);
    // Active in the window manager's eyes is not enough: keys go where the X input focus is.
    const auto focused = [&] { return activeWindow() == target && holdsInputFocus(target); };
    if (focused())
        return true;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // from a pager-like tool: window managers honour it without focus-stealing checks
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = activeWindow();
    xcb_send_event(m_connection, 0, m_root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(m_connection);
    // The window manager acts asynchronously; the paste must wait until the window has the keyboard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        if (focused())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool X11Workspace::openURL(const QUrl& url) { return QDesktopServices::openUrl(url); }

} // namespace quillsay::x11

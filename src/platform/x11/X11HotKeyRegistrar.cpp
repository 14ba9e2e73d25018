/*
 * Turns global shortcuts into passive key grabs on the root window of its own X connection, and
 * turns the grabbed key events back into press and release calls to one installed handler. A
 * combination is a keycode plus a Shift/Control/Mod1/Mod4 mask. Each combination is grabbed once
 * per lock variant, counted in m_grabCounts so that several names can share it, and recorded per
 * name in m_entries under an increasing serial. The keymap is read at construction and again on
 * MappingNotify, since both keycodeFor and the Num Lock mask depend on it.
 */
#include "platform/x11/X11HotKeyRegistrar.h"

#include "hotkey/KeyCombo.h"
#include "platform/xkb/KeySyms.h"

#include <QSocketNotifier>

#include <X11/keysym.h>
#include <xcb/xcb.h>
// xcb's XKB header names a structure field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>

namespace quillsay::x11 {
namespace {

// X's BadAccess error code, which a grab receives when another client already holds the same
// combination.
constexpr std::uint8_t badAccess = 10;
// Only these bits take part in matching. Lock and the Num Lock bit are left out, so the state of
// the lock keys never decides whether a shortcut fires.
constexpr std::uint16_t relevantModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// option maps to Mod1 and command maps to Mod4, the same bits that deliver() compares.
std::uint16_t xModifiers(ModifierFlags flags)
{
    std::uint16_t mask = 0;
    if (flags.contains(ModifierFlags::shift))
        mask |= XCB_MOD_MASK_SHIFT;
    if (flags.contains(ModifierFlags::control))
        mask |= XCB_MOD_MASK_CONTROL;
    if (flags.contains(ModifierFlags::option))
        mask |= XCB_MOD_MASK_1;
    if (flags.contains(ModifierFlags::command))
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// xcb replies are allocated with malloc and must be released with free, which ReplyPtr does when
// it goes out of scope.
template <typename Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

} // namespace

X11HotKeyRegistrar::X11HotKeyRegistrar(QObject* parent) : QObject(parent)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    m_connection = connection;
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    // Grabs are made only on the first screen's root window.
    m_root = xcb_setup_roots_iterator(setup).data->root;
    loadKeyboard();
    askForDetectableAutoRepeat();
    // The notifier has no Qt parent; the unique_ptr owns it, so the destructor can end it first.
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11HotKeyRegistrar::readEvents);
}

X11HotKeyRegistrar::~X11HotKeyRegistrar()
{
    // The notifier goes first, while the descriptor it watches is still open.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection); // the server drops every grab of the connection
}

void X11HotKeyRegistrar::askForDetectableAutoRepeat()
{
    // A held key repeats. Without this the server reports each repeat as a release and a new
    // press, and a release read before its press has arrived looks real: a held shortcut would
    // end a hold-to-talk dictation. With it, the server sends presses only until the key is up.
    ReplyPtr<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
        m_connection, xcb_xkb_use_extension(m_connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    // XKB accepts no other request before UseExtension succeeds. Without XKB, the server's plain
    // auto-repeat remains and readEvents filters it.
    if (!use || !use->supported)
        return;
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    ReplyPtr<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        m_connection,
        xcb_xkb_per_client_flags(m_connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0),
        nullptr));
    // The reply reports the flags now in effect, so this is true only if the server granted the
    // mode.
    m_detectableAutoRepeat = flags && (flags->value & flag);
}

void X11HotKeyRegistrar::loadKeyboard()
{
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    m_minKeycode = setup->min_keycode;
    const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    ReplyPtr<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, m_minKeycode, count), nullptr));
    m_keysyms.clear();
    if (mapping) {
        // The table holds keysyms_per_keycode entries for each keycode, starting at min_keycode.
        // With min 8 and 7 per keycode, keycode 10's keysyms are at indices 14 to 20.
        m_keysymsPerKeycode = mapping->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    }

    // Num Lock's modifier bit differs between keymaps; find it.
    m_numLockMask = 0;
    const std::uint8_t numLock = keycodeFor(XK_Num_Lock);
    ReplyPtr<xcb_get_modifier_mapping_reply_t> modifiers(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (modifiers && numLock) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        // The modifier map has keycodes_per_modifier slots for each of the 8 modifiers. A Num Lock
        // key listed under modifier 4 (Mod2) gives mask 1 << 4 = 0x10.
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int slot = 0; slot < perModifier; ++slot) {
                if (codes[modifier * perModifier + slot] == numLock)
                    m_numLockMask = static_cast<std::uint16_t>(1u << modifier);
            }
        }
    }
}

std::uint8_t X11HotKeyRegistrar::keycodeFor(std::uint32_t keysym) const
{
    if (!keysym || !m_keysymsPerKeycode)
        return 0;
    // Prefer a key that gives the keysym unshifted; then any level.
    for (int level = 0; level < m_keysymsPerKeycode; ++level) {
        // Walks one level, or column, at a time. With 2 keysyms per keycode, index 9 is level 1 of
        // row 4, which is keycode min + 4. Returning 0 means no key, since no valid keycode is 0.
        for (std::size_t index = level; index < m_keysyms.size(); index += m_keysymsPerKeycode) {
            if (m_keysyms[index] == keysym)
                return static_cast<std::uint8_t>(m_minKeycode + index / m_keysymsPerKeycode);
        }
    }
    return 0;
}

std::vector<std::uint16_t> X11HotKeyRegistrar::lockVariants() const
{
    // Grabs match the modifier state exactly, so each combination is grabbed with Caps Lock and
    // Num Lock in every on/off pairing: 2 variants without a Num Lock bit, 4 with one.
    std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
    if (m_numLockMask) {
        variants.push_back(m_numLockMask);
        variants.push_back(m_numLockMask | XCB_MOD_MASK_LOCK);
    }
    return variants;
}

HotKeyRegistrar::Registration X11HotKeyRegistrar::registerGlobalShortcut(const QString& name, Key key,
                                                                          ModifierFlags modifiers)
{
    Registration result;
    if (!m_connection) {
        result.failure = Failure::unavailable;
        result.message = QStringLiteral("no X display");
        return result;
    }
    // The name now means this combination: an earlier registration under it goes.
    unregisterGlobalShortcut(name);
    // The keysym comes from the xkb key table, and the key must be on the current keymap.
    const std::uint8_t keycode = keycodeFor(xkb::keysymFor(key));
    if (!keycode) {
        result.failure = Failure::keyNotAvailable;
        result.message = QStringLiteral("the key is not on this keyboard");
        return result;
    }
    const Grab grab{keycode, xModifiers(modifiers)};

    // A combination already grabbed for another name only gains a reference. operator[] inserts a
    // zero count for a new combination.
    if (m_grabCounts[grab] == 0) {
        std::vector<xcb_void_cookie_t> cookies;
        for (std::uint16_t variant : lockVariants())
            cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root, grab.modifiers | variant, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // All variants are sent as checked requests before any of them is checked, so the errors
        // come back together; the first error code decides the failure and its message.
        std::uint8_t errorCode = 0;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie)) {
                errorCode = errorCode ? errorCode : error->error_code;
                std::free(error);
            }
        }
        if (errorCode) {
            // Whatever variants did succeed are released again: half a grab is no grab.
            for (std::uint16_t variant : lockVariants())
                xcb_ungrab_key(m_connection, keycode, m_root, grab.modifiers | variant);
            xcb_flush(m_connection);
            // Removes the zero entry that operator[] created above.
            m_grabCounts.erase(grab);
            result.failure = errorCode == badAccess ? Failure::takenByAnotherApplication : Failure::unavailable;
            result.message = errorCode == badAccess ? QStringLiteral("taken by another application")
                                                    : QStringLiteral("the X server refused the grab (error %1)").arg(errorCode);
            return result;
        }
    }
    // The serial grows with each registration, so m_entries can be walked in registration order by
    // deliver.
    ++m_grabCounts[grab];
    m_entries[++m_lastSerial] = Entry{grab, name};
    return result;
}

void X11HotKeyRegistrar::unregisterGlobalShortcut(const QString& name)
{
    // Removes only the first entry with this name. registerGlobalShortcut keeps at most one entry
    // per name, because it unregisters the name first.
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& entry) { return entry.second.name == name; });
    if (it == m_entries.end())
        return;
    const Grab grab = it->second.grab;
    m_entries.erase(it);
    // Other names still use this combination, so the server-side grab stays.
    if (--m_grabCounts[grab] > 0)
        return;
    m_grabCounts.erase(grab);
    for (std::uint16_t variant : lockVariants())
        xcb_ungrab_key(m_connection, grab.keycode, m_root, grab.modifiers | variant);
    // A round trip: once this returns the server has let go, so another program (or a new
    // registration on another connection) can take the combination at once.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

bool X11HotKeyRegistrar::installEventHandler(EventHandler handler)
{
    if (!m_connection)
        return false;
    m_handler = std::move(handler);
    return true;
}

void X11HotKeyRegistrar::readEvents()
{
    if (!m_connection)
        return;
    xcb_generic_event_t* pending = nullptr;
    // pending holds an event peeked at while checking a release, so it is handled in the next turn
    // instead of being lost.
    while (xcb_generic_event_t* event = pending ? pending : xcb_poll_for_event(m_connection)) {
        pending = nullptr;
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            // A key held down repeats as presses; only the first one counts.
            if (std::find(m_keysDown.begin(), m_keysDown.end(), press->detail) == m_keysDown.end()) {
                m_keysDown.push_back(press->detail);
                deliver(press->detail, press->state, Phase::pressed);
            }
        } else if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            // The server's auto-repeat sends a release and a press with the same time: not a release.
            xcb_generic_event_t* next = xcb_poll_for_queued_event(m_connection);
            const auto* nextPress = reinterpret_cast<xcb_key_press_event_t*>(next);
            if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && nextPress->detail == release->detail &&
                nextPress->time == release->time) {
                std::free(next);
            } else {
                pending = next;
                std::erase(m_keysDown, release->detail);
                deliver(release->detail, release->state, Phase::released);
            }
        } else if (type == XCB_MAPPING_NOTIFY) {
            // A keymap change can move keycodes and the Num Lock bit. Existing grabs keep the
            // keycodes they were made with.
            loadKeyboard();
        }
        std::free(event);
    }
    // A broken connection disables the notifier, so no further socket activations reach here.
    if (xcb_connection_has_error(m_connection))
        m_notifier->setEnabled(false);
}

void X11HotKeyRegistrar::deliver(std::uint8_t keycode, std::uint16_t state, Phase phase)
{
    // Example: Control+Shift with Caps Lock on arrives as 0x07 (Shift 0x01, Lock 0x02, Control
    // 0x04) and becomes 0x05, the mask the grab was registered with.
    const std::uint16_t modifiers = state & relevantModifiers;
    // The newest registration of a combination answers it.
    std::optional<QString> target;
    // The last match in iteration order wins.
    for (const auto& [serial, entry] : m_entries) {
        if (entry.grab.keycode == keycode && entry.grab.modifiers == modifiers)
            target = entry.name;
    }
    if (!target || !m_handler)
        return;
    EventHandler handler = m_handler; // the handler may register or unregister hot keys
    handler(*target, phase);
}

} // namespace quillsay::x11

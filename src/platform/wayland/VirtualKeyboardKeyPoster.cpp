#include "platform/wayland/VirtualKeyboardKeyPoster.h"

#include "virtual-keyboard-unstable-v1-client.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace quillsay::wayland {

namespace {

// A keyboard with exactly the four keys the chords need, at their usual evdev positions, and no
// includes: the compositor compiles it as it is, whatever its XKB data or the user's layout.
constexpr char kKeymap[] = R"(xkb_keymap {
    xkb_keycodes "quillsay" {
        minimum = 8;
        maximum = 255;
        <LCTL> = 37;
        <LFSH> = 50;
        <AB03> = 54;
        <AB04> = 55;
    };
    xkb_types "quillsay" {
        type "ONE_LEVEL" {
            modifiers = none;
            level_name[Level1] = "Any";
        };
        type "ALPHABETIC" {
            modifiers = Shift + Lock;
            map[Shift] = Level2;
            map[Lock] = Level2;
            level_name[Level1] = "Base";
            level_name[Level2] = "Caps";
        };
    };
    xkb_compatibility "quillsay" {
        interpret Shift_L { action = SetMods(modifiers = Shift); };
        interpret Control_L { action = SetMods(modifiers = Control); };
    };
    xkb_symbols "quillsay" {
        key <LCTL> { type = "ONE_LEVEL", [ Control_L ] };
        key <LFSH> { type = "ONE_LEVEL", [ Shift_L ] };
        key <AB03> { type = "ALPHABETIC", [ c, C ] };
        key <AB04> { type = "ALPHABETIC", [ v, V ] };
        modifier_map Control { <LCTL> };
        modifier_map Shift { <LFSH> };
    };
};
)";

// XKB key codes are evdev codes plus 8.
constexpr unsigned kXkbOffset = 8;

unsigned evdevCodeOf(KeyEventPoster::Key key)
{
    switch (key) {
    case KeyEventPoster::Key::shortcutModifier: return KEY_LEFTCTRL;
    case KeyEventPoster::Key::shift: return KEY_LEFTSHIFT;
    case KeyEventPoster::Key::v: return KEY_V;
    case KeyEventPoster::Key::c: return KEY_C;
    }
    return 0;
}

// The protocol's time stamps: milliseconds on one clock for the keyboard's whole life, the same
// clock the compositors use for their own input.
std::uint32_t nowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint32_t(std::uint64_t(now.tv_sec) * 1000u + std::uint64_t(now.tv_nsec) / 1000000u);
}

// A round trip that gives up at the deadline: a stuck compositor must not hang the paste.
bool roundtrip(wl_display* display, std::chrono::milliseconds timeout)
{
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    if (!callback)
        return false;
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!done && ok) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // What is still queued must go out before the answer can come back.
        while (wl_display_flush(display) < 0 && errno == EAGAIN) {
            pollfd out{wl_display_get_fd(display), POLLOUT, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&out, 1, int(left.count())) <= 0)
                break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd in{wl_display_get_fd(display), POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&in, 1, int(left.count())) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            ok = false;
    }
    wl_callback_destroy(callback);
    return ok && done && wl_display_get_error(display) == 0;
}

struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    bool bind = true; // false: only note what is offered
    bool seatOffered = false;
    bool managerOffered = false;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t)
{
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seatOffered) {
        globals->seatOffered = true;
        // The first seat: desktops with several seats are not something a dictation app meets.
        if (globals->bind)
            globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        globals->managerOffered = true;
        if (globals->bind && !globals->manager)
            globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

wl_display* connectTo(const QString& displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    return wl_display_connect(displayName.isEmpty() ? nullptr : name.constData());
}

} // namespace

QByteArray VirtualKeyboardKeyPoster::keymapText() { return QByteArray(kKeymap); }

bool VirtualKeyboardKeyPoster::isAvailable(const QString& displayName, std::chrono::milliseconds timeout)
{
    wl_display* display = connectTo(displayName);
    if (!display)
        return false;
    Globals globals;
    globals.bind = false;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    const bool answered = roundtrip(display, timeout);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && globals.seatOffered && globals.managerOffered;
}

VirtualKeyboardKeyPoster::VirtualKeyboardKeyPoster(const QString& displayName)
    : VirtualKeyboardKeyPoster(displayName, Options{})
{
}

VirtualKeyboardKeyPoster::VirtualKeyboardKeyPoster(const QString& displayName, Options options) : m_options(options)
{
    if (!connectAndCreate(displayName))
        teardown();
}

VirtualKeyboardKeyPoster::~VirtualKeyboardKeyPoster()
{
    std::lock_guard lock(m_mutex);
    if (m_keyboard && wl_display_get_error(m_display) == 0) {
        // A key left down on a keyboard that vanishes would stay down for the compositor.
        for (KeyEventPoster::Key key : {Key::v, Key::c, Key::shift, Key::shortcutModifier}) {
            if (m_down[int(key)])
                sendKey(evdevCodeOf(key), false);
        }
        roundtrip(m_display, m_options.releaseOnExitTimeout);
    }
    teardown();
}

bool VirtualKeyboardKeyPoster::connectAndCreate(const QString& displayName)
{
    m_display = connectTo(displayName);
    if (!m_display) {
        m_failure = QStringLiteral("no Wayland compositor to connect to");
        return false;
    }
    auto* globals = new Globals;
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &registryListener, globals);
    const bool answered = roundtrip(m_display, m_options.connectTimeout);
    m_seat = globals->seat;
    m_manager = globals->manager;
    // The listener must not write into a freed block if a global arrives later.
    wl_registry_destroy(m_registry);
    m_registry = nullptr;
    delete globals;
    if (!answered) {
        m_failure = QStringLiteral("the compositor did not answer");
        return false;
    }
    if (!m_seat || !m_manager) {
        m_failure = QStringLiteral("the compositor offers no virtual keyboards");
        return false;
    }
    m_xkb = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    m_keymap = m_xkb ? xkb_keymap_new_from_string(m_xkb, kKeymap, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                     : nullptr;
    m_state = m_keymap ? xkb_state_new(m_keymap) : nullptr;
    if (!m_state) {
        m_failure = QStringLiteral("the keymap could not be compiled");
        return false;
    }
    m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, m_seat);
    if (!m_keyboard || !uploadKeymap()) {
        m_failure = QStringLiteral("the keymap could not be handed to the compositor");
        return false;
    }
    // A compositor that refuses virtual keyboards says so with a protocol error here.
    if (!roundtrip(m_display, m_options.connectTimeout)) {
        m_failure = QStringLiteral("the compositor refused the virtual keyboard");
        return false;
    }
    return true;
}

bool VirtualKeyboardKeyPoster::uploadKeymap()
{
    // The compositor maps the file; the terminating NUL is part of the keymap by convention.
    const std::size_t size = sizeof(kKeymap);
    const int fd = memfd_create("quillsay-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, kKeymap + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += std::size_t(n);
    }
    // The compositor may map it shared: nobody may change it under its feet.
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(size));
    // The request carries its own duplicate of the descriptor.
    ::close(fd);
    return true;
}

void VirtualKeyboardKeyPoster::teardown()
{
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
    if (m_manager)
        zwp_virtual_keyboard_manager_v1_destroy(m_manager);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_display) {
        wl_display_flush(m_display);
        wl_display_disconnect(m_display);
    }
    if (m_state)
        xkb_state_unref(m_state);
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    if (m_xkb)
        xkb_context_unref(m_xkb);
    m_keyboard = nullptr;
    m_manager = nullptr;
    m_seat = nullptr;
    m_display = nullptr;
    m_state = nullptr;
    m_keymap = nullptr;
    m_xkb = nullptr;
}

bool VirtualKeyboardKeyPoster::sendKey(unsigned evdevCode, bool down)
{
    if (!m_keyboard || wl_display_get_error(m_display) != 0)
        return false;
    zwp_virtual_keyboard_v1_key(m_keyboard, nowMilliseconds(), evdevCode,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The compositor takes the modifiers from this request, not from the key events.
    xkb_state_update_key(m_state, evdevCode + kXkbOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, xkb_state_serialize_mods(m_state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE));
    return wl_display_flush(m_display) >= 0 || errno == EAGAIN;
}

bool VirtualKeyboardKeyPoster::releaseHeldModifiers()
{
    std::lock_guard lock(m_mutex);
    // Only this keyboard's own keys are known; see the class comment.
    bool released = false;
    for (KeyEventPoster::Key key : {Key::shift, Key::shortcutModifier}) {
        if (m_down[int(key)]) {
            m_down[int(key)] = false;
            released = sendKey(evdevCodeOf(key), false) || released;
        }
    }
    return released;
}

bool VirtualKeyboardKeyPoster::waitUntilKeysReleased(std::chrono::milliseconds)
{
    // The key state of other keyboards is not visible to a Wayland client.
    return true;
}

bool VirtualKeyboardKeyPoster::post(Key key, bool down)
{
    std::lock_guard lock(m_mutex);
    const unsigned code = evdevCodeOf(key);
    if (!code || !sendKey(code, down))
        return false;
    m_down[int(key)] = down;
    return true;
}

void VirtualKeyboardKeyPoster::flush()
{
    std::lock_guard lock(m_mutex);
    if (m_display && wl_display_get_error(m_display) == 0)
        roundtrip(m_display, m_options.flushTimeout);
}

} // namespace quillsay::wayland

#pragma once

#include "platform/KeyEventPoster.h"

#include <QString>

#include <chrono>
#include <mutex>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace quillsay::wayland {

// Key events through the virtual-keyboard protocol of wlroots-based compositors (Sway and others),
// on a Wayland connection of its own. The keyboard carries a small keymap of its own holding only
// Control, Shift, v and c, so the chord means the same whatever layout the user types with.
//
// Like every Wayland client, it cannot see which keys the user holds: releaseHeldModifiers()
// releases only what this keyboard pressed, and waitUntilKeysReleased() has nothing to wait on.
// Sway hands each keyboard's own modifier state to the client with that keyboard's keys
// (measured: a Shift held on another keyboard did not turn the chord into Control+Shift+V), so a
// modifier the user still holds does not spoil the chord there. While it types, the focused client
// is given this keyboard's keymap; the user's next key brings back the user's.
class VirtualKeyboardKeyPoster final : public KeyEventPoster {
public:
    struct Options {
        // The compositor's first answers: its globals, then its verdict on the new keyboard. A
        // running compositor answers within milliseconds; this only bounds one that hangs.
        std::chrono::milliseconds connectTimeout{2000};
        // flush(): the compositor taking every key posted so far.
        std::chrono::milliseconds flushTimeout{2000};
        // Releasing the keys left down when the poster goes; quitting must not wait long for it.
        std::chrono::milliseconds releaseOnExitTimeout{500};
    };

    // Connects to the compositor of WAYLAND_DISPLAY (or displayName when given).
    explicit VirtualKeyboardKeyPoster(const QString& displayName = {});
    VirtualKeyboardKeyPoster(const QString& displayName, Options options);
    ~VirtualKeyboardKeyPoster() override;

    VirtualKeyboardKeyPoster(const VirtualKeyboardKeyPoster&) = delete;
    VirtualKeyboardKeyPoster& operator=(const VirtualKeyboardKeyPoster&) = delete;

    // The compositor offers the virtual-keyboard manager and a seat. Answers within timeout even
    // when the compositor does not.
    static bool isAvailable(const QString& displayName = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // The keyboard exists and its keymap is uploaded.
    bool isReady() const { return m_keyboard != nullptr; }
    // Why the keyboard could not be made (empty when it was).
    QString failureReason() const { return m_failure; }

    bool releaseHeldModifiers() override;
    bool waitUntilKeysReleased(std::chrono::milliseconds timeout) override;
    bool post(Key key, bool down) override;
    void flush() override;

    // The keymap the keyboard uploads (XKB text format).
    static QByteArray keymapText();

private:
    bool connectAndCreate(const QString& displayName);
    bool uploadKeymap();
    bool sendKey(unsigned evdevCode, bool down);
    void teardown();

    Options m_options;
    mutable std::mutex m_mutex;
    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    zwp_virtual_keyboard_manager_v1* m_manager = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    xkb_context* m_xkb = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;
    bool m_down[4] = {};
    QString m_failure;

};

} // namespace quillsay::wayland

#include "platform/xkb/KeySyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>

namespace quillsay::xkb {
namespace {

// Indexed by Key, in its declaration order. Each stored key position maps to the PC key at the same
// place: delete is BackSpace, forward delete is Delete, help sits where Insert is.
constexpr std::array<std::uint32_t, keyCount> keysyms{
    XKB_KEY_a, XKB_KEY_b, XKB_KEY_c, XKB_KEY_d, XKB_KEY_e, XKB_KEY_f, XKB_KEY_g, XKB_KEY_h, XKB_KEY_i, XKB_KEY_j, XKB_KEY_k, XKB_KEY_l, XKB_KEY_m, XKB_KEY_n, XKB_KEY_o, XKB_KEY_p, XKB_KEY_q, XKB_KEY_r,
    XKB_KEY_s, XKB_KEY_t, XKB_KEY_u, XKB_KEY_v, XKB_KEY_w, XKB_KEY_x, XKB_KEY_y, XKB_KEY_z,
    XKB_KEY_0, XKB_KEY_1, XKB_KEY_2, XKB_KEY_3, XKB_KEY_4, XKB_KEY_5, XKB_KEY_6, XKB_KEY_7, XKB_KEY_8, XKB_KEY_9,
    XKB_KEY_period, XKB_KEY_apostrophe, XKB_KEY_bracketright, XKB_KEY_semicolon, XKB_KEY_slash, XKB_KEY_backslash, XKB_KEY_comma, XKB_KEY_equal, XKB_KEY_grave,
    XKB_KEY_bracketleft, XKB_KEY_minus,
    XKB_KEY_space, XKB_KEY_Tab, XKB_KEY_Return,
    XKB_KEY_Super_L, XKB_KEY_Super_R, XKB_KEY_Alt_L, XKB_KEY_Alt_R, XKB_KEY_Control_L, XKB_KEY_Control_R, XKB_KEY_Shift_L, XKB_KEY_Shift_R,
    0 /* fn never reaches the system */, XKB_KEY_Caps_Lock,
    XKB_KEY_Prior, XKB_KEY_Next, XKB_KEY_Home, XKB_KEY_End, XKB_KEY_Up, XKB_KEY_Right, XKB_KEY_Down, XKB_KEY_Left,
    XKB_KEY_F1, XKB_KEY_F2, XKB_KEY_F3, XKB_KEY_F4, XKB_KEY_F5, XKB_KEY_F6, XKB_KEY_F7, XKB_KEY_F8, XKB_KEY_F9, XKB_KEY_F10, XKB_KEY_F11, XKB_KEY_F12, XKB_KEY_F13, XKB_KEY_F14,
    XKB_KEY_F15, XKB_KEY_F16, XKB_KEY_F17, XKB_KEY_F18, XKB_KEY_F19, XKB_KEY_F20,
    XKB_KEY_KP_0, XKB_KEY_KP_1, XKB_KEY_KP_2, XKB_KEY_KP_3, XKB_KEY_KP_4, XKB_KEY_KP_5, XKB_KEY_KP_6, XKB_KEY_KP_7, XKB_KEY_KP_8, XKB_KEY_KP_9,
    XKB_KEY_Clear, XKB_KEY_KP_Decimal, XKB_KEY_KP_Divide, XKB_KEY_KP_Enter, XKB_KEY_KP_Equal, XKB_KEY_KP_Subtract, XKB_KEY_KP_Multiply, XKB_KEY_KP_Add,
    XKB_KEY_Escape, XKB_KEY_BackSpace, XKB_KEY_Delete, XKB_KEY_Insert, XKB_KEY_XF86AudioRaiseVolume, XKB_KEY_XF86AudioLowerVolume,
    XKB_KEY_XF86AudioMute,
};

} // namespace

std::uint32_t keysymFor(Key key) { return keysyms[static_cast<std::size_t>(key)]; }

std::optional<Key> keyForKeysym(std::uint32_t keysym)
{
    if (keysym == 0)
        return std::nullopt;
    // Upper-case letters come from a shifted level; they name the same key.
    if (keysym >= XKB_KEY_A && keysym <= XKB_KEY_Z)
        keysym += XKB_KEY_a - XKB_KEY_A;
    for (Key key : allKeys()) {
        if (keysymFor(key) == keysym)
            return key;
    }
    return std::nullopt;
}

} // namespace quillsay::xkb

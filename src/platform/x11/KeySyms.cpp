#include "platform/x11/KeySyms.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace quillsay::x11 {
namespace {

// Indexed by Key, in its declaration order. Mac key positions map to the PC key at the same
// place: delete is BackSpace, forward delete is Delete, help sits where Insert is.
constexpr std::array<std::uint32_t, keyCount> keysyms{
    XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m, XK_n, XK_o, XK_p, XK_q, XK_r,
    XK_s, XK_t, XK_u, XK_v, XK_w, XK_x, XK_y, XK_z,
    XK_0, XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9,
    XK_period, XK_apostrophe, XK_bracketright, XK_semicolon, XK_slash, XK_backslash, XK_comma, XK_equal, XK_grave,
    XK_bracketleft, XK_minus,
    XK_space, XK_Tab, XK_Return,
    XK_Super_L, XK_Super_R, XK_Alt_L, XK_Alt_R, XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R,
    0 /* fn never reaches the system */, XK_Caps_Lock,
    XK_Prior, XK_Next, XK_Home, XK_End, XK_Up, XK_Right, XK_Down, XK_Left,
    XK_F1, XK_F2, XK_F3, XK_F4, XK_F5, XK_F6, XK_F7, XK_F8, XK_F9, XK_F10, XK_F11, XK_F12, XK_F13, XK_F14,
    XK_F15, XK_F16, XK_F17, XK_F18, XK_F19, XK_F20,
    XK_KP_0, XK_KP_1, XK_KP_2, XK_KP_3, XK_KP_4, XK_KP_5, XK_KP_6, XK_KP_7, XK_KP_8, XK_KP_9,
    XK_Clear, XK_KP_Decimal, XK_KP_Divide, XK_KP_Enter, XK_KP_Equal, XK_KP_Subtract, XK_KP_Multiply, XK_KP_Add,
    XK_Escape, XK_BackSpace, XK_Delete, XK_Insert, XF86XK_AudioRaiseVolume, XF86XK_AudioLowerVolume,
    XF86XK_AudioMute,
};

} // namespace

std::uint32_t keysymFor(Key key) { return keysyms[static_cast<std::size_t>(key)]; }

std::optional<Key> keyForKeysym(std::uint32_t keysym)
{
    if (keysym == 0)
        return std::nullopt;
    // Upper-case letters come from a shifted level; they name the same key.
    if (keysym >= XK_A && keysym <= XK_Z)
        keysym += XK_a - XK_A;
    for (Key key : allKeys()) {
        if (keysymFor(key) == keysym)
            return key;
    }
    return std::nullopt;
}

} // namespace quillsay::x11

#include "platform/x11/X11KeyPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace quillsay::x11 {

X11KeyPoster::X11KeyPoster()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return;
    }
    m_display = display;
}

X11KeyPoster::~X11KeyPoster()
{
    if (m_display)
        XCloseDisplay(m_display);
}

unsigned X11KeyPoster::keycodeFor(unsigned long keysym)
{
    if (!m_display)
        return 0;
    XkbStateRec state{};
    XkbGetState(m_display, XkbUseCoreKbd, &state);
    XkbDescPtr keyboard = XkbGetMap(m_display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!keyboard)
        return XKeysymToKeycode(m_display, keysym);
    // The active group first; then any group (shortcuts on a non-Latin layout use the Latin keys).
    unsigned found = 0;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code) {
            const int groups = XkbKeyNumGroups(keyboard, code);
            for (int group = 0; group < groups && !found; ++group) {
                if (pass == 0 && group != state.group)
                    continue;
                const int levels = XkbKeyGroupWidth(keyboard, code, group);
                for (int level = 0; level < levels && level < 2; ++level) {
                    if (XkbKeySymEntry(keyboard, code, level, group) == keysym) {
                        found = unsigned(code);
                        break;
                    }
                }
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

bool X11KeyPoster::releaseHeldModifiers()
{
    std::lock_guard lock(m_mutex);
    if (!m_display)
        return false;
    // The layout may have changed since the last chord.
    m_letterV = m_letterC = 0;
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    XModifierKeymap* modifiers = XGetModifierMapping(m_display);
    bool released = false;
    if (modifiers) {
        for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
            const KeyCode code = modifiers->modifiermap[i];
            if (code && (keys[code / 8] & (1 << (code % 8)))) {
                XTestFakeKeyEvent(m_display, code, False, CurrentTime);
                released = true;
            }
        }
        XFreeModifiermap(modifiers);
    }
    if (released)
        XSync(m_display, False);
    return released;
}

bool X11KeyPoster::waitUntilKeysReleased(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_display)
                return true;
            char keys[32] = {};
            XQueryKeymap(m_display, keys);
            bool modifier[256] = {};
            if (XModifierKeymap* modifiers = XGetModifierMapping(m_display)) {
                for (int i = 0; i < 8 * modifiers->max_keypermod; ++i)
                    modifier[modifiers->modifiermap[i]] = true;
                XFreeModifiermap(modifiers);
            }
            bool held = false;
            for (int code = 8; code < 256 && !held; ++code)
                held = !modifier[code] && (keys[code / 8] & (1 << (code % 8)));
            if (!held)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool X11KeyPoster::post(Key key, bool down)
{
    std::lock_guard lock(m_mutex);
    if (!m_display)
        return false;
    unsigned code = 0;
    switch (key) {
    case Key::shortcutModifier: code = XKeysymToKeycode(m_display, XK_Control_L); break;
    case Key::shift: code = XKeysymToKeycode(m_display, XK_Shift_L); break;
    case Key::v:
        if (!m_letterV)
            m_letterV = keycodeFor(XK_v);
        code = m_letterV;
        break;
    case Key::c:
        if (!m_letterC)
            m_letterC = keycodeFor(XK_c);
        code = m_letterC;
        break;
    }
    if (!code)
        return false;
    return XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime) != 0;
}

void X11KeyPoster::flush()
{
    std::lock_guard lock(m_mutex);
    if (m_display)
        XSync(m_display, False);
}

} // namespace quillsay::x11

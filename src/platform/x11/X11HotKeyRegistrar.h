#pragma once

#include "hotkey/HotKeyRegistrar.h"

#include <QObject>

#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;
struct xcb_connection_t;

namespace quillsay::x11 {

// Global hot keys as passive key grabs on the root window, on a connection of their own. Each
// combination is grabbed with and without Caps Lock and Num Lock, so it works whatever their
// state. Option is Alt (Mod1) and Command is Super (Mod4). Events are read on the main thread.
class X11HotKeyRegistrar final : public QObject, public HotKeyRegistrar {
    Q_OBJECT

public:
    // Connects to the display in DISPLAY; isConnected() tells whether that worked.
    explicit X11HotKeyRegistrar(QObject* parent = nullptr);
    ~X11HotKeyRegistrar() override;

    bool isConnected() const { return m_connection != nullptr; }
    // Whether the server reports a held key as one press and one release (no repeat pairs).
    bool hasDetectableAutoRepeat() const { return m_detectableAutoRepeat; }

    Registration registerGlobalShortcut(const QString& name, Key key, ModifierFlags modifiers) override;
    void unregisterGlobalShortcut(const QString& name) override;
    bool installEventHandler(EventHandler handler) override;

private:
    struct Grab {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
        bool operator<(const Grab& other) const
        {
            return keycode != other.keycode ? keycode < other.keycode : modifiers < other.modifiers;
        }
    };
    struct Entry {
        Grab grab;
        QString name;
    };

    void loadKeyboard();
    void askForDetectableAutoRepeat();
    std::uint8_t keycodeFor(std::uint32_t keysym) const;
    std::vector<std::uint16_t> lockVariants() const;
    void readEvents();
    void deliver(std::uint8_t keycode, std::uint16_t state, Phase phase);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    EventHandler m_handler;

    std::uint8_t m_minKeycode = 0;
    std::uint8_t m_keysymsPerKeycode = 0;
    std::vector<std::uint32_t> m_keysyms;
    std::uint16_t m_numLockMask = 0;

    // A combination is grabbed once however many registrations share it, and released with the last.
    std::map<Grab, int> m_grabCounts;
    // In the order of registration: the newest of a combination answers it.
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_lastSerial = 0;
    std::vector<std::uint8_t> m_keysDown;
    bool m_detectableAutoRepeat = false;
};

} // namespace quillsay::x11

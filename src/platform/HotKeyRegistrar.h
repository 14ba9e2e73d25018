#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace quillsay {

// System-wide hot keys: a key code and modifiers (the registry's bit layout: cmd 0x100,
// shift 0x200, option 0x800, control 0x1000) registered under an id; pressed and released events
// come back on the main thread through the one installed handler.
class HotKeyRegistrar {
public:
    struct HotKeyID {
        std::uint32_t signature = 0;
        std::uint32_t id = 0;
    };

    static constexpr std::uint32_t pressedKind = 5;
    static constexpr std::uint32_t releasedKind = 6;

    struct Event {
        std::uint32_t kind = 0;
        HotKeyID hotKeyID;
    };

    // What the handler answers for an event.
    static constexpr int handled = 0;
    static constexpr int notHandled = -9874;

    // The handler may be called with no event (answers notHandled).
    using EventHandler = std::function<int(const Event* event)>;

    enum class Failure {
        none,
        takenByAnotherApplication, // another program already holds the combination
        keyNotAvailable,           // the key does not exist on this keyboard or display
        unavailable,               // no display, or the system refused for another reason
    };

    struct Registration {
        std::optional<std::uint64_t> reference; // present only on success
        Failure failure = Failure::none;
        QString message;
        // Where the desktop chooses the key (a shortcuts portal), the key it bound in its own
        // words ("Ctrl+Alt+D"); empty where the registered combination is the key.
        QString boundTrigger;
    };

    // Told when the desktop binds another key to a registered hot key (the user changed it in
    // the desktop's settings), with the new key in the desktop's words.
    using TriggerChangedHandler = std::function<void(HotKeyID id, const QString& boundTrigger)>;

    virtual ~HotKeyRegistrar() = default;
    virtual Registration registerHotKey(std::uint32_t keyCode, std::uint32_t carbonModifiers, HotKeyID id) = 0;
    virtual void unregisterHotKey(std::uint64_t reference) = 0;
    // Installs the handler for every registered hot key; false when events cannot be delivered.
    virtual bool installEventHandler(EventHandler handler) = 0;
    // Only registrars whose desktop chooses the key ever call it.
    virtual void installTriggerChangedHandler(TriggerChangedHandler handler) { (void)handler; }
};

} // namespace quillsay

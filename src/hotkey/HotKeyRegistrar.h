#pragma once

#include "hotkey/KeyCombo.h"

#include <QString>

#include <functional>

namespace quillsay {

// System-wide shortcuts: a key combination registered under a name; presses and releases come
// back on the main thread, by name, through the one installed handler.
class HotKeyRegistrar {
public:
    enum class Phase { pressed, released };

    enum class Failure {
        none,
        takenByAnotherApplication, // another program already holds the combination
        keyNotAvailable,           // the key does not exist on this keyboard or display
        unavailable,               // no display, or the system refused for another reason
    };

    struct Registration {
        Failure failure = Failure::none;
        QString message;
        // Where the desktop chooses the key (a shortcuts portal), the key it bound in its own
        // words ("Ctrl+Alt+D"); empty where the registered combination is the key.
        QString boundTrigger;

        bool succeeded() const { return failure == Failure::none; }
    };

    // Answers whether a hot key acted on the event.
    using EventHandler = std::function<bool(const QString& name, Phase phase)>;
    // Told when the desktop binds another key to a registered shortcut (the user changed it in
    // the desktop's settings), with the new key in the desktop's words.
    using TriggerChangedHandler = std::function<void(const QString& name, const QString& boundTrigger)>;

    virtual ~HotKeyRegistrar() = default;
    // The newest registration of a combination receives its events.
    virtual Registration registerGlobalShortcut(const QString& name, Key key, ModifierFlags modifiers) = 0;
    virtual void unregisterGlobalShortcut(const QString& name) = 0;
    // Installs the handler for every registered shortcut; false when events cannot be delivered.
    virtual bool installEventHandler(EventHandler handler) = 0;
    // Only registrars whose desktop chooses the key ever call it.
    virtual void installTriggerChangedHandler(TriggerChangedHandler handler) { (void)handler; }
};

} // namespace quillsay

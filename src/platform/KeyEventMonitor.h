#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quillsay {

// A global key-down monitor: sees keys pressed in other applications without taking them.
// Key codes are the macOS virtual key codes of the hot key module (Escape is 53).
class KeyEventMonitor {
public:
    using Token = int;
    using Handler = std::function<void(std::uint16_t keyCode)>;

    virtual ~KeyEventMonitor() = default;
    // The handler runs on the main thread. No token when monitoring is unavailable.
    virtual std::optional<Token> addGlobalKeyDownMonitor(Handler handler) = 0;
    virtual void removeMonitor(Token token) = 0;
};

} // namespace quillsay

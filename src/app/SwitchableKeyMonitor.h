#pragma once

#include "platform/KeyEventMonitor.h"

#include <map>

namespace quillsay {

// The app's key monitor when the backend is known only after the start (the desktop's portal
// answers later): monitors are added to the backend of the moment and removed from the one that
// took them, so a switch never strands one.
class SwitchableKeyMonitor final : public KeyEventMonitor {
public:
    explicit SwitchableKeyMonitor(KeyEventMonitor* backend = nullptr) : m_backend(backend) {}

    // From now on new monitors go to backend (may be null: none can be added).
    void setBackend(KeyEventMonitor* backend) { m_backend = backend; }
    KeyEventMonitor* backend() const { return m_backend; }

    std::optional<Token> addGlobalKeyDownMonitor(Handler handler) override;
    void removeMonitor(Token token) override;

private:
    struct Added {
        KeyEventMonitor* backend;
        Token token;
    };
    KeyEventMonitor* m_backend;
    std::map<Token, Added> m_added;
    Token m_lastToken = 0;
};

} // namespace quillsay

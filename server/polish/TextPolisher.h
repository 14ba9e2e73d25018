#pragma once

// Polishing by a language model: the formatter's text of a dictation, its mode and the field's
// text around the cursor go to an OpenAI-compatible chat-completions server (llama.cpp's server,
// Ollama, vLLM, a hosted provider), which answers with the text cleaned up. The dictation is never
// lost and never late for it: whatever goes wrong within the deadline (no connection, an error, no
// answer in time, an answer that is no chat completion, or one that is not plausibly the same
// text), the formatter's text is used as it was.

#include "polish/PolishRequest.h"
#include "speech/BoundedRequest.h"
#include "speech/ServerEndpoint.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillsay::server {

class EngineConnections;

// The chat endpoint a --polish-url stands for: an API base gets "/chat/completions" added, any
// other path is used as given (see serverEndpoint). Throws std::invalid_argument for a URL that
// cannot be used.
ServerEndpoint polishEndpoint(const std::string& url);

struct PolishSettings {
    std::string url;                  // the API base (".../v1") or the chat endpoint itself
    std::optional<std::string> model; // nothing: the first the server lists, or none where it lists none
    std::optional<std::string> key;   // sent as "Authorization: Bearer ..."
    std::chrono::milliseconds deadline{3000};
    std::size_t idleConnections = 4;
};

class TextPolisher {
public:
    explicit TextPolisher(PolishSettings settings);
    ~TextPolisher();
    TextPolisher(const TextPolisher&) = delete;
    TextPolisher& operator=(const TextPolisher&) = delete;

    // Asks the server for its models when none was given, so that the choice shows at start.
    void preload();

    // The text as the chat server rewrote it, or input.text as it was when polishing failed; back
    // by the polishing deadline, or by `notAfter` when that comes first. The text's white space at
    // either end (the formatter's choice for the cursor's place) is kept as the formatter left it.
    std::string polish(const PolishInput& input, RequestDeadline notAfter = RequestDeadline::max());

private:
    // The rewritten core of the text; throws std::runtime_error saying why there is none.
    std::string rewrite(const PolishInput& input, RequestDeadline deadline);
    // The model field: the one given, else learnt from the server once (nothing: it lists none).
    std::optional<std::string> model(RequestDeadline deadline);

    PolishSettings m_settings;
    ServerEndpoint m_endpoint;
    std::unique_ptr<EngineConnections> m_connections;
    // Timed: a dictation waits for another's question about the models only until its own deadline.
    std::timed_mutex m_modelMutex;
    bool m_modelKnown = false;
    std::optional<std::string> m_model;
};

} // namespace quillsay::server

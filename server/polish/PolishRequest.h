#pragma once

// What the service asks a chat-completions server (`POST .../chat/completions`, OpenAI's wire)
// when it polishes a dictation, and how it reads the answer. The instructions, one set shared by
// every mode and a sentence of each mode's own, are all here, in words. Pure functions.

#include "text/TalkMode.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

struct PolishInput {
    TalkMode mode = TalkMode::Standard;
    std::string text;                    // the formatter's text, as the app would get it
    std::optional<std::string> fullText; // the field's text with the cursor marker, as uploaded
};

// The system message: the rules every mode shares, then the mode's own.
std::string polishInstructions(TalkMode mode);

// The user message: the end of the field's text before the cursor and the start of the text after
// it (when the upload gave them; only so that the dictation fits in), then the dictated text.
std::string polishMessage(const PolishInput& input);

// The JSON body: the model (left out when the server lists none), the two messages, temperature 0
// (the likeliest words, the same every time), no streaming, and a cap on the answer's tokens a
// little over what the dictated text needs, so that a model that starts to chat is cut short.
std::string chatRequestBody(const std::optional<std::string>& model, const PolishInput& input);

// `choices[0].message.content` of a chat completion; nothing when the body is not one.
std::optional<std::string> chatAnswerText(std::string_view body);

} // namespace quillsay::server

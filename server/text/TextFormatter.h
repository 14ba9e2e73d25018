#pragma once

#include "text/TalkMode.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsay::server {

// Marks the caret inside the "fullText" part the app sends.
inline constexpr std::string_view kCursorMarker = "[_CURSOR_]";

struct FormattingRequest {
    TalkMode mode = TalkMode::Standard;
    std::string recognised;              // the recogniser's words, lower case, space separated
    std::optional<std::string> fullText; // the text field's content with the cursor marker
    // `recognised` is an engine's written text (capitals and punctuation in), not spoken words.
    bool written = false;
    // How some spoken words are written (word, written form): names from the user's dictionary.
    std::vector<std::pair<std::string, std::string>> spellings{};
};

struct FormattedText {
    std::string text;
    std::size_t wordCount = 0; // spoken words that became text; commands are not counted
    bool operator==(const FormattedText&) const = default;
};

// The text around the caret: everything before the marker, everything after it. Without a marker
// the whole field counts as before the caret.
struct CursorContext {
    std::string before;
    std::string after;
};
CursorContext cursorContext(const std::optional<std::string>& fullText);

// Formats recognised words by mode. The rules are deterministic and listed in server/README.md.
FormattedText formatTranscript(const FormattingRequest& request);

} // namespace quillsay::server

#pragma once

#include <QString>

#include <optional>

namespace quillsay {

// What the focused field holds, read through the accessibility interface.
struct TextContext {
    bool hasTextFocus = false;
    std::optional<QString> text;         // may carry the cursor marker
    std::optional<QString> selectedText;
    bool supportsRichText = false;

    bool operator==(const TextContext&) const = default;
};

inline const QString cursorMarker = QStringLiteral("[_CURSOR_]");

} // namespace quillsay

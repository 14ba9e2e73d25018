#pragma once

#include <QString>

namespace quillsay {

// The text as it may be pasted. A terminal runs what it is given: a line break there would press
// Return in the shell (the e-mail mode starts with one), and escape sequences would drive the
// terminal itself, so into a terminal every line break and tab becomes a space and every other
// control character and escape sequence is dropped. Elsewhere line breaks (normalised to "\n")
// and tabs stay and the other control characters are dropped.
QString textForPaste(const QString& text, bool intoTerminal);

} // namespace quillsay

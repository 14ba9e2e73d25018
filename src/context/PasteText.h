#pragma once

#include <QString>

namespace quillsay {

// The text as it may be pasted: safeText's (no escape sequence, no control character but "\n" and
// tab). A terminal runs what it is given: a line break there would press Return in the shell (the
// e-mail mode starts with one) and a tab would ask it to complete, so into a terminal every line
// break and tab becomes a space.
QString textForPaste(const QString& text, bool intoTerminal);

} // namespace quillsay

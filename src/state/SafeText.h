#pragma once

#include <QString>

namespace quillsay {

// The service's text as the app keeps it: what is stored in the history, shown in the panel,
// copied and pasted. The text comes from an engine the app does not control, and a terminal or a
// field that receives it must not be driven by it, so every escape sequence is removed whole (CSI
// up to its final byte; OSC, DCS, SOS, PM and APC strings up to BEL or the string terminator; the
// two-character escapes; each in its 7-bit form and as the C1 code points U+0080-U+009F; one that
// the text ends in the middle of runs to the end), line breaks of every kind become "\n", tabs stay
// and every other control character is dropped.
QString safeText(const QString& text);

} // namespace quillsay

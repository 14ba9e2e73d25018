#pragma once

#include <QString>

namespace quillsay {

struct RunningApplication;

// Terminal emulators paste with Control+Shift+V (Control+V reaches the program running inside).
// The one list of their window classes lives in TerminalWindows.cpp.
bool isTerminalWindow(const RunningApplication& application);

} // namespace quillsay

// Telling the user why something they asked for did not happen.

#include "state/AppState.h"

#include <cstdio>

namespace quillsay {

void AppState::showFailureNotice(const QString& message)
{
    std::printf("%s\n", qUtf8Printable(message));
    std::fflush(stdout);
}

} // namespace quillsay

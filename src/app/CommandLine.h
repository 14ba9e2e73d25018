#pragma once

#include "platform/desktop/InstanceChannel.h"

#include <QStringList>

#include <optional>

namespace quillsay {

// What `quillsay` was asked to do: start (or find the running instance), open a URL
// (`quillsay URL`, as the desktop entry's "Exec=quillsay %u" runs it) or toggle a recording
// (`quillsay --toggle`).
struct CommandLine {
    std::optional<desktop::InstanceRequest> request;
    bool showHelp = false;
    QString error;
};

// Arguments without the program name. An argument holding ":" is the URL; other arguments that
// are not ours (the toolkit's own, such as "-platform offscreen") are left alone.
CommandLine parseCommandLine(const QStringList& arguments);

inline constexpr const char* commandLineUsage =
    "usage: quillsay [URL | --toggle]\n"
    "  (no argument)  start Quillsay, or do nothing if it is already running\n"
    "  URL            hand a quillsay:// URL to the running Quillsay (starting it when needed)\n"
    "  --toggle       start or stop a recording in the running Quillsay\n";

} // namespace quillsay

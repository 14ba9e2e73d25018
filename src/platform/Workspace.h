#pragma once

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace quillsay {

// An application with a window on the desktop.
struct RunningApplication {
    QString localizedName;     // the window class, e.g. "Gedit"
    QString bundleIdentifier;  // the window's instance name, e.g. "gedit"
    std::int64_t processIdentifier = 0;
    std::uint64_t windowId = 0; // the window that was active
    QString windowClass;        // both class names, "instance/Class"

    bool operator==(const RunningApplication&) const = default;
};

// The desktop's applications and the opening of URLs.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Brings the application's window to the front and gives it the keyboard.
    virtual bool activate(const RunningApplication& application) = 0;
    virtual bool openURL(const QUrl& url) = 0;
};

} // namespace quillsay

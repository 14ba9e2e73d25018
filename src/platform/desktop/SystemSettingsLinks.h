#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace quillsay::desktop {

// The desktop settings that grant one of Quillsay's permissions.
enum class SettingsPane { microphone, accessibility };

// What opening a pane does: start a settings program, or open a web page when the desktop has no
// settings program Quillsay knows.
struct SettingsTarget {
    QString program; // empty: open url instead
    QStringList arguments;
    QString url;
    bool operator==(const SettingsTarget&) const = default;
};

// The one place that decides where each pane leads. currentDesktop is $XDG_CURRENT_DESKTOP (a
// colon-separated list); isInstalled says whether a program is on the PATH.
SettingsTarget systemSettingsTarget(SettingsPane pane, const QString& currentDesktop,
                                    const std::function<bool(const QString& program)>& isInstalled,
                                    const QString& installHelpURL);

// Decides for this session and opens the result. False when nothing could be started.
bool openSystemSettings(SettingsPane pane);

} // namespace quillsay::desktop

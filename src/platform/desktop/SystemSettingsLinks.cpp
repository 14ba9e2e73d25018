/*
 * Picks which program and arguments open the microphone or accessibility settings on the current
 * desktop, falling back to a help page, then launches that choice. systemSettingsTarget gets the
 * desktop list and the installed-program check as arguments. openSystemSettings supplies the
 * session's XDG_CURRENT_DESKTOP, a PATH lookup and the help URL, then starts the chosen program
 * detached or hands the URL to xdg-open.
 */
#include "platform/desktop/SystemSettingsLinks.h"

#include "service/Environment.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace quillsay::desktop {
namespace {

// Compares name with each entry of the colon-separated list, ignoring case: "ubuntu:GNOME" matches
// "GNOME", and an empty list matches nothing.
bool desktopIs(const QString& currentDesktop, const char* name)
{
    const QStringList desktops = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& desktop : desktops) {
        if (desktop.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

SettingsTarget systemSettingsTarget(SettingsPane pane, const QString& currentDesktop,
                                    const std::function<bool(const QString& program)>& isInstalled,
                                    const QString& installHelpURL)
{
    const bool microphone = pane == SettingsPane::microphone;
    const QString gnomeSettings = QStringLiteral("gnome-control-center");
    // GNOME and Unity both use gnome-control-center; when it is not installed, the checks below
    // still run.
    if ((desktopIs(currentDesktop, "GNOME") || desktopIs(currentDesktop, "Unity")) && isInstalled(gnomeSettings))
        return {gnomeSettings, {microphone ? QStringLiteral("sound") : QStringLiteral("universal-access")}, {}};

    if (desktopIs(currentDesktop, "KDE")) {
        const QString module = microphone ? QStringLiteral("kcm_pulseaudio") : QStringLiteral("kcm_access");
        // These are tried in this order and the first found wins. On KDE without any of them, the
        // microphone pane still falls to pavucontrol and accessibility to the help page.
        for (const char* program : {"systemsettings", "systemsettings5", "kcmshell6", "kcmshell5"}) {
            if (isInstalled(QLatin1String(program)))
                return {QLatin1String(program), {module}, {}};
        }
    }

    // Any desktop: the sound server's own mixer, on its input devices tab.
    if (microphone && isInstalled(QStringLiteral("pavucontrol")))
        return {QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")}, {}};

    // No known program: program stays empty, which openSystemSettings takes as the signal to open
    // url.
    return {{}, {}, installHelpURL};
}

bool openSystemSettings(SettingsPane pane)
{
    const SettingsTarget target = systemSettingsTarget(
        pane, qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
        [](const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); },
        QString::fromStdString(webBaseURL()) + QStringLiteral("/install-help"));
    // An empty program means the target is the help URL, so xdg-open is started with it.
    const bool started = target.program.isEmpty()
                             ? QProcess::startDetached(QStringLiteral("xdg-open"), {target.url})
                             : QProcess::startDetached(target.program, target.arguments);
    // The message names the exact command that was tried, for example "systemsettings kcm_access".
    if (!started)
        std::printf("❌ Could not open the settings: %s %s\n",
                    qUtf8Printable(target.program.isEmpty() ? QStringLiteral("xdg-open") : target.program),
                    qUtf8Printable(target.program.isEmpty() ? target.url : target.arguments.join(QLatin1Char(' '))));
    return started;
}

} // namespace quillsay::desktop

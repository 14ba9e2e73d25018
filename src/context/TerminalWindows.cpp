/*
 * Decides whether a running application is a terminal emulator by comparing its window class,
 * bundle identifier and localized name, all lower-cased, against one fixed list of names; only
 * exact matches count.
 */
#include "context/TerminalWindows.h"

#include "platform/Workspace.h"

#include <QStringList>

namespace quillsay {
namespace {

// Window class or instance names (compared in lower case) of terminal emulators.
const QStringList terminalClasses = {
    QStringLiteral("xterm"),          QStringLiteral("uxterm"),        QStringLiteral("gnome-terminal"),
    QStringLiteral("gnome-terminal-server"), QStringLiteral("konsole"), QStringLiteral("xfce4-terminal"),
    QStringLiteral("mate-terminal"),  QStringLiteral("lxterminal"),    QStringLiteral("qterminal"),
    QStringLiteral("terminator"),     QStringLiteral("tilix"),         QStringLiteral("alacritty"),
    QStringLiteral("kitty"),          QStringLiteral("urxvt"),         QStringLiteral("rxvt"),
    QStringLiteral("st-256color"),    QStringLiteral("wezterm"),       QStringLiteral("org.wezfurlong.wezterm"),
    QStringLiteral("foot"),           QStringLiteral("terminology"),   QStringLiteral("guake"),
    QStringLiteral("tilda"),          QStringLiteral("yakuake"),       QStringLiteral("sakura"),
    QStringLiteral("kgx"),            QStringLiteral("org.gnome.console"), QStringLiteral("org.gnome.terminal"),
    QStringLiteral("deepin-terminal"), QStringLiteral("cool-retro-term"), QStringLiteral("eterm"),
};

} // namespace

bool isTerminalWindow(const RunningApplication& application)
{
    // The window class may join several names with '/'; each piece is tried on its own, so
    // "XTerm/xterm" matches through either piece once lower-cased, while an empty class yields one
    // empty piece that matches nothing.
    for (const QString& name : application.windowClass.split(QLatin1Char('/'))) {
        if (terminalClasses.contains(name.toLower()))
            return true;
    }
    // Reached only when no class piece matched; the identifier and name are compared whole, so a
    // name like "Konsole 2" does not match "konsole".
    return terminalClasses.contains(application.bundleIdentifier.toLower()) ||
           terminalClasses.contains(application.localizedName.toLower());
}

} // namespace quillsay

/*
 * Checks two desktop helpers. systemSettingsTarget turns a settings pane, a desktop name and an
 * installed-program test into either a program with arguments or the fallback help address.
 * sandboxForbidsMicrophone reads a sandbox description file. The first test answers the
 * installed-program question with a lambda over each row's set, and the second rewrites one
 * temporary file per row and probes it.
 */
#include "platform/desktop/DesktopPermissionProbe.h"
#include "platform/desktop/SystemSettingsLinks.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

// Passed in as the fallback and expected back as a target's third member when no settings program
// fits; rows that do fit leave that member empty.
const QString help = QStringLiteral("https://web.example/install-help");

TEST(SystemSettingsLinks, EachDesktopLeadsToItsOwnSettingsElseTheHelpPage)
{
    struct Case {
        QString desktop;
        QStringList installed;
        SettingsPane pane;
        SettingsTarget target;
    };
    // The rows fix the choice rules: a colon-joined name containing GNOME still matches, and so
    // does a lower-case kde. The desktop decides before what is installed, so XFCE with both
    // programs picks pavucontrol. A missing program or a pane the desktop has no entry for falls
    // back to help.
    const std::vector<Case> cases = {
        {"GNOME", {"gnome-control-center"}, SettingsPane::microphone, {"gnome-control-center", {"sound"}, {}}},
        {"ubuntu:GNOME", {"gnome-control-center", "pavucontrol"}, SettingsPane::accessibility,
         {"gnome-control-center", {"universal-access"}, {}}},
        {"GNOME", {}, SettingsPane::accessibility, {{}, {}, help}},
        {"KDE", {"systemsettings5"}, SettingsPane::microphone, {"systemsettings5", {"kcm_pulseaudio"}, {}}},
        {"KDE", {"systemsettings", "kcmshell5"}, SettingsPane::accessibility, {"systemsettings", {"kcm_access"}, {}}},
        {"XFCE", {"pavucontrol", "gnome-control-center"}, SettingsPane::microphone, {"pavucontrol", {"--tab=4"}, {}}},
        {"XFCE", {"pavucontrol"}, SettingsPane::accessibility, {{}, {}, help}},
        {"", {}, SettingsPane::microphone, {{}, {}, help}},
        {"kde", {"kcmshell6"}, SettingsPane::microphone, {"kcmshell6", {"kcm_pulseaudio"}, {}}},
    };
    for (const Case& c : cases) {
        const QSet<QString> installed(c.installed.begin(), c.installed.end());
        const SettingsTarget target = systemSettingsTarget(
            c.pane, c.desktop, [&](const QString& program) { return installed.contains(program); }, help);
        // Several rows share a desktop name, so the message adds the installed list to tell them
        // apart.
        EXPECT_EQ(target, c.target) << qPrintable(c.desktop) << " " << qPrintable(c.installed.join(','));
    }
}

TEST(SandboxMicrophone, FlatpakWithoutTheSoundSocketIsForbidden)
{
    QTemporaryDir folder;
    const QString info = folder.filePath(QStringLiteral("flatpak-info"));
    // The file does not exist yet, and an absent description must count as not sandboxed.
    EXPECT_FALSE(sandboxForbidsMicrophone(info)) << "no sandbox description: not sandboxed";

    // Only pulseaudio under the [Context] sockets permits the microphone. The same socket under
    // [Application], no sockets line, or an empty file all forbid, so an empty file is treated
    // differently from a missing one.
    const std::vector<std::pair<QByteArray, bool>> cases = {
        {"[Application]\nname=org.example.Quillsay\n[Context]\nshared=network;ipc;\nsockets=x11;pulseaudio;\n", false},
        {"[Context]\nsockets=x11;wayland;\n", true},
        {"[Context]\nshared=network;\n", true},
        {"[Application]\nsockets=pulseaudio;\n[Context]\nsockets=x11;\n", true},
        {"", true},
    };
    for (const auto& [content, forbidden] : cases) {
        QFile file(info);
        // Truncate keeps a shorter row from inheriting the tail of the previous row's bytes.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_EQ(sandboxForbidsMicrophone(info), forbidden) << content.constData();
    }
}

} // namespace
} // namespace quillsay::desktop

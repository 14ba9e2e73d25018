/*
 * Tests for the desktop folder functions, run with environment variables set only for each test's
 * scope. Each folder must follow its XDG base variable when that variable is an absolute path, and
 * fall back under HOME otherwise. tightenPrivateFolders must narrow folders that already exist to
 * owner-only and create none.
 */
#include "platform/desktop/Paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"

namespace quillsay::desktop {
namespace {

TEST(Paths, FollowTheXdgVariablesAndIgnoreRelativeOnes)
{
    ScopedEnvironment home("HOME", QByteArray("/home/someone"));
    ScopedEnvironment config("XDG_CONFIG_HOME", QByteArray("/xdg/config"));
    // A relative XDG_DATA_HOME is treated as unset, so the data folder falls back to
    // HOME/.local/share.
    ScopedEnvironment data("XDG_DATA_HOME", QByteArray("relative/data"));
    ScopedEnvironment state("XDG_STATE_HOME", QByteArray("/xdg/state"));
    // Unsetting the variable entirely exercises the HOME/.cache fallback.
    ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(configFolder(), QStringLiteral("/xdg/config/quillsay"));
    EXPECT_EQ(dataFolder(), QStringLiteral("/home/someone/.local/share/quillsay"));
    EXPECT_EQ(logFolder(), QStringLiteral("/xdg/state/quillsay/logs"));
    EXPECT_EQ(cacheFolder(), QStringLiteral("/home/someone/.cache/quillsay"));
}

TEST(Paths, ExistingFoldersAreMadeOwnerOnlyAtStart)
{
    QTemporaryDir root;
    ScopedEnvironment config("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
    ScopedEnvironment data("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
    ScopedEnvironment state("XDG_STATE_HOME", root.filePath(QStringLiteral("state")).toUtf8());
    ScopedEnvironment cache("XDG_CACHE_HOME", root.filePath(QStringLiteral("cache")).toUtf8());
    const auto wide = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                      | QFile::ReadOther | QFile::ExeOther;
    // Only the config and log folders are created. The log folder lies under state, so state
    // exists too, while the data folder is never made.
    for (const QString& folder : {configFolder(), logFolder()}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::setPermissions(folder, wide));
    }
    ASSERT_TRUE(QFile::setPermissions(stateFolder(), wide));

    // Runs after every folder was widened to 0755, so each of the three existing folders must end
    // at 0700.
    tightenPrivateFolders();
    EXPECT_EQ(fileMode(configFolder()), 0700);
    EXPECT_EQ(fileMode(stateFolder()), 0700);
    EXPECT_EQ(fileMode(logFolder()), 0700);
    EXPECT_FALSE(QFileInfo::exists(dataFolder())) << "only existing folders are touched";
}

} // namespace
} // namespace quillsay::desktop

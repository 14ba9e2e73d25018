/*
 * Checks an autostart login item that writes a desktop entry for one executable at a given path,
 * reads its status back from that file and deletes it. It also checks the function that turns an
 * executable path into a desktop entry Exec value. Register and unregister return an empty string
 * on success and an error message otherwise. Status is decided from the file's contents alone, so
 * hand-written files are tested directly.
 */
#include "platform/desktop/AutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

// Returns an empty string when the file cannot be opened, so a missing entry reads as empty text.
QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A fatal assertion here returns only from this helper, so the calling test keeps running after a
// failed open. QFile's WriteOnly mode truncates, so each write replaces the earlier content.
void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

class AutostartLoginItemTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    // The config/autostart folders do not exist yet, so registering must create them.
    QString entry = home.filePath(QStringLiteral("config/autostart/quillsay.desktop"));
    AutostartLoginItem item{entry, QStringLiteral("/usr/bin/quillsay")};
};

TEST_F(AutostartLoginItemTest, RegisterWritesAnEntryForTheExecutableAndUnregisterRemovesIt)
{
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(item.registerItem(), QString());
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    const QString text = readAll(entry);
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=/usr/bin/quillsay\n"));
    EXPECT_TRUE(text.contains("\nType=Application\n"));
    EXPECT_FALSE(text.contains("Hidden"));
    // Listing hidden files too catches a leftover dot-file from writing the entry.
    EXPECT_EQ(QDir(QFileInfo(entry).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"quillsay.desktop"})
        << "no temporary file is left behind";

    EXPECT_EQ(item.unregisterItem(), QString());
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(item.unregisterItem(), QString()) << "nothing to remove is not a failure";
}

TEST_F(AutostartLoginItemTest, StatusOfHandEditedEntries)
{
    struct Case {
        QByteArray content;
        LoginItem::Status status;
    };
    // Spaces around '=' are accepted, and Hidden counts only as the exact lower-case true in the
    // [Desktop Entry] group. Exec must equal the executable path exactly, with no arguments, and
    // must also sit in that group.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/quillsay\n", LoginItem::Status::enabled},
        {"[Desktop Entry]\nExec = /usr/bin/quillsay\n", LoginItem::Status::enabled},
        {"[Desktop Entry]\nExec=/usr/bin/quillsay\nHidden=true\n", LoginItem::Status::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/quillsay\nHidden = true\n", LoginItem::Status::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/quillsay\nHidden=false\n", LoginItem::Status::enabled},
        {"[Desktop Entry]\nExec=/usr/bin/quillsay\nHidden=True\n", LoginItem::Status::enabled}, // booleans are lower case
        {"[Desktop Entry]\nExec=/usr/bin/quillsay\n[Desktop Action off]\nHidden=true\n", LoginItem::Status::enabled},
        // Entries that start another program, or nothing, are not this executable's registration.
        {"[Desktop Entry]\nExec=/home/ada/src/quillsay/build/src/app/quillsay\n", LoginItem::Status::notRegistered},
        {"[Desktop Entry]\nExec=quillsay\n", LoginItem::Status::notRegistered},
        {"[Desktop Entry]\nExec=/usr/bin/quillsay --toggle\n", LoginItem::Status::notRegistered},
        {"[Desktop Entry]\n[Desktop Action x]\nExec=/usr/bin/quillsay\n", LoginItem::Status::notRegistered},
        {"", LoginItem::Status::notRegistered},
        {"\xff\xfe garbage", LoginItem::Status::notRegistered},
    };
    // Each case overwrites the same file and reads the status through the same item.
    for (const Case& c : cases) {
        write(entry, c.content);
        EXPECT_EQ(item.status(), c.status) << c.content.constData();
    }
}

TEST_F(AutostartLoginItemTest, RegisteringReplacesAHiddenEntry)
{
    write(entry, "[Desktop Entry]\nExec=/old/place/quillsay\nHidden=true\n");
    ASSERT_EQ(item.status(), LoginItem::Status::notRegistered);
    // The rewritten entry points at the new executable, and the enabled status shows it no longer
    // hides itself.
    EXPECT_EQ(item.registerItem(), QString());
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_TRUE(readAll(entry).contains("\nExec=/usr/bin/quillsay\n"));
}

TEST_F(AutostartLoginItemTest, AnAutostartFolderThatCannotBeMadeIsReported)
{
    // A file where the folder should be stops even root.
    write(home.filePath(QStringLiteral("config/autostart")), "not a folder");
    const QString error = item.registerItem();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(error.contains(home.filePath(QStringLiteral("config/autostart")))) << qPrintable(error);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);

    // An item with no executable path refuses to register.
    AutostartLoginItem unknownExecutable(entry, QString());
    EXPECT_FALSE(unknownExecutable.registerItem().isEmpty());
}

TEST(DesktopEntryExec, QuotesAndEscapesByTheDesktopEntryRules)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {"/usr/bin/quillsay", "/usr/bin/quillsay"},
        {"/opt/my apps/quillsay", "\"/opt/my apps/quillsay\""},
        {"/home/a$b/quillsay", "\"/home/a\\\\$b/quillsay\""},
        {"/home/a\"b/quillsay", "\"/home/a\\\\\"b/quillsay\""},
        {"/home/back\\slash/quillsay", "\"/home/back\\\\\\\\slash/quillsay\""},
        {"/home/100%/quillsay", "/home/100%%/quillsay"},
    };
    for (const auto& [program, exec] : cases)
        EXPECT_EQ(desktopEntryExec(program), exec) << qPrintable(program);
}

} // namespace
} // namespace quillsay::desktop

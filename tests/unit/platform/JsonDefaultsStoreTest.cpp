/*
 * Tests the JSON settings store across reloads. Typed values keep their types, damaged files are
 * copied aside and the store starts empty, members it cannot type are written back unchanged, and
 * files and folders it creates or loads are owner-only. A store that cannot read its file runs
 * from memory and leaves whatever stands at that path alone. A child process killed in the middle
 * of writing must leave a document that loads without being set aside. Most tests write through
 * one store inside a scope and then read through a new store on the same path, so the checks see
 * what actually reached the disk.
 */
#include "platform/desktop/JsonDefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <unistd.h>

#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedUmask.h"

namespace quillsay::desktop {
namespace {

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("settings.json")); }
    // An ASSERT inside a void helper returns only from the helper, not from the test that called
    // it.
    void writeFile(const QByteArray& bytes) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QTemporaryDir dir;
};

TEST_F(JsonDefaultsStoreTest, ValueTypesSurviveReloading)
{
    {
        JsonDefaultsStore store(path());
        // Strings that look like a boolean or a number stay strings, so boolean() and integer()
        // must refuse them after the reload.
        store.setString(QStringLiteral("text"), QStringLiteral("false"));
        store.setString(QStringLiteral("number text"), QStringLiteral("12"));
        store.setString(QStringLiteral("unicode"), QStringLiteral("naïve 🎙"));
        store.setBoolean(QStringLiteral("flag"), false);
        // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold, so it survives
        // only if integers are not stored as doubles.
        store.setInteger(QStringLiteral("big"), 9007199254740993LL);
        store.setInteger(QStringLiteral("negative"), -5);
        // 3.0 is a whole number but set as a real, so it must not read back as an integer.
        store.setReal(QStringLiteral("whole real"), 3.0);
        store.setReal(QStringLiteral("real"), 0.1);
        // Eleven bytes, including a zero byte and 0xff, which are not valid UTF-8, so they must
        // come back as bytes and must not be readable as a string.
        store.setData(QStringLiteral("data"), QByteArray("\0\xff{\"id\":1}", 11));
        store.setData(QStringLiteral("empty data"), QByteArray());
    }
    JsonDefaultsStore reloaded(path());
    EXPECT_EQ(reloaded.string(QStringLiteral("text")), QStringLiteral("false"));
    EXPECT_FALSE(reloaded.boolean(QStringLiteral("text")));
    EXPECT_EQ(reloaded.string(QStringLiteral("number text")), QStringLiteral("12"));
    EXPECT_FALSE(reloaded.integer(QStringLiteral("number text")));
    EXPECT_EQ(reloaded.string(QStringLiteral("unicode")), QStringLiteral("naïve 🎙"));
    EXPECT_EQ(reloaded.boolean(QStringLiteral("flag")), false);
    EXPECT_EQ(reloaded.integer(QStringLiteral("big")), 9007199254740993LL);
    EXPECT_EQ(reloaded.integer(QStringLiteral("negative")), -5);
    EXPECT_EQ(reloaded.real(QStringLiteral("whole real")), 3.0);
    EXPECT_FALSE(reloaded.integer(QStringLiteral("whole real"))) << "a real stays a real";
    EXPECT_EQ(reloaded.real(QStringLiteral("real")), 0.1);
    EXPECT_EQ(reloaded.data(QStringLiteral("data")), QByteArray("\0\xff{\"id\":1}", 11));
    EXPECT_EQ(reloaded.data(QStringLiteral("empty data")), QByteArray());
    EXPECT_FALSE(reloaded.string(QStringLiteral("data")));
}

TEST_F(JsonDefaultsStoreTest, RemovalIsPersisted)
{
    {
        JsonDefaultsStore store(path());
        store.setInteger(QStringLiteral("a"), 1);
        store.setInteger(QStringLiteral("b"), 2);
        // The removal has to reach the file, not only memory.
        store.remove(QStringLiteral("a"));
    }
    JsonDefaultsStore reloaded(path());
    EXPECT_FALSE(reloaded.contains(QStringLiteral("a")));
    EXPECT_EQ(reloaded.integer(QStringLiteral("b")), 2);
}

TEST_F(JsonDefaultsStoreTest, DamagedFilesStartFromDefaultsAndAreKeptAside)
{
    // Each sample is either not JSON at all or JSON whose top level is not an object, and each
    // must be set aside.
    const QByteArray damaged[] = {
        QByteArrayLiteral("{\"settings.playSoundEffects\": fal"),  // truncated
        QByteArrayLiteral("[1, 2, 3]"),                            // wrong shape
        QByteArrayLiteral("\"just text\""),
        QByteArray("\x00\x01\x02garbage", 10),
    };
    for (const QByteArray& bytes : damaged) {
        writeFile(bytes);
        JsonDefaultsStore store(path());
        EXPECT_FALSE(store.contains(QStringLiteral("settings.playSoundEffects")));
        // setAsidePath is empty unless the loaded file was copied aside, and the copy must hold
        // the damaged bytes unchanged.
        ASSERT_FALSE(store.setAsidePath().isEmpty()) << bytes.constData();
        QFile aside(store.setAsidePath());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bytes);
        // The store still works and writes a fresh document.
        store.setBoolean(QStringLiteral("settings.playSoundEffects"), false);
        EXPECT_EQ(JsonDefaultsStore(path()).boolean(QStringLiteral("settings.playSoundEffects")), false);
        // Deleting the file clears the way for the next sample.
        QFile::remove(path());
    }
}

// Members this version cannot type were written by another version of Quillsay or by hand: they
// are not values to read, but every rewrite keeps them exactly as they were.
TEST_F(JsonDefaultsStoreTest, MembersOfUnknownShapeSurviveEveryRewriteByteForByte)
{
    // Each raw value is something the store has no type for: objects, lists, null, an object with
    // a data member, integers beyond the signed 64-bit range, and a key with non-ASCII text.
    const std::pair<const char*, const char*> unknown[] = {
        {"nested", R"({"x": 1, "deeper": {"list": [1, "two", null]}})"},
        {"list", R"([1, 2.50, "a\"b", {"c": []}])"},
        {"nothing", "null"},
        {"bad data", R"({"data": "***"})"},
        {"huge", "18446744073709551615"},
        {"beyond 64 bits", "123456789012345678901234567890"},
        {"unicode \u00e9", R"(["\u00e9", "é"])"},
    };
    QByteArray document = R"({"good": 1)";
    for (const auto& [key, raw] : unknown)
        document += QByteArray(",\n  \"") + key + "\":   " + raw;
    document += "}\n";
    writeFile(document);
    {
        JsonDefaultsStore store(path());
        EXPECT_EQ(store.integer(QStringLiteral("good")), 1);
        for (const auto& [key, raw] : unknown)
            EXPECT_FALSE(store.contains(QString::fromUtf8(key))) << key;
        store.setInteger(QStringLiteral("good"), 2);
        store.setString(QStringLiteral("added"), QStringLiteral("x"));
        // An unknown member can still be removed, and then it is dropped from the file.
        store.remove(QStringLiteral("list"));
    }
    JsonDefaultsStore reloaded(path());
    // A second store writes once more, so the unknown members must survive two rewrites.
    reloaded.setBoolean(QStringLiteral("again"), true);
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray written = file.readAll();
    for (const auto& [key, raw] : unknown) {
        const QByteArray member = QByteArray("\"") + key + "\": " + raw;
        if (QByteArray(key) == "list")
            EXPECT_FALSE(written.contains(member)) << "a removed member is gone";
        else
            EXPECT_TRUE(written.contains(member)) << key << " in\n" << written.constData();
    }
    EXPECT_EQ(reloaded.integer(QStringLiteral("good")), 2);
    EXPECT_EQ(reloaded.string(QStringLiteral("added")), QStringLiteral("x"));

    // Setting a typed value under an unknown key replaces it.
    reloaded.setInteger(QStringLiteral("huge"), 7);
    EXPECT_EQ(JsonDefaultsStore(path()).integer(QStringLiteral("huge")), 7);
}

TEST_F(JsonDefaultsStoreTest, NonFiniteRealsAreRefusedAndThePreviousValueStays)
{
    JsonDefaultsStore store(path());
    ASSERT_TRUE(store.setReal(QStringLiteral("real"), 1.5));
    // NaN and both infinities have no JSON number form; setReal returns false and the file keeps
    // 1.5.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_FALSE(store.setReal(QStringLiteral("real"), bad));
    EXPECT_EQ(JsonDefaultsStore(path()).real(QStringLiteral("real")), 1.5);
}

TEST_F(JsonDefaultsStoreTest, FileFolderAndDamagedCopiesAreOwnerOnly)
{
    // Under umask 022 new files would default to 0644 and new folders to 0755, so 0600 and 0700
    // show that the store sets the modes itself.
    ScopedUmask umask022(022);
    const QString nested = dir.filePath(QStringLiteral("config/quillsay/settings.json"));
    {
        JsonDefaultsStore store(nested);
        store.setString(QStringLiteral("history.items"), QStringLiteral("private"));
    }
    EXPECT_EQ(fileMode(nested), 0600);
    EXPECT_EQ(fileMode(dir.filePath(QStringLiteral("config/quillsay"))), 0700);
    EXPECT_EQ(fileMode(dir.filePath(QStringLiteral("config"))), 0700) << "folders made for it are born private";

    // A file left readable by an earlier version is tightened when it is loaded.
    ASSERT_TRUE(QFile::setPermissions(nested, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    JsonDefaultsStore(nested).string(QStringLiteral("history.items"));
    EXPECT_EQ(fileMode(nested), 0600);

    writeFile("{damaged");
    // The damaged file is made readable by others, and the copy set aside must not keep that bit.
    ASSERT_TRUE(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    JsonDefaultsStore damaged(path());
    ASSERT_FALSE(damaged.setAsidePath().isEmpty());
    EXPECT_EQ(fileMode(damaged.setAsidePath()), 0600);
}

TEST_F(JsonDefaultsStoreTest, UnreadableFileRunsOnDefaultsAndIsNeverOverwritten)
{
    // A folder where the file should be cannot be read as a file, even by root.
    ASSERT_TRUE(QDir().mkpath(path()));
    JsonDefaultsStore store(path());
    EXPECT_TRUE(store.isReadOnly());
    EXPECT_FALSE(store.contains(QStringLiteral("a")));
    // The value lives only in memory; the check below confirms the folder was not replaced.
    store.setInteger(QStringLiteral("a"), 1);
    EXPECT_EQ(store.integer(QStringLiteral("a")), 1) << "the run goes on with the value in memory";
    EXPECT_TRUE(QFileInfo(path()).isDir()) << "what stands there is left alone";
}

TEST_F(JsonDefaultsStoreTest, FileWithoutReadPermissionIsNeverOverwritten)
{
    // Root reads files whatever their read bits say, so this case cannot be set up as root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    writeFile(R"({"settings.selectedMode": "email"})");
    // The owner can write the file but not read it, so the store must treat it as read-only rather
    // than replace it with a document that holds only the new value.
    ASSERT_TRUE(QFile::setPermissions(path(), QFile::WriteOwner));
    JsonDefaultsStore store(path());
    EXPECT_TRUE(store.isReadOnly());
    store.setString(QStringLiteral("settings.selectedMode"), QStringLiteral("note"));
    // Read permission comes back only so the test can confirm the original value survived.
    ASSERT_TRUE(QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_EQ(JsonDefaultsStore(path()).string(QStringLiteral("settings.selectedMode")), QStringLiteral("email"));
}

TEST(JsonDefaultsSuites, SuiteNamesNeverBecomePaths)
{
    // The default suite goes to settings.json in the app's folder under XDG_CONFIG_HOME, and a
    // named suite becomes its own .json file beside it.
    ScopedEnvironment config("XDG_CONFIG_HOME", QByteArray("/tmp/quillsay-config-test"));
    EXPECT_EQ(JsonDefaultsStore::suitePath(), QStringLiteral("/tmp/quillsay-config-test/quillsay/settings.json"));
    EXPECT_EQ(JsonDefaultsStore::suitePath(QStringLiteral("analytics")), QStringLiteral("/tmp/quillsay-config-test/quillsay/analytics.json"));
    // A name with parent-folder steps must still give a file inside that folder, with no .. left
    // in the path.
    const QString escaped = JsonDefaultsStore::suitePath(QStringLiteral("../../etc/passwd"));
    EXPECT_TRUE(escaped.startsWith(QStringLiteral("/tmp/quillsay-config-test/quillsay/"))) << qPrintable(escaped);
    EXPECT_FALSE(escaped.contains(QStringLiteral(".."))) << qPrintable(escaped);
}

// A writer killed at random moments leaves either the previous or the new document, never a
// damaged one.
TEST_F(JsonDefaultsStoreTest, KilledWriterNeverLeavesADamagedFile)
{
    for (int round = 0; round < 6; ++round) {
        QProcess writer;
        // The child gets a mode name and the file path; the test relies on it printing a line
        // after its first completed write.
        writer.start(QStringLiteral(QUILLSAY_TEST_CHILD), {QStringLiteral("defaults-write-loop"), path()});
        ASSERT_TRUE(writer.waitForStarted());
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "the writer reports its first completed write";
        // The delay grows by 7 ms per round, from 5 ms to 40 ms, so the kills land at different
        // points in a write.
        QThread::msleep(static_cast<unsigned long>(5 + round * 7));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        writer.waitForFinished();

        JsonDefaultsStore store(path());
        // An empty set-aside path means the file parsed; the counter and the 20000-character
        // payload must both be present, as in a complete document.
        EXPECT_TRUE(store.setAsidePath().isEmpty()) << "round " << round;
        const auto counter = store.integer(QStringLiteral("counter"));
        ASSERT_TRUE(counter) << "round " << round;
        EXPECT_EQ(store.string(QStringLiteral("payload")).value_or(QString()).size(), 20000);
    }
}

} // namespace
} // namespace quillsay::desktop

#include "platform/desktop/JsonDefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace quillsay::desktop {
namespace {

class JsonDefaultsStoreTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("settings.json")); }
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
        store.setString(QStringLiteral("text"), QStringLiteral("false"));
        store.setString(QStringLiteral("number text"), QStringLiteral("12"));
        store.setString(QStringLiteral("unicode"), QStringLiteral("naïve 🎙"));
        store.setBoolean(QStringLiteral("flag"), false);
        store.setInteger(QStringLiteral("big"), 9007199254740993LL);
        store.setInteger(QStringLiteral("negative"), -5);
        store.setReal(QStringLiteral("whole real"), 3.0);
        store.setReal(QStringLiteral("real"), 0.1);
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
        store.remove(QStringLiteral("a"));
    }
    JsonDefaultsStore reloaded(path());
    EXPECT_FALSE(reloaded.contains(QStringLiteral("a")));
    EXPECT_EQ(reloaded.integer(QStringLiteral("b")), 2);
}

TEST_F(JsonDefaultsStoreTest, DamagedFilesStartFromDefaultsAndAreKeptAside)
{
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
        ASSERT_FALSE(store.setAsidePath().isEmpty()) << bytes.constData();
        QFile aside(store.setAsidePath());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bytes);
        // The store still works and writes a fresh document.
        store.setBoolean(QStringLiteral("settings.playSoundEffects"), false);
        EXPECT_EQ(JsonDefaultsStore(path()).boolean(QStringLiteral("settings.playSoundEffects")), false);
        QFile::remove(path());
    }
}

TEST_F(JsonDefaultsStoreTest, MembersOfUnknownShapeAreSkippedOthersKept)
{
    writeFile(R"({"good": 1, "nested": {"x": 1}, "list": [1], "nothing": null, "bad data": {"data": "***"}, "huge": 18446744073709551615})");
    JsonDefaultsStore store(path());
    EXPECT_EQ(store.integer(QStringLiteral("good")), 1);
    for (const char* key : {"nested", "list", "nothing", "bad data", "huge"})
        EXPECT_FALSE(store.contains(QString::fromLatin1(key))) << key;
    EXPECT_TRUE(store.setAsidePath().isEmpty());
}

TEST_F(JsonDefaultsStoreTest, UnreadableFileStartsFromDefaults)
{
    // A folder where the file should be cannot be read as a file, even by root.
    ASSERT_TRUE(QDir().mkpath(path()));
    JsonDefaultsStore store(path());
    EXPECT_FALSE(store.contains(QStringLiteral("a")));
    store.setInteger(QStringLiteral("a"), 1);  // cannot be saved, but must not crash
    EXPECT_EQ(store.integer(QStringLiteral("a")), 1);
}

TEST(JsonDefaultsSuites, SuiteNamesNeverBecomePaths)
{
    qputenv("XDG_CONFIG_HOME", "/tmp/quillsay-config-test");
    EXPECT_EQ(JsonDefaultsStore::suitePath(), QStringLiteral("/tmp/quillsay-config-test/quillsay/settings.json"));
    EXPECT_EQ(JsonDefaultsStore::suitePath(QStringLiteral("analytics")), QStringLiteral("/tmp/quillsay-config-test/quillsay/analytics.json"));
    const QString escaped = JsonDefaultsStore::suitePath(QStringLiteral("../../etc/passwd"));
    EXPECT_TRUE(escaped.startsWith(QStringLiteral("/tmp/quillsay-config-test/quillsay/"))) << qPrintable(escaped);
    EXPECT_FALSE(escaped.contains(QStringLiteral(".."))) << qPrintable(escaped);
    qunsetenv("XDG_CONFIG_HOME");
}

// A writer killed at random moments leaves either the previous or the new document, never a
// damaged one.
TEST_F(JsonDefaultsStoreTest, KilledWriterNeverLeavesADamagedFile)
{
    for (int round = 0; round < 6; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(QUILLSAY_TEST_CHILD), {QStringLiteral("defaults-write-loop"), path()});
        ASSERT_TRUE(writer.waitForStarted());
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "the writer reports its first completed write";
        QThread::msleep(static_cast<unsigned long>(5 + round * 7));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        writer.waitForFinished();

        JsonDefaultsStore store(path());
        EXPECT_TRUE(store.setAsidePath().isEmpty()) << "round " << round;
        const auto counter = store.integer(QStringLiteral("counter"));
        ASSERT_TRUE(counter) << "round " << round;
        EXPECT_EQ(store.string(QStringLiteral("payload")).value_or(QString()).size(), 20000);
    }
}

} // namespace
} // namespace quillsay::desktop

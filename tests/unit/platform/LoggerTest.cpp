/*
 * Unit tests for Logger. Each test builds a Logger over a folder inside a fresh temporary
 * directory and a fixed day, then logs lines. It calls flush, or destroys the logger, so that
 * queued lines reach the file, and reads the file back to check its name, line format, appending,
 * thread ordering and owner-only permissions. Timestamps change from run to run, so the checks
 * match them with regular expressions instead of fixed text. The static markerForLevel and
 * fileNameForDay are checked directly, with no file involved.
 */
#include "platform/Logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/FileMode.h"
#include "support/ScopedUmask.h"

#include <thread>
#include <vector>

namespace quillsay {
namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing log shows up as
// empty text in a failed expectation.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LoggerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Three nested levels that do not exist yet inside the temporary directory, so a test that
    // finds the file shows that Logger made the whole chain of folders.
    QString folder() const { return dir.filePath(QStringLiteral("state/quillsay/logs")); }
};

TEST_F(LoggerTest, FileIsNamedAfterTheDayOfCreationInAFolderItMakes)
{
    Logger logger(folder(), QDate(2025, 3, 14));
    EXPECT_EQ(logger.logFilePath(), folder() + QStringLiteral("/quillsay_2025-03-14.log"));
    EXPECT_FALSE(QFile::exists(logger.logFilePath())) << "the file appears with its first line";
    logger.log(QStringLiteral("Getting current text context"), QStringLiteral("INFO"));
    // Needed before reading, since a logged line may still be queued and not yet in the file.
    logger.flush();
    const QByteArray text = readAll(logger.logFilePath());
    // Anchored at both ends, so the file must hold exactly one line: a bracketed timestamp to the
    // millisecond, the level in brackets, the message and a single line feed.
    static const QRegularExpression line(
        QStringLiteral(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] Getting current text context\n$)"));
    EXPECT_TRUE(line.match(QString::fromUtf8(text)).hasMatch()) << text.constData();
}

TEST_F(LoggerTest, MessagesAreWrittenAsTheyAreWithOneLineFeedAppended)
{
    Logger logger(folder(), QDate(2025, 3, 14));
    // An empty message, bare line feeds, an embedded line feed, non-ASCII text and an unusual
    // level: none is escaped, trimmed or rejected.
    logger.log(QString(), QStringLiteral("INFO"));
    logger.log(QStringLiteral("\n\n"), QStringLiteral("INFO"));
    logger.log(QStringLiteral("two\nlines"), QStringLiteral("ERROR"));
    logger.log(QStringLiteral("naïve ✍"), QStringLiteral("CUSTOM"));
    logger.flush();
    static const QRegularExpression stamps(QStringLiteral(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])"));
    // Replacing every timestamp with [T] lets the whole file be compared as exact text. For
    // example, the second entry becomes "[T] [INFO] " followed by the two logged line feeds and
    // the appended one.
    const QString text = QString::fromUtf8(readAll(logger.logFilePath())).replace(stamps, QStringLiteral("[T]"));
    EXPECT_EQ(text, QStringLiteral("[T] [INFO] \n"
                                   "[T] [INFO] \n\n\n"
                                   "[T] [ERROR] two\nlines\n"
                                   "[T] [CUSTOM] naïve ✍\n"));
}

TEST_F(LoggerTest, AppendsToTheDaysExistingFile)
{
    {
        Logger first(folder(), QDate(2025, 3, 14));
        // With no level given the line is written as INFO, as the check on the last line below
        // shows.
        first.log(QStringLiteral("one"));
    }  // destruction writes what was still queued
    Logger second(folder(), QDate(2025, 3, 14));
    second.log(QStringLiteral("two"));
    second.flush();
    // Two line feeds mean the first logger's line survived, and the second line was appended after
    // it instead of replacing the file.
    EXPECT_EQ(readAll(second.logFilePath()).count('\n'), 2);
    EXPECT_TRUE(readAll(second.logFilePath()).endsWith("] [INFO] two\n"));
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleaveAndKeepEachThreadsOrder)
{
    Logger logger(folder(), QDate(2025, 3, 14));
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The logger is shared by reference and outlives the writers, because every thread is
        // joined before flush.
        writers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i)
                logger.log(QStringLiteral("thread %1 line %2").arg(t).arg(i));
        });
    }
    for (auto& w : writers)
        w.join();
    logger.flush();

    const QStringList lines = QString::fromUtf8(readAll(logger.logFilePath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    // next[t] is the line number expected next from thread t. A line out of order within its
    // thread, or a merged fragment, fails either this count or the pattern. Lines from different
    // threads may mix in any order.
    std::vector<int> next(threads, 0);
    static const QRegularExpression pattern(QStringLiteral(R"(^\[[^\]]+\] \[INFO\] thread (\d) line (\d+)$)"));
    for (const QString& line : lines) {
        const auto match = pattern.match(line);
        ASSERT_TRUE(match.hasMatch()) << qPrintable(line);
        const int t = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), next[t]++);
    }
}

TEST(LoggerMarkers, EachLevelHasItsMarker)
{
    EXPECT_EQ(Logger::markerForLevel(QStringLiteral("INFO")), QStringLiteral("📝"));
    EXPECT_EQ(Logger::markerForLevel(QStringLiteral("SUCCESS")), QStringLiteral("✅"));
    // The warning marker carries a variation selector after the sign, so it is compared as two
    // code points.
    EXPECT_EQ(Logger::markerForLevel(QStringLiteral("WARNING")), QString::fromUtf8("\u26A0\uFE0F"));
    EXPECT_EQ(Logger::markerForLevel(QStringLiteral("ERROR")), QStringLiteral("❌"));
    // Level names match regardless of case.
    EXPECT_EQ(Logger::markerForLevel(QStringLiteral("info")), QStringLiteral("📝"));
}

// The log receives field text and screen context: nobody else on the machine may read it.
TEST_F(LoggerTest, FolderAndFileAreOwnerOnlyAndOldWideOnesAreTightened)
{
    // With a umask of 022 the process defaults would give 0755 folders and 0644 files, so 0700 and
    // 0600 must come from Logger setting them.
    ScopedUmask umask022(022);
    {
        Logger logger(folder(), QDate(2025, 3, 14));
        logger.log(QStringLiteral("field text"));
        logger.flush();
        EXPECT_EQ(fileMode(folder()), 0700);
        EXPECT_EQ(fileMode(logger.logFilePath()), 0600);
    }
    const QString path = QDir(folder()).filePath(Logger::fileNameForDay(QDate(2025, 3, 14)));
    // Widens the day's file and the folder by hand, then checks that a new Logger for the same day
    // narrows both back even before it logs anything.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    ASSERT_TRUE(QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                    | QFile::ExeOther));
    Logger again(folder(), QDate(2025, 3, 14));
    EXPECT_EQ(fileMode(folder()), 0700);
    EXPECT_EQ(fileMode(path), 0600);
}

TEST(LoggerWithoutFolder, OnlyPrints)
{
    // An empty folder gives no file path. The test only checks that log and flush still run with
    // nothing to write to.
    Logger logger(QString(), QDate(2025, 3, 14));
    EXPECT_TRUE(logger.logFilePath().isEmpty());
    logger.log(QStringLiteral("printed only"));
    logger.flush();
}

} // namespace
} // namespace quillsay

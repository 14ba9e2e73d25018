/*
 * Builds the process-wide logger from a folder stored beforehand, prints each line to standard
 * output with a level marker, and hands the file copy to a SerialQueue, so appends happen off the
 * calling thread in call order. setSharedFolder must run before the first shared() call: the
 * folder is read only once, when the static logger is built, and later changes leave it alone.
 */
#include "platform/Logger.h"

#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <mutex>

namespace quillsay {
namespace {

std::mutex g_sharedFolderMutex;
QString g_sharedFolder;

} // namespace

void Logger::setSharedFolder(const QString& folder)
{
    std::lock_guard lock(g_sharedFolderMutex);
    g_sharedFolder = folder;
}

Logger& Logger::shared()
{
    static Logger logger([] {
        std::lock_guard lock(g_sharedFolderMutex);
        return g_sharedFolder;
    }(), QDate::currentDate());
    return logger;
}

Logger::Logger(const QString& folder, const QDate& day)
{
    // With no folder, m_writer stays null, so log() only prints and flush() returns at once.
    if (folder.isEmpty())
        return;
    m_logFilePath = QDir(folder).filePath(fileNameForDay(day));
    ensurePrivateFolder(folder);
    // A file left by an earlier version with wider permissions is tightened before anything is added.
    makeFileOwnerOnly(m_logFilePath);
    m_writer = std::make_unique<SerialQueue>();
    std::printf("📝 Log file location: %s\n", qUtf8Printable(m_logFilePath));
    std::fflush(stdout);
}

QString Logger::fileNameForDay(const QDate& day)
{
    // The yyyy-MM-dd pattern zero-pads month and day, so the files sort by day.
    return QStringLiteral("quillsay_") + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

QString Logger::markerForLevel(const QString& level)
{
    if (level == QLatin1String("SUCCESS"))
        return QStringLiteral("✅");
    if (level == QLatin1String("WARNING"))
        return QStringLiteral("⚠️");
    if (level == QLatin1String("ERROR"))
        return QStringLiteral("❌");
    // Any other level, INFO included, gets the note marker.
    return QStringLiteral("📝");
}

void Logger::log(const QString& message, const QString& level)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString line = QLatin1Char('[') + stamp + QStringLiteral("] [") + level + QStringLiteral("] ") + message;

    const QByteArray console = (markerForLevel(level) + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(console.constData(), 1, static_cast<std::size_t>(console.size()), stdout);
    std::fflush(stdout);

    // m_writer is declared after m_logFilePath, so it is destroyed first, and its destructor runs
    // the pending appends while the path still exists.
    if (m_writer)
        m_writer->async([this, bytes = (line + QLatin1Char('\n')).toUtf8()] { appendToFile(bytes); });
}

void Logger::print(const QString& line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void Logger::flush()
{
    if (m_writer)
        m_writer->waitUntilIdle();
}

void Logger::appendToFile(const QByteArray& bytes) const
{
    // Each line opens and closes the file, so no handle stays open between lines. Errors lose the
    // line; the console copy has already been printed. A new file is created owner-only.
    QFile file(m_logFilePath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append, QFile::ReadOwner | QFile::WriteOwner))
        file.write(bytes);
}

} // namespace quillsay

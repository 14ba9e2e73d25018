/*
 * Hands out unique recording paths inside one cleaned folder and deletes only files that match its
 * own naming. newRecordingPath creates the folder when needed and builds each name from a UTC
 * millisecond stamp plus a serial kept per object. owns checks the folder, prefix and suffix, so
 * discard never touches other files; pruneOlderThan deletes matching files by modification time
 * and spares the keep set.
 */
#include "state/RecordingFiles.h"

#include "platform/PrivateFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillsay {
namespace {

const QString namePrefix = QStringLiteral("quillsay-recording-");

} // namespace

// The folder is cleaned once here so that owns can compare it with cleaned absolute paths.
RecordingFiles::RecordingFiles(QString folder) : m_folder(QDir::cleanPath(std::move(folder))) {}

QString RecordingFiles::newRecordingPath()
{
    if (m_folder.isEmpty() || !ensurePrivateFolder(m_folder))
        return {};
    // The time keeps names apart across runs, the serial within one second of one run.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QDir dir(m_folder);
    for (;;) {
        // The serial is raised on every try, so a taken name is skipped rather than retried: if
        // "…-3" exists, the next try is "…-4".
        const QString name = namePrefix + stamp + QLatin1Char('-') + QString::number(++m_serial) + QLatin1String(fileSuffix);
        if (!QFileInfo::exists(dir.filePath(name)))
            return dir.filePath(name);
    }
}

bool RecordingFiles::owns(const QString& path) const
{
    const QFileInfo info(path);
    return !m_folder.isEmpty() && QDir::cleanPath(info.absolutePath()) == m_folder
           && info.fileName().startsWith(namePrefix) && info.fileName().endsWith(QLatin1String(fileSuffix));
}

void RecordingFiles::discard(const QString& path) const
{
    if (owns(path))
        QFile::remove(path);
}

void RecordingFiles::pruneOlderThan(std::chrono::hours age, const QSet<QString>& keep) const
{
    if (m_folder.isEmpty())
        return;
    // addSecs takes seconds, so the hours are converted first: 48 hours put the limit 172800
    // seconds before now.
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-std::chrono::duration_cast<std::chrono::seconds>(age).count());
    const QFileInfoList files =
        QDir(m_folder).entryInfoList({namePrefix + QLatin1Char('*') + QLatin1String(fileSuffix)}, QDir::Files);
    for (const QFileInfo& file : files) {
        // keep is looked up by cleaned absolute path, so its entries must be in that form to spare
        // a file.
        if (file.lastModified().toUTC() < limit && !keep.contains(QDir::cleanPath(file.absoluteFilePath())))
            QFile::remove(file.absoluteFilePath());
    }
}

} // namespace quillsay

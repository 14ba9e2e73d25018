#pragma once

#include "platform/SerialQueue.h"

#include <QDate>
#include <QString>

#include <memory>

namespace quillsay {

// Writes diagnostic lines to a per-day file and echoes each one, with a marker, to standard output.
// The file is named after the day the logger was created and never rotated. File writes happen on
// one background thread, in the order of the log() calls. The folder and the file are owner-only:
// the log receives field text and screen context.
class Logger {
public:
    // The process-wide logger, writing into the folder given by setSharedFolder (the desktop backend
    // knows where logs live). Without a folder it only prints.
    static Logger& shared();
    static void setSharedFolder(const QString& folder);

    Logger(const QString& folder, const QDate& day);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(const QString& message, const QString& level = QStringLiteral("INFO"));
    // A line on standard output only, as it is: progress a user running Quillsay in a terminal
    // follows, with no place in the log file.
    static void print(const QString& line);

    // Empty when the logger only prints.
    QString logFilePath() const { return m_logFilePath; }

    // Waits until every line logged so far has reached the file.
    void flush();

    static QString markerForLevel(const QString& level);
    static QString fileNameForDay(const QDate& day);

private:
    void appendToFile(const QByteArray& bytes) const;

    QString m_logFilePath;
    std::unique_ptr<SerialQueue> m_writer;
};

} // namespace quillsay

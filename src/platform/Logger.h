#pragma once

#include <QDate>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillsay {

// Writes diagnostic lines to a per-day file and echoes each one, with a marker, to standard output.
// The file is named after the day the logger was created and never rotated. File writes happen on
// one background thread, in the order of the log() calls.
class Logger {
public:
    static Logger& shared();

    Logger(const QString& folder, const QDate& day);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(const QString& message, const QString& level = QStringLiteral("INFO"));

    QString logFilePath() const { return m_logFilePath; }

    // Waits until every line logged so far has reached the file.
    void flush();

    static QString markerForLevel(const QString& level);
    static QString fileNameForDay(const QDate& day);

private:
    void writeLoop();
    void appendToFile(const QByteArray& bytes) const;

    QString m_logFilePath;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<QByteArray> m_pending;
    bool m_writing = false;
    bool m_stopping = false;
    std::thread m_writer;
};

} // namespace quillsay

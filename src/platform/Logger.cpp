#include "platform/Logger.h"

#include "platform/desktop/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace quillsay {

Logger& Logger::shared()
{
    static Logger logger(desktop::logFolder(), QDate::currentDate());
    return logger;
}

Logger::Logger(const QString& folder, const QDate& day)
    : m_logFilePath(QDir(folder).filePath(fileNameForDay(day)))
{
    QDir().mkpath(folder);
    m_writer = std::thread([this] { writeLoop(); });
    std::printf("📝 Log file location: %s\n", qUtf8Printable(m_logFilePath));
    std::fflush(stdout);
}

Logger::~Logger()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

QString Logger::fileNameForDay(const QDate& day)
{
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
    return QStringLiteral("📝");
}

void Logger::log(const QString& message, const QString& level)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString line = QLatin1Char('[') + stamp + QStringLiteral("] [") + level + QStringLiteral("] ") + message;

    const QByteArray console = (markerForLevel(level) + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(console.constData(), 1, static_cast<std::size_t>(console.size()), stdout);
    std::fflush(stdout);

    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back((line + QLatin1Char('\n')).toUtf8());
    }
    m_wake.notify_one();
}

void Logger::flush()
{
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return m_pending.empty() && !m_writing; });
}

void Logger::writeLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        // Lines still queued at shutdown are written before the thread ends, so none is lost.
        if (m_pending.empty() && m_stopping)
            return;
        QByteArray bytes = std::move(m_pending.front());
        m_pending.pop_front();
        m_writing = true;
        lock.unlock();
        appendToFile(bytes);
        lock.lock();
        m_writing = false;
        if (m_pending.empty())
            m_drained.notify_all();
    }
}

void Logger::appendToFile(const QByteArray& bytes) const
{
    // Each line opens and closes the file, so no handle stays open between lines. Errors lose the
    // line; the console copy has already been printed.
    QFile file(m_logFilePath);
    if (file.exists() && file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(bytes);
        return;
    }
    QSaveFile created(m_logFilePath);
    if (created.open(QIODevice::WriteOnly)) {
        created.write(bytes);
        created.commit();
    }
}

} // namespace quillsay

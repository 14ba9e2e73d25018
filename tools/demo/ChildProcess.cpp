#include "ChildProcess.h"

#include <QDir>
#include <QElapsedTimer>


namespace quillsay::demo {

ChildProcess::ChildProcess(QString name) : m_name(std::move(name)) {}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                         const QByteArray& input)
{
    m_process.setProgram(program);
    m_process.setArguments(arguments);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_outputFile = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/quillsay-child-XXXXXX.log"));
    if (!m_outputFile->open())
        return false;
    m_output.close();
    m_output.setFileName(m_outputFile->fileName());
    if (!m_output.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    m_process.setStandardOutputFile(m_outputFile->fileName());
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    if (!input.isEmpty()) {
        m_process.write(input);
        // No event loop runs to send it later.
        while (m_process.bytesToWrite() > 0 && m_process.waitForBytesWritten(3000)) {
        }
    }
    m_process.closeWriteChannel();
    return true;
}

void ChildProcess::stop(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    readAvailable();
}

std::optional<int> ChildProcess::exitCode() const
{
    if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_process.exitCode();
}

bool ChildProcess::isRunning() const { return m_process.state() == QProcess::Running; }

qint64 ChildProcess::pid() const { return m_process.processId(); }

void ChildProcess::readAvailable()
{
    if (m_output.isOpen())
        m_partial += m_output.readAll();
    qsizetype newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
}

qsizetype ChildProcess::lineCount()
{
    readAvailable();
    return m_lines.size();
}

QStringList ChildProcess::lines()
{
    readAvailable();
    return m_lines;
}

std::optional<QString> ChildProcess::waitForLine(const QRegularExpression& pattern, int timeoutMs, qsizetype from)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        readAvailable();
        for (qsizetype i = from; i < m_lines.size(); ++i) {
            if (pattern.match(m_lines[i]).hasMatch())
                return m_lines[i];
        }
        from = std::max(from, m_lines.size());
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || m_process.state() != QProcess::Running)
            return std::nullopt;
        m_process.waitForFinished(static_cast<int>(std::min<qint64>(left, 50)));
    }
}

int runToEnd(const QString& program, const QStringList& arguments, QByteArray* output, const QByteArray& input,
             int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    if (!input.isEmpty()) {
        process.write(input);
        while (process.bytesToWrite() > 0 && process.waitForBytesWritten(3000)) {
        }
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(3000);
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace quillsay::demo

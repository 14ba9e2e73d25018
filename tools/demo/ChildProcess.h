#pragma once

// A program the rehearsal starts and reads line by line. Output is kept whole so a caller can ask
// for the first line after a given point that matches, and print everything when something fails.
// The output goes to a file, not a pipe: a caller that waits a long time without reading must
// never leave the program blocked on a full pipe.

#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>

#include <memory>
#include <optional>

namespace quillsay::demo {

class ChildProcess {
public:
    explicit ChildProcess(QString name);
    ~ChildProcess(); // stops the program
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Standard output and error are read together. input, when given, is written and closed.
    bool start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
               const QByteArray& input = {});
    // SIGTERM, then SIGKILL after timeoutMs.
    void stop(int timeoutMs = 5000);
    bool isRunning() const;
    // How the program ended by itself: its exit status; nothing while it runs or after a crash.
    std::optional<int> exitCode() const;
    qint64 pid() const;
    const QString& name() const { return m_name; }

    // Lines read so far; a position in this list marks "from now on".
    qsizetype lineCount();
    QStringList lines();
    // The first line at or after position `from` that matches, waiting up to timeoutMs for it.
    std::optional<QString> waitForLine(const QRegularExpression& pattern, int timeoutMs, qsizetype from = 0);

private:
    void readAvailable();

    QString m_name;
    QProcess m_process;
    std::unique_ptr<QTemporaryFile> m_outputFile;
    QFile m_output;
    QStringList m_lines;
    QByteArray m_partial;
};

// Runs a program to its end (at most timeoutMs); its exit status, or -1 when it did not finish.
int runToEnd(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
             const QByteArray& input = {}, int timeoutMs = 20000);

} // namespace quillsay::demo

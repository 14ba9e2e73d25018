/*
 * Starts and supervises the local quillsay-server and adds accounts to its database. start() first
 * probes the API port once; if something answers it must prove its identity through whenProven,
 * else the systemd user unit is started when systemd runs the session, with a child process as the
 * fallback. A started unit is waited for with whenAnswering and then proven, while a started child
 * counts as up once its standard output contains "listening". A child that ends by itself after
 * that goes through childEnded and restartChild with pauses from m_backoff; stop() disconnects and
 * ends the child and drops any pending restart. While restartWithOptions has systemd restart the
 * unit, start() calls are queued in m_startsAfterUnitRestart and replayed afterwards.
 */
#include "platform/desktop/LocalServiceProcess.h"

#include "platform/desktop/LocalServiceIdentity.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "platform/desktop/Paths.h"
#include "platform/desktop/ServiceOptionsFile.h"
#include "platform/desktop/SystemdUserManager.h"
#include "service/Environment.h"
#include "service/LocalServicePorts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <csignal>
#include <memory>
#include <sys/prctl.h>

namespace quillsay::desktop {
namespace {

constexpr const char* kUnit = "quillsay-server.service";
// stop() waits this long after terminate and again after kill, so it can block for up to 1.6 s.
constexpr int stopGraceMs = 800;

QStringList serviceArguments()
{
    // Binds the service to IPv4 loopback only, on the ports from localservice; startChild appends
    // m_serviceOptions after these.
    return {QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
            QStringLiteral("--api-port"), QString::number(localservice::apiPort),
            QStringLiteral("--web-port"), QString::number(localservice::webPort),
            QStringLiteral("--authorize-port"), QString::number(localservice::authorizePort),
            QStringLiteral("--owner-only"), QStringLiteral("--quiet")};
}

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// The folders systemd reads user units from, the packaged one included.
bool userUnitInstalled()
{
    // Four system folders, plus the user's own config folder added below.
    QStringList folders{QStringLiteral("/usr/lib/systemd/user"), QStringLiteral("/lib/systemd/user"),
                        QStringLiteral("/etc/systemd/user"), QStringLiteral("/usr/local/lib/systemd/user")};
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as for an unset one, and ~/.config is used instead.
    if (!QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    folders << config + QStringLiteral("/systemd/user");
    for (const QString& folder : folders) {
        if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(kUnit)))
            return true;
    }
    return false;
}

// The service's own database, as the user manager's environment makes it for the unit.
QString userUnitDatabase()
{
    // The unit's environment may differ from this process's, so the user manager is asked for it;
    // this blocks for up to 3 s, and on failure or timeout this process's home is used.
    QProcess show;
    show.start(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("show-environment")});
    QString dataHome;
    QString home = QDir::homePath();
    if (show.waitForFinished(3000) && show.exitCode() == 0) {
        const auto lines = QString::fromUtf8(show.readAllStandardOutput()).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("XDG_DATA_HOME=")))
                dataHome = line.mid(14);
            else if (line.startsWith(QLatin1String("HOME=")))
                home = line.mid(5);
        }
    }
    // A missing or relative XDG_DATA_HOME falls back to home + "/.local/share", with home as
    // reported by the user manager when it answered.
    if (!QDir::isAbsolutePath(dataHome))
        dataHome = home + QStringLiteral("/.local/share");
    return dataHome + QStringLiteral("/quillsay-server/server.sqlite");
}

QString lastLine(const QByteArray& output)
{
    // Gives the final non-blank line of a process's output for short messages; empty output gives
    // an empty string.
    const QStringList lines = QString::fromUtf8(output).trimmed().split(QLatin1Char('\n'));
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

} // namespace

LocalServiceProcess::LocalServiceProcess(const QString& program, HttpSession* http, QObject* parent)
    : LocalServiceProcess(program, http, parent, Options{})
{
}

// m_ownHttp exists only when no session is given. It is declared before m_http, so it is already
// built when m_http takes its pointer. An empty m_program (no server found) makes isInstalled
// false.
LocalServiceProcess::LocalServiceProcess(const QString& program, HttpSession* http, QObject* parent, Options options)
    : QObject(parent), m_options(options), m_program(program.isEmpty() ? findServerProgram() : program),
      m_ownHttp(http ? nullptr : std::make_unique<NetworkHttpSession>()), m_http(http ? http : m_ownHttp.get())
{
}

// Only a child of this object is ended here; a running user unit is left alone.
LocalServiceProcess::~LocalServiceProcess() { stop(); }

QString LocalServiceProcess::findServerProgram()
{
    // A set QUILLSAY_SERVER wins outright: a path that is not executable gives empty, so the other
    // places are not tried.
    const QString chosen = qEnvironmentVariable("QUILLSAY_SERVER");
    if (!chosen.isEmpty())
        return isExecutableFile(chosen) ? QFileInfo(chosen).absoluteFilePath() : QString();
    // applicationDirPath needs an application object, so the folder beside this executable is only
    // tried when one exists.
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/quillsay-server");
        if (isExecutableFile(beside))
            return beside;
    }
    return QStandardPaths::findExecutable(QStringLiteral("quillsay-server"));
}

bool LocalServiceProcess::systemdRunsTheSession()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The systemd/private socket in the runtime folder indicates a user manager; all four
    // conditions must hold.
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/systemd/private")) &&
           !QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty() && userUnitInstalled();
}

// m_child is a QPointer, so it reads null once the QProcess is deleted.
bool LocalServiceProcess::runsChild() const { return m_child && m_child->state() != QProcess::NotRunning; }

void LocalServiceProcess::start(std::function<void(const QString& problem)> completion)
{
    if (!isInstalled()) {
        completion(QStringLiteral("The service on this computer is not installed (the quillsay-server package)."));
        return;
    }
    // Queued completions are replayed through start() by restartWithOptions' callback once systemd
    // has answered.
    if (m_unitRestarting) {
        // The unit that answers now is the one being replaced.
        m_startsAfterUnitRestart.push_back(std::move(completion));
        return;
    }
    // Our child may not have bound its port yet, so it gets the full startAttempts before the
    // proof.
    if (runsChild()) {
        QPointer<LocalServiceProcess> self(this);
        whenAnswering(m_options.startAttempts, [self, completion](bool answering) {
            if (!answering)
                completion(QStringLiteral("The service on this computer does not answer."));
            else if (self)
                self->whenProven(self->m_options.proofAttempts, completion);
        });
        return;
    }
    QPointer<LocalServiceProcess> self(this);
    // Already running: the user unit, or the child of an earlier Quillsay.
    whenAnswering(1, [self, completion](bool answering) {
        if (!self)
            return;
        // On a shared computer another user's program may hold these ports: whatever answers gets
        // nothing until it proves it is this user's own service.
        if (answering)
            self->whenProven(self->m_options.proofAttempts, completion);
        else if (systemdRunsTheSession())
            self->startUserUnit(completion);
        else
            self->startChild(completion);
    });
}

void LocalServiceProcess::startUserUnit(std::function<void(const QString&)> completion)
{
    // Parented to this object; merged channels let readAll below include systemctl's error text.
    auto* systemctl = new QProcess(this);
    systemctl->setProcessChannelMode(QProcess::MergedChannels);
    QPointer<LocalServiceProcess> self(this);
    connect(systemctl, &QProcess::finished, this, [self, systemctl, completion](int exitCode, QProcess::ExitStatus) {
        systemctl->deleteLater();
        if (!self)
            return;
        // On failure the last line of systemctl's output goes into the log, and the service starts
        // as a child instead.
        if (exitCode != 0) {
            std::printf("⚠️ systemctl --user start %s failed (%s); starting the service as Quillsay's child\n", kUnit,
                        qUtf8Printable(lastLine(systemctl->readAll())));
            std::fflush(stdout);
            self->startChild(completion);
            return;
        }
        std::printf("✅ Started the user unit %s\n", kUnit);
        std::fflush(stdout);
        // A unit that systemctl reports started may still be binding its port, so the full
        // startAttempts apply before the proof.
        self->whenAnswering(self->m_options.startAttempts, [self, completion](bool answering) {
            if (!answering)
                completion(QStringLiteral("The service on this computer started but does not answer."));
            else if (self)
                self->whenProven(self->m_options.proofAttempts, completion);
        });
    });
    systemctl->start(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("start"), QLatin1String(kUnit)});
}

void LocalServiceProcess::startChild(std::function<void(const QString&)> completion)
{
    // Set before start, so runsChild() and stop() see the new process at once.
    auto* child = new QProcess(this);
    m_child = child;
    // Its request log and errors go where Quillsay's own lines go.
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A Quillsay that ends without stopping it (killed, crashed) takes the service with it.
    child->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // The "listening" line, a failure to start, an exit and the 30 s deadline may each call
    // finish; only the first reaches completion.
    auto done = std::make_shared<bool>(false);
    auto finish = [done, completion](const QString& problem) {
        if (*done)
            return;
        *done = true;
        completion(problem);
    };
    // Output accumulates across reads, so a "listening" split over two chunks is still found.
    auto output = std::make_shared<QByteArray>();
    // When it began to answer: a child that ends after that is started again.
    auto answeringSince = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    connect(child, &QProcess::readyReadStandardOutput, this, [child, output, finish, answeringSince] {
        output->append(child->readAllStandardOutput());
        // answeringSince is set only on the first match, which also completes start-up with an
        // empty problem.
        if (output->contains("listening") && !*answeringSince) {
            *answeringSince = std::chrono::steady_clock::now();
            std::printf("✅ The service on this computer runs: %s\n", qUtf8Printable(lastLine(*output)));
            std::fflush(stdout);
            finish(QString());
        }
    });
    // Only a failure to start is reported here; a crash or exit arrives through finished.
    connect(child, &QProcess::errorOccurred, this, [finish, child](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(QStringLiteral("The service on this computer cannot start: ") + child->errorString());
    });
    QPointer<LocalServiceProcess> self(this);
    connect(child, &QProcess::finished, this, [self, finish, child, answeringSince](int exitCode, QProcess::ExitStatus status) {
        child->deleteLater();
        // Before the child answered, this is the start failure; after it, finish has already run
        // and ignores it.
        finish(QStringLiteral("The service on this computer stopped as it started (exit status %1).").arg(exitCode));
        // stop() disconnects its child first, so this is a child that ended by itself.
        if (!self || !*answeringSince || self->m_child != child)
            return;
        // Cleared before childEnded, so runsChild() is false and a later stop() does not reach the
        // deleted process.
        self->m_child = nullptr;
        const QString how = status == QProcess::CrashExit ? QStringLiteral("it crashed or was killed")
                                                          : QStringLiteral("exit status %1").arg(exitCode);
        // ranFor is measured from the "listening" line to the exit and is what m_backoff chooses
        // the pause from.
        self->childEnded(QStringLiteral("The service on this computer stopped (%1)").arg(how),
                         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                                    - **answeringSince));
    });
    // Parented to the child, so it goes when the child is deleted; the timeout only reports a
    // problem and leaves the child running.
    auto* deadline = new QTimer(child);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [finish] {
        finish(QStringLiteral("The service on this computer did not start in time."));
    });
    deadline->start(30000);
    std::printf("🔄 Starting the service on this computer: %s\n", qUtf8Printable(m_program));
    std::fflush(stdout);
    child->start(m_program, serviceArguments() + m_serviceOptions);
}

void LocalServiceProcess::watchRestarts(std::function<void(bool running, const QString& message)> observer)
{
    m_restartObserver = std::move(observer);
}

void LocalServiceProcess::tellRestart(bool running, const QString& message)
{
    std::printf("%s %s\n", running ? "✅" : "⚠️", qUtf8Printable(message));
    std::fflush(stdout);
    if (m_restartObserver)
        m_restartObserver(running, message);
}

void LocalServiceProcess::childEnded(const QString& what, std::chrono::milliseconds ranFor)
{
    // m_backoff chooses the pause from how long the child ran.
    const std::chrono::milliseconds pause = m_backoff.nextPause(ranFor);
    QString said = what;
    // Drops a final period so the added clause reads as one sentence: with a 1500 ms pause,
    // "stopped (exit status 1); starting it again in 1.5 s".
    if (said.endsWith(QLatin1Char('.')))
        said.chop(1);
    tellRestart(false, said + QStringLiteral("; starting it again in %1 s").arg(QString::number(pause.count() / 1000.0, 'g', 3)));
    // A timer owned by a plain object, so that stop() can drop a restart that has not happened yet.
    delete m_pendingRestart;
    auto* pending = new QObject(this);
    m_pendingRestart = pending;
    // The timer is bound to pending, so deleting pending (in stop() or the next childEnded)
    // cancels it, and as a child of this it cannot fire after this is destroyed.
    QTimer::singleShot(pause, pending, [this, pending] {
        pending->deleteLater();
        restartChild();
    });
}

void LocalServiceProcess::restartChild()
{
    QPointer<LocalServiceProcess> self(this);
    // A restarted child is not re-proven: it counts as up once it prints "listening".
    startChild([self](const QString& problem) {
        if (!self)
            return;
        if (problem.isEmpty()) {
            self->tellRestart(true, QStringLiteral("The service on this computer runs again"));
            return;
        }
        // It did not come up: the next try waits longer. One that runs without answering is ended
        // first, so that only one child ever holds the ports.
        if (QProcess* stuck = self->m_child) {
            // Disconnecting first keeps its finished handler from running childEnded a second time
            // for the same failure.
            stuck->disconnect(self);
            if (stuck->state() != QProcess::NotRunning) {
                stuck->kill();
                stuck->waitForFinished(2000);
            }
            stuck->deleteLater();
        }
        self->m_child = nullptr;
        // Zero because it never answered, so m_backoff gets no run time to count.
        self->childEnded(problem, std::chrono::milliseconds(0));
    });
}

// Returns 0 when no child runs.
qint64 LocalServiceProcess::childProcessId() const { return runsChild() ? m_child->processId() : 0; }

void LocalServiceProcess::whenAnswering(int attempts, std::function<void(bool)> completion)
{
    // Each attempt uses a new socket; the timer is parented to it and goes with it.
    auto* socket = new QTcpSocket(this);
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    // connected, errorOccurred and the timeout can each fire; settled makes only the first count.
    auto settled = std::make_shared<bool>(false);
    QPointer<LocalServiceProcess> self(this);
    auto settle = [self, socket, settled, attempts, completion](bool connected) {
        if (*settled)
            return;
        *settled = true;
        socket->abort();
        socket->deleteLater();
        // Stops on success, on the last attempt or once this object is gone; otherwise it retries
        // with one attempt fewer after attemptPause, so the defaults give up to 100 tries 100 ms
        // apart.
        if (connected || attempts <= 1 || !self) {
            completion(connected);
            return;
        }
        QTimer::singleShot(self->m_options.attemptPause, self, [self, attempts, completion] {
            if (self)
                self->whenAnswering(attempts - 1, completion);
        });
    };
    connect(socket, &QTcpSocket::connected, this, [settle] { settle(true); });
    connect(socket, &QTcpSocket::errorOccurred, this, [settle] { settle(false); });
    connect(timer, &QTimer::timeout, this, [settle] { settle(false); });
    timer->start(m_options.connectTimeout);
    // Only the IPv4 loopback API port is probed, the address serviceArguments binds.
    socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(localservice::apiPort));
}

void LocalServiceProcess::whenProven(int attempts, std::function<void(const QString&)> completion)
{
    QPointer<LocalServiceProcess> self(this);
    // Each attempt sends a new challenge; a failed one waits proofPause and retries while attempts
    // remain.
    proveLocalService(*m_http, QUrl(QString::fromStdString(localServiceOrigins().serviceBaseURL)),
                      [self, attempts, completion](bool proven) {
                          if (!self)
                              return;
                          if (proven) {
                              completion(QString());
                          } else if (attempts <= 1) {
                              // After the last failed attempt, the message comes from the kernel's
                              // listener tables.
                              completion(unprovenLocalServiceProblem(localservice::apiPort));
                          } else {
                              QTimer::singleShot(self->m_options.proofPause, self, [self, attempts, completion] {
                                  if (self)
                                      self->whenProven(attempts - 1, completion);
                              });
                          }
                      });
}

void LocalServiceProcess::addAccount(const QString& email, const QString& password,
                                     std::function<void(AccountResult, const QString& problem)> completion)
{
    if (!isInstalled()) {
        completion(AccountResult::failed, QStringLiteral("The service on this computer is not installed."));
        return;
    }
    QStringList arguments{QStringLiteral("--add-user"), email, QStringLiteral("--plan"), QStringLiteral("pro")};
    // The unit's database is where the user manager's environment puts it; a child's is where
    // this process's environment does, which the command inherits.
    if (!runsChild() && systemdRunsTheSession())
        arguments << QStringLiteral("--database") << userUnitDatabase();
    auto* command = new QProcess(this);
    connect(command, &QProcess::finished, this, [command, completion](int exitCode, QProcess::ExitStatus status) {
        command->deleteLater();
        const QString said = lastLine(command->readAllStandardError());
        // Exit status 2 means the account already exists; the last line of the command's standard
        // error goes along as the problem.
        if (status == QProcess::NormalExit && exitCode == 0)
            completion(AccountResult::added, QString());
        else if (status == QProcess::NormalExit && exitCode == 2)
            completion(AccountResult::alreadyExists, said);
        else
            completion(AccountResult::failed, said.isEmpty() ? QStringLiteral("exit status %1").arg(exitCode) : said);
    });
    // A program that fails to start sends no finished signal, so this handler deletes the command
    // and reports the failure.
    connect(command, &QProcess::errorOccurred, this, [command, completion](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        command->deleteLater();
        completion(AccountResult::failed, command->errorString());
    });
    command->start(m_program, arguments);
    // The password goes on standard input, so no other user sees it in the process list.
    command->write(password.toUtf8() + '\n');
    // Closing the write channel ends standard input after the single password line.
    command->closeWriteChannel();
}

void LocalServiceProcess::setServiceOptions(const QStringList& options)
{
    // Kept for the next child start; the file is written as well.
    m_serviceOptions = options;
    // Written whoever runs the service: the user unit, once installed and enabled, starts with it.
    if (const QString problem = writeServiceOptionsFile(serviceOptionsFile(), options); !problem.isEmpty()) {
        std::printf("⚠️ %s\n", qUtf8Printable(problem));
        std::fflush(stdout);
    }
}

void LocalServiceProcess::restartWithOptions()
{
    // For a child, or without systemd, the child is only stopped; the new options apply when the
    // service is next started.
    if (runsChild() || !systemdRunsTheSession()) {
        stop();
        return;
    }
    // Set before systemd is asked, so any start() from here on queues until the callback below.
    m_unitRestarting = true;
    // Created once, on first use.
    if (!m_systemd)
        m_systemd = std::make_unique<SystemdUserManager>();
    QPointer<LocalServiceProcess> self(this);
    m_systemd->restartIfRunning(QLatin1String(kUnit), [self](const QString& problem) {
        if (!self)
            return;
        if (problem.isEmpty())
            std::printf("✅ Restarted the user unit %s with the chosen options\n", kUnit);
        else
            std::printf("⚠️ The user unit %s was not restarted (%s); it keeps the options it started with\n", kUnit,
                        qUtf8Printable(problem));
        std::fflush(stdout);
        self->m_unitRestarting = false;
        // The list is taken first and m_unitRestarting is already false, so the replayed start()
        // calls run normally instead of queueing again.
        const auto waiting = std::exchange(self->m_startsAfterUnitRestart, {});
        for (const auto& completion : waiting)
            self->start(completion);
    });
}

void LocalServiceProcess::stop()
{
    // Dropping a pending restart keeps the child from coming back after stop.
    delete m_pendingRestart;
    if (!m_child)
        return;
    QProcess* child = m_child;
    m_child = nullptr;
    if (child->state() != QProcess::NotRunning) {
        // Disconnected first, so its finished handler neither reports a failure nor schedules a
        // restart.
        child->disconnect(this);
        // Quitting waits for it only briefly: a service still busy with a recognition is killed,
        // and its database (SQLite, one transaction per change) stays whole.
        child->terminate();
        if (!child->waitForFinished(stopGraceMs)) {
            child->kill();
            child->waitForFinished(stopGraceMs);
        }
        std::printf("✅ Stopped the service on this computer\n");
        std::fflush(stdout);
    }
    // The QProcess is deleted at once, which also deletes its deadline timer.
    delete child;
}

} // namespace quillsay::desktop

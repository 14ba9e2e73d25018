#pragma once

#include "platform/LocalServiceLauncher.h"
#include "platform/desktop/RestartBackoff.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

class QProcess;

namespace quillsay {
class HttpSession;
}

namespace quillsay::desktop {

class SystemdUserManager;

// The service on this computer: started through the installed user unit when systemd runs the
// session, else as a child of Quillsay that ends with it. A child that ends by itself once it has
// answered (killed, crashed) is started again after a pause that grows while it keeps dying.
class LocalServiceProcess : public QObject, public LocalServiceLauncher {
    Q_OBJECT

public:
    struct Options {
        // One attempt to connect to the API port; a service on this computer accepts at once.
        std::chrono::milliseconds connectTimeout{1000};
        // A service just started binds its ports within seconds: so many attempts, so far apart
        // (about ten seconds in all, as a refused connection fails at once).
        int startAttempts = 100;
        std::chrono::milliseconds attemptPause{100};
        // A service that has just bound its ports may not have written its secret yet.
        int proofAttempts = 3;
        std::chrono::milliseconds proofPause{200};
    };

    // program: the quillsay-server to run; empty finds it ($QUILLSAY_SERVER, beside this
    // executable, then PATH). http: where the service's proof of identity is asked for; absent,
    // a network session of its own.
    explicit LocalServiceProcess(const QString& program = {}, HttpSession* http = nullptr, QObject* parent = nullptr);
    LocalServiceProcess(const QString& program, HttpSession* http, QObject* parent, Options options);
    ~LocalServiceProcess() override;

    bool isInstalled() const override { return !m_program.isEmpty(); }
    void start(std::function<void(const QString& problem)> completion) override;
    void addAccount(const QString& email, const QString& password,
                    std::function<void(AccountResult, const QString& problem)> completion) override;
    void stop() override;
    void watchRestarts(std::function<void(bool running, const QString& message)> observer) override;
    void setServiceOptions(const QStringList& options) override;
    void restartWithOptions() override;

    const QString& program() const { return m_program; }
    // The child this object started, while it runs.
    bool runsChild() const;
    // Its process id, 0 when none runs.
    qint64 childProcessId() const;

    static QString findServerProgram();
    // A systemd user manager runs this session and the user unit is installed.
    static bool systemdRunsTheSession();

private:
    void startChild(std::function<void(const QString&)> completion);
    void startUserUnit(std::function<void(const QString&)> completion);
    // Calls back with true once the API port accepts a connection, false after the attempts.
    void whenAnswering(int attempts, std::function<void(bool)> completion);
    // The child ended by itself after it had answered for ranFor, or a restart failed (what says
    // which): the next start follows after the back-off's pause.
    void childEnded(const QString& what, std::chrono::milliseconds ranFor);
    void restartChild();
    void tellRestart(bool running, const QString& message);
    // Completes start-up once the program that answers has proved it is this user's service, or
    // with what to tell the user. A few attempts: a service that has just bound its ports may not
    // have written its secret yet.
    void whenProven(int attempts, std::function<void(const QString&)> completion);

    Options m_options;
    QString m_program;
    QStringList m_serviceOptions;
    std::unique_ptr<HttpSession> m_ownHttp;
    HttpSession* m_http;
    QPointer<QProcess> m_child;
    RestartBackoff m_backoff;
    std::function<void(bool, const QString&)> m_restartObserver;
    // A restart waits for its pause; stop() cancels it.
    QPointer<QObject> m_pendingRestart;
    std::unique_ptr<SystemdUserManager> m_systemd;
    // While systemd restarts the user unit, starts wait for it.
    bool m_unitRestarting = false;
    std::vector<std::function<void(const QString&)>> m_startsAfterUnitRestart;
};

} // namespace quillsay::desktop

#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace quillsay {

// Runs the service on this computer for the user: quillsay-server on loopback, on the ports of
// service/LocalServicePorts.h. Completions run on the main thread.
class LocalServiceLauncher {
public:
    enum class AccountResult { added, alreadyExists, failed };

    virtual ~LocalServiceLauncher() = default;

    // The service is installed where this launcher can start it.
    virtual bool isInstalled() const = 0;
    // Starts it unless it already answers; the completion gets an empty text once it answers, or
    // what went wrong.
    virtual void start(std::function<void(const QString& problem)> completion) = 0;
    // Creates an account in the service's own database; the password never appears on a command line.
    virtual void addAccount(const QString& email, const QString& password,
                            std::function<void(AccountResult, const QString& problem)> completion) = 0;
    // Stops the service if this launcher started it as its own child; one that runs on its own
    // (the user unit) is left running.
    virtual void stop() = 0;
    // Told when the child this launcher started ends by itself (running false; the launcher starts
    // it again after a pause) and when it answers again (running true), with a sentence for the user.
    virtual void watchRestarts(std::function<void(bool running, const QString& message)> observer) { (void)observer; }
    // Options of the service from its next start on (the recognition engine, polishing): on the
    // command line of a child, in the environment file the installed user unit reads. Never a
    // secret: keys go as the paths of owner-only files.
    virtual void setServiceOptions(const QStringList& options) { (void)options; }
    // Makes the service take the options given since it started: the child this launcher started
    // is stopped (the next start runs it with them); the user unit is restarted by systemd, and a
    // start asked for meanwhile waits until it runs again.
    virtual void restartWithOptions() { stop(); }
};

} // namespace quillsay

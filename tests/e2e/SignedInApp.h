#pragma once

// What the end-to-end suites share: the running commentary of a case, waiting on what other
// processes do, and a Quillsay signed in to quillsay-server through its own sign-in view.

#include "DesktopRehearsal.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QThread>

#include <cstdio>
#include <functional>

namespace quillsay::testing {

// One step of a case on standard error, so a failing run shows how far it came.
inline void narrate(const QString& line)
{
    std::fprintf(stderr, "e2e: %s\n", qUtf8Printable(line));
}

// Polls until done() holds or the time is up; gives done(). The test's own event loop does not
// turn: what is awaited happens in other processes.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

struct TestAccount {
    QString email;
    QString password = QStringLiteral("correct horse battery staple");
    QString plan = QStringLiteral("free");
};

// The service with the account on it, Quillsay started on these settings and signed in by typing
// into its sign-in view. False at the first step that failed; rehearsal.problem() says why.
inline bool startSignedIn(demo::DesktopRehearsal& rehearsal, const TestAccount& account,
                          const QJsonObject& settings = {}, const QStringList& serviceArguments = {})
{
    return rehearsal.addAccount(account.email, account.password, account.plan)
           && rehearsal.startService(serviceArguments) && rehearsal.startApp(settings)
           && rehearsal.signInThroughView(account.email, account.password);
}

} // namespace quillsay::testing

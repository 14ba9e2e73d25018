#pragma once

// What the end-to-end suites share: the running commentary of a case, waiting on what other
// processes do, a Quillsay signed in to quillsay-server through its own sign-in view, and the
// suite that runs all its cases against one such Quillsay.

#include "AppLogOnFailure.h"
#include "DesktopRehearsal.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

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

// A rehearsal of this build's Quillsay and quillsay-server, everything of it kept in folder.
inline demo::RehearsalSetup rehearsalIn(const QString& folder)
{
    return {QStringLiteral(QUILLSAY_APP_BINARY), QStringLiteral(QUILLSAY_SERVER_BINARY), folder, narrate};
}

// The same with Quillsay as a user installs it: not in development mode, so its sign-in view offers
// the choice of service, and "This computer" runs quillsay-server on its own fixed ports.
inline demo::RehearsalSetup installedRehearsalIn(const QString& folder)
{
    demo::RehearsalSetup setup = rehearsalIn(folder);
    setup.development = false;
    return setup;
}

// How a suite's Quillsay is started: the account it signs in with, the settings it starts on, the
// service's arguments, and the words its cases speak (recorded once, before the first case).
struct SignedInStart {
    TestAccount account;
    QJsonObject settings;
    QStringList serviceArguments;
    QString words;
    QString wordsFile = QStringLiteral("speech.wav");
    // The desktop the cases need: any of scripts/desktop-session, only its X11 one (the cases drive
    // the X11 grab), only a Wayland one, or only KWin's.
    enum class Desktop { any, x11, wayland, kwin };
    Desktop desktop = Desktop::any;
};

// Whether this process runs in the desktop a suite needs; where it does not, why the cases skip.
inline bool runsIn(SignedInStart::Desktop desktop)
{
    if (qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        return false;
    switch (desktop) {
    case SignedInStart::Desktop::any: return !qEnvironmentVariableIsEmpty("DISPLAY");
    case SignedInStart::Desktop::x11:
        return !qEnvironmentVariableIsEmpty("DISPLAY") && !demo::DesktopRehearsal::waylandSession();
    case SignedInStart::Desktop::wayland: return demo::DesktopRehearsal::waylandSession();
    case SignedInStart::Desktop::kwin:
        return demo::DesktopRehearsal::waylandSession()
               && qEnvironmentVariable("XDG_CURRENT_DESKTOP") == QLatin1String("KDE");
    }
    return false;
}
inline const char* desktopNeeded(SignedInStart::Desktop desktop)
{
    switch (desktop) {
    case SignedInStart::Desktop::any: break;
    case SignedInStart::Desktop::x11: return "needs the X11 desktop of scripts/desktop-session";
    case SignedInStart::Desktop::wayland: return "needs the Wayland session of scripts/desktop-session --wayland=...";
    case SignedInStart::Desktop::kwin: return "needs scripts/desktop-session --wayland=kwin";
    }
    return "needs the desktop of scripts/desktop-session";
}

// A suite whose cases all run against one Quillsay, started and signed in once for the suite in
// the desktop of scripts/desktop-session; without that desktop every case is skipped. Suite
// gives `static SignedInStart howToStart()`; it may give `static void beforeStart()` for what must
// run before Quillsay starts, `static bool setUpSignedIn()` for what it needs beyond the sign-in
// (false: set-up failed) and `static void tearDownSignedIn()`.
template <typename Suite>
class SignedInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AppLogOnFailure::install([] { return rehearsal ? rehearsal->app() : nullptr; });
        const SignedInStart start = Suite::howToStart();
        desktop = start.desktop;
        if (!runsIn(start.desktop))
            return;
        work = new QTemporaryDir();
        Suite::beforeStart();
        rehearsal = new demo::DesktopRehearsal(rehearsalIn(work->path()));
        signedIn = startSignedIn(*rehearsal, start.account, start.settings, start.serviceArguments);
        if (!signedIn)
            return;
        speech = rehearsal->speak(start.words, start.wordsFile).value_or(QString());
        ready = !speech.isEmpty() && Suite::setUpSignedIn();
    }
    static void TearDownTestSuite()
    {
        Suite::tearDownSignedIn();
        delete rehearsal;
        rehearsal = nullptr;
        delete work;
        work = nullptr;
    }
    void SetUp() override
    {
        if (!rehearsal)
            GTEST_SKIP() << desktopNeeded(desktop);
        ASSERT_TRUE(signedIn) << "signing in through the sign-in view: " << qPrintable(rehearsal->problem());
        ASSERT_FALSE(speech.isEmpty()) << qPrintable(rehearsal->problem());
        ASSERT_TRUE(ready) << qPrintable(rehearsal->problem());
    }

    static void beforeStart() {}
    static bool setUpSignedIn() { return true; }
    static void tearDownSignedIn() {}

    static inline QTemporaryDir* work = nullptr;
    static inline demo::DesktopRehearsal* rehearsal = nullptr;
    static inline bool signedIn = false;
    static inline bool ready = false;
    static inline SignedInStart::Desktop desktop = SignedInStart::Desktop::any;
    // The words of SignedInStart as a recording, ready to be played into the microphone.
    static inline QString speech;
};

} // namespace quillsay::testing

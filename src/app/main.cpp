#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/QuillsayApp.h"
#include "app/QuillsayApplication.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/desktop/InstanceChannel.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <malloc.h>
#include <semaphore.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
sem_t g_quitBegan;  // a signal, or the event loop about to end
sem_t g_quitAgain;  // a second signal while quitting
volatile sig_atomic_t g_signalsReceived = 0;

// Every wait at quit has a bound of its own, about a second each. Should a call without one still
// hold the quit (a library waiting on a peer that went away with the session), Quillsay ends
// anyway after this long rather than outlive its session.
constexpr auto quitWatchdog = std::chrono::seconds(6);

void onTerminationSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
    g_signalsReceived = g_signalsReceived + 1;
    sem_post(g_signalsReceived > 1 ? &g_quitAgain : &g_quitBegan);
    errno = savedErrno;
}

void say(const char* line) { [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, std::strlen(line)); }

// Waits for the quit to begin, then gives it quitWatchdog to end; a second SIGTERM or SIGINT ends
// it at once.
void startQuitWatchdog()
{
    if (sem_init(&g_quitBegan, 0, 0) != 0 || sem_init(&g_quitAgain, 0, 0) != 0)
        return;
    std::thread([] {
        while (sem_wait(&g_quitBegan) != 0) {
        }
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += quitWatchdog.count();
        int waited;
        while ((waited = sem_timedwait(&g_quitAgain, &until)) != 0 && errno == EINTR) {
        }
        say(waited == 0 ? "Quillsay stopped at once (asked to quit a second time)\n"
                        : "❌ Quillsay did not finish quitting in time and stopped without waiting longer\n");
        std::_Exit(1);
    }).detach();
}

// SIGINT and SIGTERM end the event loop normally, so pending work finishes as it does on Quit.
void quitOnTerminationSignals(QApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        [[maybe_unused]] auto got = ::read(g_signalPipe[0], &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A quit from the menu starts the watchdog too; a signal has already started it.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { sem_post(&g_quitBegan); });
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const quillsay::CommandLine command = quillsay::parseCommandLine(arguments);
    if (!command.error.isEmpty()) {
        std::fprintf(stderr, "quillsay: %s\n%s", qUtf8Printable(command.error), quillsay::commandLineUsage);
        return 64;
    }
    if (command.showHelp) {
        std::printf("%s", quillsay::commandLineUsage);
        return 0;
    }

    // One Quillsay per user and settings folder: a running one takes the request and this process ends.
    using quillsay::desktop::Delivery;
    using quillsay::desktop::InstanceRequest;
    const QString socketPath = quillsay::desktop::instanceSocketPath();
    const Delivery delivery = quillsay::desktop::deliverToRunningInstance(
        socketPath, command.request.value_or(InstanceRequest{InstanceRequest::Kind::ping, {}}));
    if (delivery.result == Delivery::Result::delivered) {
        std::printf("%s\n", command.request ? "quillsay: handed to the running Quillsay" : "quillsay: Quillsay is already running");
        return 0;
    }
    if (delivery.result == Delivery::Result::refused) {
        std::fprintf(stderr, "quillsay: the running Quillsay did not take the request: %s\n", qUtf8Printable(delivery.message));
        return 1;
    }

    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen")) {
        std::fprintf(stderr, "quillsay: no display is available (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                             "Start it from a desktop session, or use scripts/run, which starts a virtual one.\n");
        return 2;
    }

    // In a Wayland session the app's own windows go through XWayland: a native Wayland window can
    // neither place the recording panel at the top centre nor show it without taking the keyboard
    // from the application being dictated into. The paste, the clipboard and the active application
    // use Wayland backends of their own whatever Qt's platform is.
    const bool throughXWayland = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY");
    if (throughXWayland)
        qputenv("QT_QPA_PLATFORM", "xcb");
    // A score of threads that mostly wait would each get an allocation arena of their own, every
    // one keeping what was freed in it; two arenas serve an app this quiet without contention.
    mallopt(M_ARENA_MAX, 2);
    const bool dispatcherChosenByUser = qEnvironmentVariableIsSet("QT_NO_GLIB");
    quillsay::atspi::AtspiAccessibility::keepQtOffTheDefaultMainContext();
    quillsay::QuillsayApplication app(argc, argv);
    // The choice is made; programs Quillsay starts (the browser, the file manager) make their own.
    if (!dispatcherChosenByUser)
        qunsetenv("QT_NO_GLIB");
    if (throughXWayland)
        qunsetenv("QT_QPA_PLATFORM");
    QApplication::setApplicationName(QStringLiteral("Quillsay"));
    QApplication::setOrganizationName(QStringLiteral("Quillsay"));
    QApplication::setDesktopFileName(QStringLiteral("quillsay"));
    QApplication::setQuitOnLastWindowClosed(false);
    startQuitWatchdog();
    quitOnTerminationSignals(app);

    quillsay::QuillsayApp quillsay;
    // After start-up: the URL handler, then the request this process was started with.
    QTimer::singleShot(0, &quillsay, [&quillsay, &command, &app, socketPath] {
        quillsay.appDelegate().applicationDidFinishLaunching();
        // Two processes started at the same moment: the one that lost the socket hands its
        // request to the other and ends.
        if (!quillsay.appDelegate().isHandlingURLs()) {
            const Delivery late = quillsay::desktop::deliverToRunningInstance(
                socketPath, command.request.value_or(InstanceRequest{InstanceRequest::Kind::ping, {}}));
            if (late.result == Delivery::Result::delivered) {
                std::printf("quillsay: another Quillsay started at the same time and took over\n");
                app.exit(0);
                return;
            }
        }
        if (command.request) {
            const QString refusal = quillsay.appDelegate().handleRequest(*command.request);
            if (!refusal.isEmpty())
                std::printf("⚠️ %s\n", qUtf8Printable(refusal));
        }
    });
    std::printf("✅ Quillsay is running\n");
    std::fflush(stdout);
    const int status = app.exec();
    std::printf("Quillsay stopped\n");
    return status;
}

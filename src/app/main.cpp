#include "app/QuillsayApp.h"
#include "app/QuillsayApplication.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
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
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("offscreen")) {
        std::fprintf(stderr, "quillsay: no display is available (DISPLAY and WAYLAND_DISPLAY are unset).\n"
                             "Start it from a desktop session, or use scripts/run, which starts a virtual one.\n");
        return 2;
    }

    quillsay::QuillsayApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillsay"));
    QApplication::setOrganizationName(QStringLiteral("Quillsay"));
    QApplication::setDesktopFileName(QStringLiteral("quillsay"));
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnTerminationSignals(app);

    quillsay::QuillsayApp quillsay;
    std::printf("✅ Quillsay is running\n");
    std::fflush(stdout);
    const int status = app.exec();
    std::printf("Quillsay stopped\n");
    return status;
}

// The Wayland workspace in a real Wayland session (scripts/desktop-session --wayland=...): native
// GTK and Qt windows and an X window through XWayland, as the compositor activates them.
#include "platform/wayland/AtspiWorkspace.h"
#include "platform/x11/ActiveWindowWatcher.h"
#include "platform/x11/X11Workspace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quillsay::wayland {
namespace {

// This is true only when the session type is wayland and both WAYLAND_DISPLAY and
// QUILLSAY_DESKTOP_SESSION are non-empty. Otherwise SetUp skips each test instead of failing it on
// an ordinary desktop.
bool waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
           && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION");
}

// Polls done until it holds or timeoutMs runs out. Each round delivers queued Qt events for up to
// 20 ms and then sleeps 20 ms, so the watcher's signals reach the workspace while the test waits.
// With the default, a condition that never holds costs about ten seconds before false is returned.
bool eventually(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The time is checked only after done has failed, so done runs at least once even when
        // timeoutMs is zero.
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// A window of another program, stopped with the test.
class Window {
public:
    // The program's GUI backend is chosen through one environment variable added to this process's
    // environment. Its error channel is forwarded, so the child's messages show up in the test
    // log.
    Window(const QString& program, const QStringList& arguments, const QString& backendVariable, const QString& backend)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(backendVariable, backend);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
    }
    // Asks the child to end and kills it if it hasn't finished within 3 s. It then waits again, so
    // the window doesn't outlive the test that opened it.
    ~Window()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
    // A zenity entry dialog. Passing backend "x11" runs it through XWayland instead of natively on
    // Wayland.
    static std::unique_ptr<Window> gtk(const QString& title, const QString& backend = QStringLiteral("wayland"))
    {
        return std::make_unique<Window>(QStringLiteral("zenity"),
                                        QStringList{QStringLiteral("--entry"), QStringLiteral("--title=") + title},
                                        QStringLiteral("GDK_BACKEND"), backend);
    }
    // This is the id the workspace must report once this window is in front.
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

class AtspiWorkspaceSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!waylandSession())
            GTEST_SKIP() << "needs the Wayland session of scripts/desktop-session --wayland=...";
        // Composed as the app composes it: XWayland's windows and their change notices.
        auto xWindows = std::make_unique<x11::X11Workspace>();
        ASSERT_TRUE(xWindows->isAvailable()) << "XWayland's display is not reachable";
        workspace = AtspiWorkspace::create(std::move(xWindows));
        ASSERT_TRUE(workspace) << "the session's accessibility bus is not reachable";
        // Each change that XWayland reports for its active window makes the workspace check again
        // which application is in front.
        auto* watcher = new x11::ActiveWindowWatcher(workspace.get());
        QObject::connect(watcher, &x11::ActiveWindowWatcher::activeApplicationChanged, workspace.get(),
                         &AtspiWorkspace::activeWindowMayHaveChanged);
    }

    // Waits for the frontmost application to carry this pid. An absent frontmost application
    // counts as not yet, not as failure.
    bool inFront(qint64 pid)
    {
        return eventually([&] {
            const auto frontmost = workspace->frontmostApplication();
            return frontmost && frontmost->processIdentifier == pid;
        });
    }

    std::unique_ptr<AtspiWorkspace> workspace;
};

TEST_F(AtspiWorkspaceSession, NativeWindowInFrontIsTheFrontmostApplicationAndCannotBeRaisedOnceLeft)
{
    auto first = Window::gtk(QStringLiteral("First native window"));
    ASSERT_TRUE(inFront(first->pid())) << "the new GTK window never became the frontmost application";
    const RunningApplication firstApplication = *workspace->frontmostApplication();
    EXPECT_EQ(firstApplication.localizedName, QStringLiteral("zenity"));
    EXPECT_TRUE(firstApplication.windowClass.isEmpty()) << "a native window has no X class names";
    EXPECT_TRUE(workspace->activate(firstApplication)) << "the window in front is already where the keys go";

    // The spy is attached before the second window opens, so any change it records comes from that
    // window's activation.
    QSignalSpy changes(workspace.get(), &AtspiWorkspace::activeApplicationChanged);
    auto second = Window::gtk(QStringLiteral("Second native window"));
    ASSERT_TRUE(inFront(second->pid())) << "the second GTK window never became the frontmost application";
    EXPECT_TRUE(eventually([&] { return !changes.isEmpty(); })) << "the activation was not reported";

    // The first window cannot be given the keyboard back: the answer is no, and nothing moved.
    EXPECT_FALSE(workspace->activate(firstApplication));
    // This is read once without waiting, because a refused activate must leave the second window
    // in front straight away.
    EXPECT_EQ(workspace->frontmostProcess(), second->pid());
}

TEST_F(AtspiWorkspaceSession, QtWindowOnWaylandIsSeenToo)
{
    // The fixture is started with QT_QPA_PLATFORM set to wayland, so it runs as a native Wayland
    // client and not through XWayland.
    auto qt = std::make_unique<Window>(QStringLiteral(QUILLSAY_QT_TEXT_FIXTURE), QStringList{},
                                       QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    ASSERT_TRUE(inFront(qt->pid())) << "the Qt window on Wayland never became the frontmost application";
    EXPECT_EQ(workspace->frontmostApplication()->localizedName, QStringLiteral("quillsay_qt_text_fixture"));
}

TEST_F(AtspiWorkspaceSession, XWindowIsReadFromXWaylandWithItsClassNames)
{
    auto x = Window::gtk(QStringLiteral("Window through XWayland"), QStringLiteral("x11"));
    ASSERT_TRUE(inFront(x->pid())) << "the X window never became the frontmost application";
    const RunningApplication application = *workspace->frontmostApplication();
    // The X window's two class names, joined by a slash.
    EXPECT_EQ(application.windowClass, QStringLiteral("zenity/Zenity"));

    // A native window takes over; XWayland's hint must not keep the X window in front.
    auto native = Window::gtk(QStringLiteral("Native window after the X one"));
    // A stale active-window hint from XWayland would keep reporting the X window's pid here until
    // the wait times out.
    EXPECT_TRUE(inFront(native->pid())) << "XWayland's last active window still counted as frontmost";
}

} // namespace
} // namespace quillsay::wayland

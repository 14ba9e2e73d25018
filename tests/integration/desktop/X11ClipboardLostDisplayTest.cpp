// The X11 clipboard when its X server goes away under it (an Xwayland or Xvfb that ends before the
// app does): every later use answers that nothing was done, and none of them waits for ever.

#include "platform/x11/X11Clipboard.h"
#include "support/ScopedEnvironment.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// An X server of the test's own, on a display number it picks itself.
class OwnXServer {
public:
    OwnXServer()
    {
        m_process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                 QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                 QStringLiteral("-screen"), QStringLiteral("0"),
                                                 QStringLiteral("320x240x24")});
        while (m_process.state() != QProcess::NotRunning && !m_process.canReadLine())
            m_process.waitForReadyRead(1000);
        const QByteArray number = m_process.readLine().trimmed();
        if (!number.isEmpty())
            m_display = ":" + number;
    }
    ~OwnXServer() { end(); }

    // Empty when the server did not start.
    const QByteArray& display() const { return m_display; }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QByteArray m_display;
};

TEST(X11ClipboardLostDisplay, EveryUseAfterTheServerEndedAnswersThatNothingWasDone)
{
    OwnXServer server;
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
    ScopedEnvironment display("DISPLAY", server.display());
    x11::X11Clipboard clipboard;
    ASSERT_TRUE(clipboard.isAvailable());
    ASSERT_TRUE(clipboard.setString(QStringLiteral("before")));
    ASSERT_EQ(clipboard.string(), QStringLiteral("before"));

    server.end();
    // The clipboard's thread may see the hang-up before or after any of these; each must come
    // back either way, and none may claim the text was taken or read.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(clipboard.setString(QStringLiteral("after")));
        EXPECT_FALSE(clipboard.string());
        EXPECT_TRUE(clipboard.snapshot().isEmpty());
    }
}

} // namespace
} // namespace quillsay

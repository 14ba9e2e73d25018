// History "Insert" from the settings window: the text goes back to the application the user came
// from, never into Quillsay's own window, and the main thread does not wait for the paste.

#include "state/AppState.h"
#include "state/History.h"

#include "platform/MemoryDefaults.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace quillsay {
namespace {

using namespace quillsay::testing;

RunningApplication application(const QString& name, std::int64_t pid, std::uint64_t window)
{
    return RunningApplication{name, name.toLower(), pid, window, name.toLower() + QLatin1Char('/') + name};
}

// The desktop as the paste meets it: which application is in front, activations that bring one
// forward, and pastes that land in whatever is in front. Called from any thread.
class RecordingDesktop final : public Workspace, public TextContextSource {
public:
    std::optional<RunningApplication> frontmostApplication() override
    {
        std::lock_guard lock(m_mutex);
        return m_frontmost;
    }
    bool activate(const RunningApplication& app) override
    {
        std::lock_guard lock(m_mutex);
        m_log << QStringLiteral("activate ") + app.localizedName;
        if (!activationWorks)
            return false;
        m_frontmost = app;
        return true;
    }
    bool openURL(const QUrl&) override { return false; }

    TextContext getCurrentTextContext() override { return {}; }
    TextContext getTextContextWithCursor() override { return {}; }
    std::optional<QString> captureScreenContext() override { return std::nullopt; }
    bool insertText(const QString& text) override
    {
        // The real paste waits here for the target to read the clipboard.
        const bool released = !holdPaste || pasteMayFinish.tryAcquire(1, 5000);
        std::lock_guard lock(m_mutex);
        m_log << QStringLiteral("insert \"%1\" into %2")
                     .arg(text, m_frontmost ? m_frontmost->localizedName : QStringLiteral("nothing"));
        m_pasteThread = QThread::currentThread();
        m_pasteWasReleased = released;
        return true;
    }

    void setFrontmost(const std::optional<RunningApplication>& app)
    {
        std::lock_guard lock(m_mutex);
        m_frontmost = app;
    }
    QStringList log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    QThread* pasteThread() const
    {
        std::lock_guard lock(m_mutex);
        return m_pasteThread;
    }
    bool pasteWasReleased() const
    {
        std::lock_guard lock(m_mutex);
        return m_pasteWasReleased;
    }

    bool activationWorks = true;
    bool holdPaste = false;
    QSemaphore pasteMayFinish;

private:
    mutable std::mutex m_mutex;
    std::optional<RunningApplication> m_frontmost;
    QStringList m_log;
    QThread* m_pasteThread = nullptr;
    bool m_pasteWasReleased = false;
};

class HistoryInsertTest : public ::testing::Test, protected AppStateHarness {
protected:
    HistoryInsertTest()
    {
        AppStateCollaborators c = collaborators();
        c.context = &desktop;
        c.workspace = &desktop;
        state = std::make_unique<AppState>(c);
        item = HistoryItem::make(QStringLiteral("reuse me"), QStringLiteral("standard"));
    }
    // The user works in an application, then Quillsay's settings window comes to the front.
    void switchTo(const RunningApplication& app)
    {
        desktop.setFrontmost(app);
        state->history().frontmostApplicationDidChange();
    }
    bool waitForLog(int entries) { return QTest::qWaitFor([&] { return desktop.log().size() >= entries; }, 5000); }

    const RunningApplication gedit = application(QStringLiteral("Gedit"), 4242, 7);
    const RunningApplication terminal = application(QStringLiteral("XTerm"), 4343, 9);
    const RunningApplication quillsay = application(QStringLiteral("Quillsay"), QCoreApplication::applicationPid(), 11);
    RecordingDesktop desktop;
    std::unique_ptr<AppState> state;
    HistoryItem item;
};

TEST_F(HistoryInsertTest, TheTextGoesToTheApplicationInFrontBeforeQuillsaysWindow)
{
    switchTo(terminal);
    switchTo(gedit);
    switchTo(quillsay);
    state->history().insertHistoryItem(item);
    ASSERT_TRUE(waitForLog(2));
    EXPECT_EQ(desktop.log(), (QStringList{"activate Gedit", "insert \"reuse me\" into Gedit"}));
    EXPECT_NE(desktop.pasteThread(), QCoreApplication::instance()->thread()) << "the paste runs off the main thread";

    // Insert again from the same window: Quillsay was in front in between, the target stays.
    switchTo(quillsay);
    state->history().insertHistoryItem(item);
    ASSERT_TRUE(waitForLog(4));
    EXPECT_EQ(desktop.log().mid(2), (QStringList{"activate Gedit", "insert \"reuse me\" into Gedit"}));
}

TEST_F(HistoryInsertTest, TheMainThreadKeepsRunningWhileThePasteWaits)
{
    switchTo(gedit);
    switchTo(quillsay);
    desktop.holdPaste = true;
    state->history().insertHistoryItem(item);
    // Had the paste run here, this line would come only after its wait had given up.
    bool mainLoopTurned = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { mainLoopTurned = true; }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    EXPECT_TRUE(mainLoopTurned);
    desktop.pasteMayFinish.release();
    ASSERT_TRUE(waitForLog(2));
    EXPECT_TRUE(desktop.pasteWasReleased()) << "the paste waited on the main thread";
}

TEST_F(HistoryInsertTest, NoOtherApplicationOrOneThatCannotComeBackGetsNoPaste)
{
    // Quillsay has been in front since it started: pasting would type into its own window.
    switchTo(quillsay);
    state->history().insertHistoryItem(item);
    QTest::qWait(100);
    EXPECT_TRUE(desktop.log().isEmpty());

    // The application has gone: it cannot be brought back, and the settings window keeps the keyboard.
    switchTo(gedit);
    switchTo(quillsay);
    desktop.activationWorks = false;
    state->history().insertHistoryItem(item);
    ASSERT_TRUE(waitForLog(1));
    QTest::qWait(100);
    EXPECT_EQ(desktop.log(), QStringList{"activate Gedit"});
}

TEST_F(HistoryInsertTest, WithAnotherApplicationInFrontTheTextGoesThereDirectly)
{
    // Insert reached while Quillsay is not in front (by the accessibility bus, for example).
    switchTo(gedit);
    switchTo(terminal);
    state->history().insertHistoryItem(item);
    ASSERT_TRUE(waitForLog(1));
    EXPECT_EQ(desktop.log(), QStringList{"insert \"reuse me\" into XTerm"});
}

} // namespace
} // namespace quillsay

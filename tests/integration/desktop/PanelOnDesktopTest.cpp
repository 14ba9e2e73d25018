// The recording panel on a real X server with a window manager: it never takes the focus from the
// application the user is dictating into. Also leaves screenshots of its three states in light and
// dark appearance in the build folder (artefacts to look at, not golden files).
#include "platform/MemoryDefaults.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/Settings.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "views/RecordingPanelController.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// Asks xdotool for the title of the window that has the focus, waiting up to 5 s; if xdotool fails
// or times out, the result is an empty string, which matches no title.
QString activeWindowName()
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")});
    xdotool.waitForFinished(5000);
    return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
}

// Each case gets its own AppState, which the harness builds when the fixture is constructed, so
// session changes in one case do not reach the next.
class PanelOnDesktop : public ::testing::Test, protected testing::AppStateHarness {
protected:
    PanelOnDesktop()
    {
        state = start();
    }
    std::unique_ptr<AppState> state;
};

TEST_F(PanelOnDesktop, ShowingThePanelLeavesTheFocusedApplicationFocused)
{
    // Only the display and zenity are checked; the window manager is assumed to come with the
    // desktop session.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("zenity")).isEmpty())
        GTEST_SKIP() << "needs the desktop session (display, window manager, zenity)";
    QProcess zenity;
    zenity.start(QStringLiteral("zenity"), {QStringLiteral("--entry"), QStringLiteral("--title=Dictation target")});
    // The zenity entry must hold the focus before the panel appears; otherwise the checks below
    // would pass without testing anything.
    ASSERT_TRUE(QTest::qWaitFor([] { return activeWindowName() == QStringLiteral("Dictation target"); }, 15000))
        << "zenity never became the active window";

    // No actions are given, because this case presses no button and only watches the focus.
    RecordingPanelController controller(state->session(), state->settings(), {});
    state->session().setIsRecording(true);
    controller.showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
    // A short pause lets the window manager act on any focus change before the title is read.
    QTest::qWait(300);
    EXPECT_EQ(activeWindowName(), QStringLiteral("Dictation target"));
    // The session goes from uploading to a shown result, as a dictation does, and the focus is
    // checked again once the result card is up.
    state->session().setIsUploading(true);
    state->session().setTranscriptionResult(QStringLiteral("Thanks for the update."));
    state->session().setShowingTranscriptionResult(true);
    state->session().setIsUploading(false);
    QTest::qWait(300);
    EXPECT_EQ(activeWindowName(), QStringLiteral("Dictation target")) << "the result card does not take it either";

    zenity.kill();
    zenity.waitForFinished();
}

TEST_F(PanelOnDesktop, ScreenshotsOfEveryStateInLightAndDark)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs a display";
    // The folder comes from a compile-time macro, and mkpath creates it if it is missing.
    const QString folder = QStringLiteral(QUILLSAY_ARTIFACTS_DIR);
    QDir().mkpath(folder);
    // The dark palette copies the current one and overrides six roles, so every other role stays
    // as in light.
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(236, 236, 236));
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::Text, QColor(236, 236, 236));
    dark.setColor(QPalette::Mid, QColor(80, 80, 84));
    dark.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    // The palette is set before each pass builds a new controller, so the panel is made and
    // grabbed in that appearance.
    for (const auto& [appearance, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
        QApplication::setPalette(palette);
        RecordingPanelController controller(state->session(), state->settings(), {[] {}, [] {}, [] {}, [] {}, [](const QString&) { return false; }, {}, {}});
        // The previous pass ended on a shown result, so the session is reset to plain recording
        // first.
        state->session().setShowingTranscriptionResult(false);
        state->session().setIsUploading(false);
        state->session().setIsRecording(true);
        state->session().setCurrentAudioLevel(0.35);
        controller.showPanel();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));
        QTest::qWait(200);
        const auto save = [&](const char* name) {
            // For example, the dark pass gives names such as panel-recording-dark.png.
            const QString path = QDir(folder).filePath(QStringLiteral("panel-%1-%2.png").arg(name, appearance));
            EXPECT_TRUE(controller.window()->grab().save(path)) << qPrintable(path);
        };
        save("recording");
        state->session().setIsRecording(false);
        state->session().setIsUploading(true);
        QTest::qWait(400);
        save("processing");
        state->session().setTranscriptionResult(QStringLiteral("Dear team, the release moves to Thursday so that the last "
                                                     "fixes can land. Thanks for your patience."));
        state->session().setShowingTranscriptionResult(true);
        state->session().setIsUploading(false);
        QTest::qWait(200);
        save("result");
        // The panel is hidden before the controller is destroyed at the end of the pass.
        controller.hidePanel();
    }
    // The original palette is restored so that later cases in this process do not run in dark.
    QApplication::setPalette(light);
}

} // namespace
} // namespace quillsay

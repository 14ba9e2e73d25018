// History "Insert" on the session's desktop: the user types in a GTK entry, opens Quillsay's
// settings window (a window of this process takes the keyboard) and chooses Insert. The text
// lands in the GTK entry, through the real window manager, X clipboard and XTEST keys, and not
// in the settings window's own field.
#include "context/ContextService.h"
#include "platform/MemoryDefaults.h"
#include "platform/x11/ActiveWindowWatcher.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyPoster.h"
#include "platform/x11/X11Workspace.h"
#include "state/AppState.h"
#include "state/History.h"
#include "support/AppStateHarness.h"
#include "support/ContextFakes.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using namespace quillsay::testing;

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(HistoryInsertOnDesktop, TheTextLandsInTheApplicationUsedBeforeTheSettingsWindow)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("QUILLSAY_DESKTOP_SESSION"))
        GTEST_SKIP() << "needs the desktop of scripts/desktop-session";
    x11::X11Workspace workspace;
    x11::X11Clipboard clipboard;
    x11::X11KeyPoster keys;
    ASSERT_TRUE(workspace.isAvailable() && clipboard.isAvailable() && keys.isAvailable());
    FakeAccessibility unusedByThePaste;
    ContextService context(ContextService::Seams{&unusedByThePaste, &clipboard, &keys, &workspace, nullptr, nullptr});
    AppStateHarness harness;
    AppStateCollaborators collaborators = harness.collaborators();
    collaborators.context = &context;
    collaborators.workspace = &workspace;
    AppState state(collaborators);
    // As the app wires it.
    x11::ActiveWindowWatcher activeWindow;
    ASSERT_TRUE(activeWindow.isWatching());
    QObject::connect(&activeWindow, &x11::ActiveWindowWatcher::activeApplicationChanged, &state.history(),
                     &History::frontmostApplicationDidChange);

    // The user's application: a GTK entry holding "Dear team", the cursor at its end.
    QProcess zenity;
    zenity.start(QStringLiteral("zenity"), {"--entry", "--title=History target", "--entry-text=Dear team"});
    ASSERT_TRUE(zenity.waitForStarted());
    QString target;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        target = run(QStringLiteral("xdotool"), {"search", "--name", "^History target$"}).section('\n', 0, 0);
        return !target.isEmpty();
    }, 10000));
    run(QStringLiteral("xdotool"), {"windowactivate", "--sync", target});
    run(QStringLiteral("xdotool"), {"key", "End"});
    QTest::qWait(300);

    // Quillsay's settings window comes to the front with a field of its own.
    QWidget settings;
    settings.setWindowTitle(QStringLiteral("Quillsay Settings"));
    auto* ownField = new QLineEdit(&settings);
    (new QVBoxLayout(&settings))->addWidget(ownField);
    settings.resize(300, 100);
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    run(QStringLiteral("xdotool"), {"windowactivate", "--sync", QString::number(settings.winId())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.isActiveWindow(); }, 5000));
    ownField->setFocus();

    state.history().insertHistoryItem(HistoryItem::make(QStringLiteral(" from history"), QStringLiteral("standard")));
    // The entry answers Return by printing its text and closing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run(QStringLiteral("xdotool"), {"getactivewindow"}) == target; }, 5000))
        << "the GTK window did not come back to the front";
    QTest::qWait(1000);
    run(QStringLiteral("xdotool"), {"key", "Return"});
    ASSERT_TRUE(zenity.waitForFinished(5000));
    EXPECT_EQ(QString::fromUtf8(zenity.readAllStandardOutput()).trimmed(), QStringLiteral("Dear team from history"));
    EXPECT_EQ(ownField->text(), QString()) << "nothing went into Quillsay's own window";
}

} // namespace
} // namespace quillsay

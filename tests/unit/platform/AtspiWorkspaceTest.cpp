// The Wayland workspace's decisions: which application is in front when the accessibility bus and
// XWayland each say something, when a window counts as brought back, and when the active
// application changed. The bus and XWayland are scripted here; the real ones are tested in
// headless compositors (tests/integration/wayland).
#include "platform/wayland/AtspiWorkspace.h"

#include "support/ContextFakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace quillsay::wayland {
namespace {

using testing::FakeWorkspace;

// Stands in for the accessibility bus: activeWindow returns whatever a case last put in active.
class ScriptedWindows final : public ActiveWindowSource {
public:
    std::optional<AccessibleWindow> activeWindow() override { return active; }
    std::optional<AccessibleWindow> active;
};

// The two editor windows share bus name, application name and process 410 and differ only in
// object path, so they tell a change of window apart from a change of application.
const AccessibleWindow editor{QStringLiteral(":1.20"), QStringLiteral("/org/a11y/atspi/accessible/3"),
                              QStringLiteral("gedit"), 410};
const AccessibleWindow editorSecondWindow{QStringLiteral(":1.20"), QStringLiteral("/org/a11y/atspi/accessible/9"),
                                          QStringLiteral("gedit"), 410};
const AccessibleWindow terminal{QStringLiteral(":1.31"), QStringLiteral("/org/a11y/atspi/accessible/1"),
                                QStringLiteral("lxterminal"), 520};

// Builds an application record the way XWayland's workspace reports one, with the window class
// joined as instance/className, for example xterm/XTerm.
RunningApplication xWindow(std::int64_t process, std::uint64_t window, const QString& instance, const QString& className)
{
    RunningApplication application;
    application.localizedName = className;
    application.bundleIdentifier = instance;
    application.processIdentifier = process;
    application.windowId = window;
    application.windowClass = instance + QLatin1Char('/') + className;
    return application;
}

const RunningApplication xterm = xWindow(630, 0x600003, QStringLiteral("xterm"), QStringLiteral("XTerm"));
// Shares process 410 with the native editor windows: one application showing windows on both
// sides.
const RunningApplication geditThroughXWayland = xWindow(410, 0x800007, QStringLiteral("gedit"), QStringLiteral("Gedit"));

// Both pointers are non-owning views into objects the workspace owns, valid only while workspace
// lives; x stays null without XWayland.
struct Desktop {
    ScriptedWindows* windows = nullptr;
    FakeWorkspace* x = nullptr;
    std::unique_ptr<AtspiWorkspace> workspace;
};

// Without XWayland a null workspace is passed in, and the scripted bus is then the only source.
Desktop makeDesktop(bool withXWayland = true)
{
    Desktop desktop;
    auto windows = std::make_unique<ScriptedWindows>();
    desktop.windows = windows.get();
    std::unique_ptr<Workspace> x;
    if (withXWayland) {
        auto fake = std::make_unique<FakeWorkspace>();
        desktop.x = fake.get();
        x = std::move(fake);
    }
    desktop.workspace = std::make_unique<AtspiWorkspace>(std::move(windows), std::move(x));
    return desktop;
}

// The record the workspace should give for a bus window: the application name serves as both
// names, the window id comes from windowIdentity, and no window class is set.
RunningApplication fromBus(const AccessibleWindow& window)
{
    RunningApplication application;
    application.localizedName = window.applicationName;
    application.bundleIdentifier = window.applicationName;
    application.processIdentifier = window.processId;
    application.windowId = AtspiWorkspace::windowIdentity(window);
    return application;
}

struct FrontmostCase {
    const char* situation;
    std::optional<AccessibleWindow> busActive;
    std::optional<RunningApplication> xActive;
    std::optional<RunningApplication> expected;
};

TEST(AtspiWorkspace, FrontmostApplicationComesFromTheBusOrFromXWayland)
{
    // Read together, the cases show XWayland's record winning only when its process matches the
    // bus window's (gedit, 410). When the processes differ, the bus window wins.
    const FrontmostCase cases[] = {
        {"a native window is active, XWayland names none", editor, std::nullopt, fromBus(editor)},
        {"an X application that is not on the bus is active", std::nullopt, xterm, xterm},
        {"an X window of an application the bus also shows active", editor, geditThroughXWayland, geditThroughXWayland},
        {"XWayland's hint is left from an X window, a native one is active now", terminal, xterm, fromBus(terminal)},
        {"nothing is active anywhere", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const FrontmostCase& c : cases) {
        Desktop desktop = makeDesktop();
        desktop.windows->active = c.busActive;
        desktop.x->frontmost = c.xActive;
        EXPECT_EQ(desktop.workspace->frontmostApplication(), c.expected) << c.situation;
        // frontmostProcess must follow the same choice, giving the chosen record's process or
        // nothing.
        const std::optional<qint64> process =
            c.expected ? std::optional<qint64>(c.expected->processIdentifier) : std::nullopt;
        EXPECT_EQ(desktop.workspace->frontmostProcess(), process) << c.situation;
    }
}

TEST(AtspiWorkspace, WithoutXWaylandOnlyTheBusCounts)
{
    Desktop desktop = makeDesktop(false);
    EXPECT_EQ(desktop.workspace->frontmostApplication(), std::nullopt);
    desktop.windows->active = terminal;
    EXPECT_EQ(desktop.workspace->frontmostApplication(), fromBus(terminal));
    // An X window's record (from before XWayland went) cannot be brought back.
    EXPECT_FALSE(desktop.workspace->activate(xterm));
}

TEST(AtspiWorkspace, NativeWindowIsKnownByItsBusNameAndPath)
{
    // The identity comes from the window's bus name and object path, so it is the same on each
    // call and differs between two windows of one application.
    const std::uint64_t id = AtspiWorkspace::windowIdentity(editor);
    EXPECT_EQ(AtspiWorkspace::windowIdentity(editor), id) << "the same window must keep its identity";
    EXPECT_NE(AtspiWorkspace::windowIdentity(editorSecondWindow), id) << "another window of the same application";
    EXPECT_NE(AtspiWorkspace::windowIdentity(terminal), id);
    // Never mistaken for an X window id.
    EXPECT_GT(id, std::uint64_t(0xffffffffu));
}

struct ActivationCase {
    const char* situation;
    RunningApplication target;
    std::optional<AccessibleWindow> busActive; // at the moment of the activation
    std::optional<RunningApplication> xActive;
    bool xRefuses;
    bool expected;
    bool xAsked; // whether XWayland's workspace was asked to bring the window back
};

TEST(AtspiWorkspace, NativeWindowCountsAsBroughtBackOnlyWhileItIsStillActive)
{
    // A record with a process but no window id, so it can be matched only by process.
    RunningApplication processOnly;
    processOnly.localizedName = QStringLiteral("gedit");
    processOnly.processIdentifier = 410;
    RunningApplication nothingKnown;

    // Native targets are judged only by what the bus shows as active when activate is called, and
    // XWayland is never asked. An X target such as xterm goes to XWayland even while the bus shows
    // another window, and the result is whatever XWayland answers.
    const ActivationCase cases[] = {
        {"the native window still holds the keyboard", fromBus(editor), editor, std::nullopt, false, true, false},
        {"another application's window took over", fromBus(editor), terminal, std::nullopt, false, false, false},
        {"another window of the same application took over", fromBus(editor), editorSecondWindow, std::nullopt, false,
         false, false},
        {"no window is active", fromBus(editor), std::nullopt, std::nullopt, false, false, false},
        {"an X window is brought back through XWayland", xterm, terminal, std::nullopt, false, true, true},
        {"XWayland could not bring the X window back", xterm, terminal, std::nullopt, true, false, true},
        {"only the process is known, and it is in front", processOnly, editor, std::nullopt, false, true, false},
        {"only the process is known, and another one is in front", processOnly, terminal, std::nullopt, false, false,
         false},
        {"nothing is known of the application", nothingKnown, editor, std::nullopt, false, false, false},
    };
    for (const ActivationCase& c : cases) {
        Desktop desktop = makeDesktop();
        desktop.windows->active = c.busActive;
        desktop.x->frontmost = c.xActive;
        desktop.x->refuseActivation = c.xRefuses;
        EXPECT_EQ(desktop.workspace->activate(c.target), c.expected) << c.situation;
        EXPECT_EQ(!desktop.x->activated.empty(), c.xAsked) << c.situation;
        // The second condition keeps front() off an empty list when the previous expectation has
        // already failed.
        if (c.xAsked && !desktop.x->activated.empty()) {
            EXPECT_EQ(desktop.x->activated.front(), c.target) << c.situation;
        }
    }
}

TEST(AtspiWorkspace, SaysWhenAnotherApplicationIsInFront)
{
    Desktop desktop = makeDesktop();
    desktop.windows->active = editor;
    // This baseline call comes before the spy is made, so any signal it sends is not counted.
    desktop.workspace->activeWindowMayHaveChanged(); // what was in front when Quillsay started
    QSignalSpy changes(desktop.workspace.get(), &AtspiWorkspace::activeApplicationChanged);

    // Each step: what is in front now, and whether that is a change of application.
    struct Step {
        const char* situation;
        std::optional<AccessibleWindow> busActive;
        std::optional<RunningApplication> xActive;
        bool changed;
    };
    // Changes are judged by application, not by window. A second editor window raises nothing,
    // while losing focus altogether, or moving to an X application seen only through XWayland,
    // does.
    const Step steps[] = {
        {"the same window again", editor, std::nullopt, false},
        {"another window of the same application", editorSecondWindow, std::nullopt, false},
        {"a terminal", terminal, std::nullopt, true},
        {"the focus went to nothing", std::nullopt, std::nullopt, true},
        {"an X application", std::nullopt, xterm, true},
        {"back to the editor", editor, std::nullopt, true},
    };
    for (const Step& step : steps) {
        // Cleared each step so that only this step's signals count.
        changes.clear();
        desktop.windows->active = step.busActive;
        desktop.x->frontmost = step.xActive;
        desktop.workspace->activeWindowMayHaveChanged();
        EXPECT_EQ(!changes.isEmpty(), step.changed) << step.situation;
    }
}

} // namespace
} // namespace quillsay::wayland

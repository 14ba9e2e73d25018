/*
 * Drives ContextService through fakes for accessibility, clipboard, key posting, workspace and
 * alerts, and checks both its results and the lines it writes to a real log file in a temporary
 * folder. The cases cover the text-input decision tree, reading the focused field's text context,
 * placing the cursor marker and collecting screen text within bounds. They also cover the
 * clipboard copy fallback for selections, and insertion, which writes the clipboard, sends a paste
 * chord and puts the former clipboard contents back. Many expectations are exact log or printed
 * lines, so rewording a message in the service breaks these tests.
 */
#include "context/ContextService.h"
#include "context/PasteText.h"

#include "platform/Logger.h"
#include "support/ContextFakes.h"
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// The format name given to plain-text entries in the fake clipboard's format lists below.
const QString textPlain = QStringLiteral("text/plain;charset=utf-8");

class ContextServiceTest : public ::testing::Test {
public: // open to the tables of cases below
    // Members initialize in declaration order: the log folder must exist before the logger, and
    // the service comes last because it holds pointers to the fixture's fakes and logger.
    ContextServiceTest()
        : logger(std::make_unique<Logger>(logFolder.path(), QDate::currentDate())),
          service(ContextService::Seams{&accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()})
    {
    }

    // The lines logged so far, without their time stamps: "[LEVEL] message".
    QStringList logLines()
    {
        // Flushing first puts lines still held by the logger into the file, so a line logged just
        // before the call is not missed.
        logger->flush();
        QFile file(logger->logFilePath());
        // An unreadable log reads as no lines, so the checks then fail instead of crashing.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            // For a line such as "[12:00] [INFO] x", the cut lands on the first bracket's end and
            // mid(cut + 2) keeps "[INFO] x"; lines without the separator, such as the trailing
            // empty one, are dropped.
            const qsizetype cut = line.indexOf(QStringLiteral("] ["));
            if (cut >= 0)
                lines << line.mid(cut + 2);
        }
        return lines;
    }
    bool logged(const QString& line) { return logLines().contains(line); }

    // A text field with the given value and selection, focused.
    FakeElementRef focusTextField(const QString& value, const std::optional<QString>& selection)
    {
        auto field = makeElement(QStringLiteral("AXTextField"));
        field->set(QStringLiteral("AXValue"), value);
        // std::nullopt leaves AXSelectedText unset, unlike an empty string, which counts as a
        // selection; only the unset case sends the service to the clipboard fallback.
        if (selection)
            field->set(QStringLiteral("AXSelectedText"), *selection);
        accessibility.focus(field);
        return field;
    }

    QTemporaryDir logFolder;
    std::unique_ptr<Logger> logger;
    FakeAccessibility accessibility;
    FakeClipboard clipboard;
    RecordingKeyPoster keys;
    FakeWorkspace workspace;
    ScriptedAlerts alerts;
    ContextService service;
};

// ---- The decision tree -------------------------------------------------------------------------

struct TreeCase {
    // Also used as the generated test name, so it must hold only letters, digits and underscores.
    const char* name;
    std::function<FakeElementRef()> build; // returns the element to judge; its AXRole is the role
    bool expected;
    const char* decidingLine;              // the log line that must appear
};

// Builds an AXScrollArea as the first child of an AXSplitGroup, followed by the given siblings,
// and links only the scroll area back through AXParent, so the service can walk up and list its
// siblings.
FakeElementRef scrollAreaInSplitGroup(std::initializer_list<FakeElementRef> siblings)
{
    auto group = makeElement(QStringLiteral("AXSplitGroup"));
    auto scroll = makeElement(QStringLiteral("AXScrollArea"));
    QList<AccessibleRef> children{scroll};
    for (const auto& sibling : siblings)
        children << sibling;
    group->set(QStringLiteral("AXChildren"), children);
    scroll->set(QStringLiteral("AXParent"), AccessibleRef(group));
    return scroll;
}

// Sets only the attribute-name list (AXRole plus the given names), with no values, so the web-area
// rules see which names are present.
FakeElementRef webArea(std::initializer_list<const char*> names)
{
    auto web = makeElement(QStringLiteral("AXWebArea"));
    QStringList list{QStringLiteral("AXRole")};
    for (const char* name : names)
        list << QLatin1String(name);
    web->names = list;
    return web;
}

// Each row names one rule of isTextInput and the log line showing which branch decided. Roles
// match exactly and case-sensitively. A web area needs both editable-ancestor names, and the
// compose-window rule needs the three marked-range names plus an AXValue. A scroll area is judged
// by its split-group siblings first, then by its parent's window document, then by its contents.
const TreeCase treeCases[] = {
    {"NoRole", [] { return makeElement(); }, false, "[ERROR] Element not recognized as text input"},
    {"TextArea", [] { return makeElement(QStringLiteral("AXTextArea")); }, true,
     "[SUCCESS] Element matched standard text input role: AXTextArea"},
    {"TextField", [] { return makeElement(QStringLiteral("AXTextField")); }, true,
     "[SUCCESS] Element matched standard text input role: AXTextField"},
    {"TextBox", [] { return makeElement(QStringLiteral("AXTextBox")); }, true,
     "[SUCCESS] Element matched standard text input role: AXTextBox"},
    {"ComboBox", [] { return makeElement(QStringLiteral("AXComboBox")); }, true,
     "[SUCCESS] Element matched standard text input role: AXComboBox"},
    {"SearchField", [] { return makeElement(QStringLiteral("AXSearchField")); }, true,
     "[SUCCESS] Element matched standard text input role: AXSearchField"},
    {"RoleComparedCaseSensitively", [] { return makeElement(QStringLiteral("AXTextfield")); }, false,
     "[ERROR] Element not recognized as text input"},
    {"Button", [] { return makeElement(QStringLiteral("AXButton")); }, false,
     "[ERROR] Element not recognized as text input"},
    {"WebAreaBothEditableAncestors", [] { return webArea({"AXHighestEditableAncestor", "AXEditableAncestor"}); },
     true, "[SUCCESS] Web element has editing capabilities (Chrome-style)"},
    {"WebAreaOneEditableAncestorOnly", [] { return webArea({"AXEditableAncestor"}); }, false,
     "[ERROR] Element not recognized as text input"},
    {"WebAreaComposeWindow",
     [] {
         auto web = webArea({"AXEditableAncestor", "AXTextInputMarkedRange", "AXTextInputMarkedTextMarkerRange",
                             "AXVisibleCharacterRange"});
         web->set(QStringLiteral("AXValue"), 3.0); // any type counts for this rule
         return web;
     },
     true, "[SUCCESS] Mail.app compose window detected"},
    {"WebAreaComposeWindowWithoutValue",
     [] {
         // Without an AXValue the three range names alone do not satisfy the compose-window rule.
         return webArea({"AXTextInputMarkedRange", "AXTextInputMarkedTextMarkerRange", "AXVisibleCharacterRange"});
     },
     false, "[ERROR] Element not recognized as text input"},
    {"SplitSiblingWithEditingAttribute",
     [] {
         auto sibling = makeElement(QStringLiteral("AXGroup"));
         // The sibling's AXGroup role matches nothing; only its selected-range value decides.
         sibling->set(QStringLiteral("AXSelectedTextRange"), AXRange{0, 0});
         return scrollAreaInSplitGroup({sibling});
     },
     true, "[SUCCESS] Found text editing attributes on sibling"},
    {"SplitSiblingTextRole",
     [] { return scrollAreaInSplitGroup({makeElement(QStringLiteral("AXTextArea"))}); }, true,
     "[SUCCESS] Found text-related sibling role: AXTextArea"},
    {"SplitSiblingEditorRole",
     [] { return scrollAreaInSplitGroup({makeElement(QStringLiteral("AXSourceEditor"))}); }, true,
     "[SUCCESS] Found text-related sibling role: AXSourceEditor"},
    {"SplitSiblingWithText",
     [] {
         auto sibling = makeElement(QStringLiteral("AXGroup"));
         sibling->set(QStringLiteral("AXValue"), QStringLiteral("draft"));
         return scrollAreaInSplitGroup({sibling});
     },
     true, "[SUCCESS] Found text content in sibling"},
    {"SplitSiblingWithEmptyTextFallsThrough",
     [] {
         auto sibling = makeElement(QStringLiteral("AXGroup"));
         // An empty string value is not text content, so the walk logs the value and goes on,
         // ending false.
         sibling->set(QStringLiteral("AXValue"), QString());
         return scrollAreaInSplitGroup({sibling});
     },
     false, "[INFO] Value: "},
    {"SplitSiblingWithUnreadableNamesIsSkipped",
     [] {
         auto sibling = makeElement(QStringLiteral("AXTextArea"));
         // A sibling whose attribute names cannot be read is skipped whole, even though its role
         // alone would match.
         sibling->namesReadable = false;
         return scrollAreaInSplitGroup({sibling});
     },
     false, "[ERROR] Element not recognized as text input"},
    {"ParentNotSplitGroupWindowWithDocument",
     [] {
         // The parent is an AXGroup, not a split group, so the sibling rule never runs and the
         // parent's window with an AXDocument decides.
         auto window = makeElement(QStringLiteral("AXWindow"));
         window->set(QStringLiteral("AXDocument"), QStringLiteral("file:///notes.txt"));
         auto parent = makeElement(QStringLiteral("AXGroup"));
         parent->set(QStringLiteral("AXWindow"), AccessibleRef(window));
         auto scroll = makeElement(QStringLiteral("AXScrollArea"));
         scroll->set(QStringLiteral("AXParent"), AccessibleRef(parent));
         return scroll;
     },
     true, "[SUCCESS] Found document window"},
    {"UnreadableParentNamesStillChecksWindow",
     [] {
         auto window = makeElement(QStringLiteral("AXWindow"));
         window->set(QStringLiteral("AXDocument"), QStringLiteral("file:///a"));
         auto parent = makeElement(QStringLiteral("AXSplitGroup"));
         parent->set(QStringLiteral("AXWindow"), AccessibleRef(window));
         parent->set(QStringLiteral("AXChildren"), elementList({makeElement(QStringLiteral("AXTextArea"))}));
         // Although the split group has a text-area child, its unreadable names keep the sibling
         // rule from deciding, and the window document still yields true.
         parent->namesReadable = false;
         auto scroll = makeElement(QStringLiteral("AXScrollArea"));
         scroll->set(QStringLiteral("AXParent"), AccessibleRef(parent));
         return scroll;
     },
     true, "[SUCCESS] Found document window"},
    {"WindowWithoutDocumentFallsToContents",
     [] {
         // This window has no AXDocument, so the decision falls to the scroll area's AXContents,
         // where a character count counts as a text-related attribute.
         auto window = makeElement(QStringLiteral("AXWindow"));
         auto parent = makeElement(QStringLiteral("AXGroup"));
         parent->set(QStringLiteral("AXWindow"), AccessibleRef(window));
         auto content = makeElement(QStringLiteral("AXGroup"));
         content->set(QStringLiteral("AXNumberOfCharacters"), 12.0);
         auto scroll = makeElement(QStringLiteral("AXScrollArea"));
         scroll->set(QStringLiteral("AXParent"), AccessibleRef(parent));
         scroll->set(QStringLiteral("AXContents"), elementList({content}));
         return scroll;
     },
     true, "[SUCCESS] Found text-related attributes in scroll area content"},
    {"ContentsWithoutTextAttributes",
     [] {
         auto scroll = makeElement(QStringLiteral("AXScrollArea"));
         // Image content has no text attributes: its role is logged and the tree ends false.
         scroll->set(QStringLiteral("AXContents"), elementList({makeElement(QStringLiteral("AXImage"))}));
         return scroll;
     },
     false, "[INFO] Content role: AXImage"},
    {"BareScrollArea", [] { return makeElement(QStringLiteral("AXScrollArea")); }, false,
     "[ERROR] Element not recognized as text input"},
};

// Each instantiation gets a fresh fixture, so its log holds only this case's lines.
class DecisionTreeTest : public ContextServiceTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(DecisionTreeTest, DecidesAndLogsTheRule)
{
    const TreeCase& c = GetParam();
    FakeElementRef element = c.build();
    EXPECT_EQ(service.isTextInput(element, element->string(QStringLiteral("AXRole"))), c.expected);
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QLatin1String(c.decidingLine))) << lines.join('\n').toStdString();
    ASSERT_FALSE(lines.isEmpty());
    // Every decision opens with the same INFO line, so on a fresh log it must be the first line.
    EXPECT_TRUE(lines.first().startsWith(QLatin1String("[INFO] Checking if element is text input. Role: ")));
}

// Each row's name becomes the test name suffix, for example Rules/DecisionTreeTest.TextArea.
INSTANTIATE_TEST_SUITE_P(Rules, DecisionTreeTest, ::testing::ValuesIn(treeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ContextServiceTest, SplitGroupLogShowsEachSiblingNumberedFromOne)
{
    // This sibling's names list holds only AXRole, printed as ["AXRole"], and gives no editing
    // attribute, so the third sibling's AXTextArea role decides.
    auto other = makeElement(QStringLiteral("AXGroup"));
    other->names = QStringList{QStringLiteral("AXRole")};
    auto scroll = scrollAreaInSplitGroup({other, makeElement(QStringLiteral("AXTextArea"))});
    EXPECT_TRUE(service.isTextInput(scroll, QStringLiteral("AXScrollArea")));
    const QStringList lines = logLines();
    // The count includes the scroll area itself, since it is the group's first child, and
    // numbering starts at one with it.
    EXPECT_TRUE(lines.contains("[INFO] Found 3 siblings"));
    EXPECT_TRUE(lines.contains("[INFO] Sibling 1 role: AXScrollArea"));
    EXPECT_TRUE(lines.contains("[INFO] Sibling 2 role: AXGroup"));
    EXPECT_TRUE(lines.contains("[INFO] Attributes: [\"AXRole\"]"));
    EXPECT_TRUE(lines.contains("[INFO] Sibling 3 role: AXTextArea"));
}

// ---- getCurrentTextContext ---------------------------------------------------------------------

TEST_F(ContextServiceTest, ReadsTextSelectionAndRichTextOfAFocusedField)
{
    // The frontmost application gives the name and bundle id printed in the log.
    workspace.frontmost = RunningApplication{"Gedit", "gedit", 42, 7, "gedit/Gedit"};
    auto window = makeElement(QStringLiteral("AXWindow"));
    window->set(QStringLiteral("AXTitle"), QStringLiteral("notes.txt"));
    // The active window is read from the system-wide element, apart from the focused field, for
    // the Active Window line.
    accessibility.systemWide->set(QStringLiteral("AXFocusedWindow"), AccessibleRef(window));
    auto field = focusTextField(QStringLiteral("hello world"), QStringLiteral("world"));
    // Rich text support is judged from the field's attribute names; with those unreadable it is
    // false (see UnreadableNamesMeanNoRichTextAndNoLine).
    field->set(QStringLiteral("AXRTFForRange"), true);

    const TextContext context = service.getCurrentTextContext();
    // By the cases in this file: a leading flag, then the text, the selected text and rich text
    // support.
    EXPECT_EQ(context, (TextContext{true, QStringLiteral("hello world"), QStringLiteral("world"), true}));
    EXPECT_TRUE(service.isAuthorized());
    const QStringList lines = logLines();
    const QStringList expectedInOrder = {
        "[INFO] ", // the blank separator: the message is two newlines
        "[INFO] Getting current text context",
        "[INFO] Active Application: Gedit (Bundle ID: gedit)",
        "[INFO] Active Window: notes.txt",
        "[INFO] Focused element role: AXTextField",
        "[INFO] Checking if element is text input. Role: AXTextField",
        "[SUCCESS] Element matched standard text input role: AXTextField",
        "[INFO] Text value present: true",
        "[INFO] Selected text present: true",
        "[INFO] Rich text support: true",
        "[SUCCESS] Successfully created text context",
    };
    // Each expected line must be found after the previous match, so other lines between them are
    // allowed but a change of order fails.
    qsizetype from = 0;
    for (const QString& line : expectedInOrder) {
        const qsizetype at = lines.indexOf(line, from);
        ASSERT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\n" << lines.join('\n').toStdString();
        from = at + 1;
    }
    EXPECT_TRUE(keys.events.empty()) << "a readable selection needs no copy chord";
}

TEST_F(ContextServiceTest, EmptySelectionCountsAsSelection)
{
    // An empty but present AXSelectedText is a selection, so no copy chord is sent.
    focusTextField(QStringLiteral("abc"), QString());
    const TextContext context = service.getCurrentTextContext();
    EXPECT_EQ(context.selectedText, QString());
    EXPECT_TRUE(keys.events.empty());
    EXPECT_TRUE(logged("[INFO] Selected text present: true"));
}

TEST_F(ContextServiceTest, FailuresEndInTheEmptyContextWithTheirLine)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* line;
        bool alert;
    };
    // Each case resets trust and the system-wide element, then breaks one step; only the disabled
    // API queues an alert, and untrusted access does not.
    const Case cases[] = {
        {"untrusted", [this] { accessibility.trusted = false; }, "[ERROR] Not authorized for accessibility access", false},
        {"api disabled",
         [this] { accessibility.systemWide->fail(QStringLiteral("AXFocusedUIElement"), AXError::apiDisabled); },
         "[ERROR] Accessibility API is disabled", true},
        {"other error",
         [this] { accessibility.systemWide->fail(QStringLiteral("AXFocusedUIElement"), AXError::cannotComplete); },
         "[ERROR] Failed to get focused element. Error: -25204 (cannotComplete)", false},
        {"no value",
         [this] { accessibility.systemWide->set(QStringLiteral("AXFocusedUIElement"), std::monostate{}); },
         "[ERROR] Failed to get valid UI element from focused element", false},
        {"not a text input", [this] { accessibility.focus(makeElement(QStringLiteral("AXButton"))); },
         "[ERROR] Element not recognized as text input", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accessibility.trusted = true;
        // A fresh system-wide element drops the previous case's focus and failures.
        accessibility.systemWide = std::make_shared<FakeElement>();
        alerts.shown.clear();
        c.arrange();
        EXPECT_EQ(service.getCurrentTextContext(), TextContext{});
        EXPECT_EQ(service.isAuthorized(), accessibility.trusted);
        EXPECT_TRUE(logged(QLatin1String(c.line)));
        // Alerts are queued on the event loop, so they are counted only after it runs.
        QCoreApplication::processEvents();
        EXPECT_EQ(alerts.shown.size(), c.alert ? 1u : 0u);
    }
    // Not a text input is reported twice: by the tree and again by the caller.
    EXPECT_EQ(logLines().count("[ERROR] Element not recognized as text input"), 2);
}

TEST_F(ContextServiceTest, UnreadableNamesMeanNoRichTextAndNoLine)
{
    auto field = focusTextField(QStringLiteral("x"), QString());
    field->namesReadable = false;
    // With unreadable names the rich text check logs no line at all, rather than logging false.
    EXPECT_FALSE(service.getCurrentTextContext().supportsRichText);
    for (const QString& line : logLines())
        EXPECT_FALSE(line.contains(QLatin1String("Rich text support"))) << line.toStdString();
}

TEST_F(ContextServiceTest, AccessibilityAlertOpensHelpOnlyOnFirstButton)
{
    // The fake answers with a button index: 1 is Cancel, so no help page opens.
    alerts.answers = {1};
    service.showAccessibilityAlert();
    EXPECT_TRUE(alerts.shown.empty()) << "the alert is queued, never shown synchronously";
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Accessibility Access Required");
    EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"Open Help", "Cancel"}));
    EXPECT_FALSE(alerts.shown[0].informativeText.contains("System Settings"));
    EXPECT_TRUE(alerts.shown[0].informativeText.contains("Grant Access"));
    EXPECT_TRUE(workspace.opened.empty());

    // Index 0 is Open Help, which opens one URL whose path ends in /install-help.
    alerts.answers = {0};
    service.showAccessibilityAlert();
    QCoreApplication::processEvents();
    ASSERT_EQ(workspace.opened.size(), 1u);
    EXPECT_TRUE(workspace.opened[0].path().endsWith("/install-help"));
}

// ---- Cursor marker ------------------------------------------------------------------------------

TEST(CursorMarker, PlacedOverSelectionElseAtLocation)
{
    struct Case {
        QString text;
        std::optional<QString> selection;
        qint64 location;
        QString expected;
    };
    // A selection found in the text is replaced by the marker at its first occurrence; otherwise
    // the marker goes at the location, clamped to the text and counted in user-perceived
    // characters. "abc" at 99 clamps to 3, giving "abc[_CURSOR_]", and at -3 clamps to 0. In the
    // last row, location 2 falls after the emoji and the accented e, whatever their code unit
    // counts.
    const Case cases[] = {
        {"hello world", QStringLiteral("world"), 6, "hello [_CURSOR_]"},
        {"abc", std::nullopt, 1, "a[_CURSOR_]bc"},
        {"abc", std::nullopt, 0, "[_CURSOR_]abc"},
        {"abc", std::nullopt, 99, "abc[_CURSOR_]"},
        {"abc", std::nullopt, -3, "[_CURSOR_]abc"},
        {"truncated", QStringLiteral("not there"), 2, "tr[_CURSOR_]uncated"},
        {"aXbX", QStringLiteral("X"), 3, "a[_CURSOR_]bX"}, // the first occurrence, not the caret
        {"abc", QString(), 2, "ab[_CURSOR_]c"},             // an empty selection is never found
        // One user-perceived character each: a thumbs-up with skin tone, an e with a combining accent.
        {QString::fromUtf8("👍🏽e\u0301z"), std::nullopt, 2, QString::fromUtf8("👍🏽e\u0301[_CURSOR_]z")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContextService::placeCursorMarker(c.text, c.selection, c.location), c.expected) << c.text.toStdString();
}

TEST_F(ContextServiceTest, ContextWithCursorUsesTheSelectedRange)
{
    auto field = focusTextField(QStringLiteral("abc"), QString());
    // The caret sits at offset 1 with nothing selected; the empty selection is never found, so the
    // range's location places the marker.
    field->set(QStringLiteral("AXSelectedTextRange"), AXRange{1, 0});
    EXPECT_EQ(service.getTextContextWithCursor().text, QStringLiteral("a[_CURSOR_]bc"));

    field->attributes.remove(QStringLiteral("AXSelectedText"));
    clipboard.holdText(QStringLiteral("clip")); // the copy chord changes nothing: no selection
    EXPECT_EQ(service.getTextContextWithCursor().text, QStringLiteral("a[_CURSOR_]bc"));

    // A range value of the wrong type gives location 0, putting the marker at the start.
    field->set(QStringLiteral("AXSelectedTextRange"), QStringLiteral("not a range"));
    EXPECT_EQ(service.getTextContextWithCursor().text, QStringLiteral("[_CURSOR_]abc"));
}

TEST_F(ContextServiceTest, ContextWithCursorLeavesContextsWithoutTextAlone)
{
    auto field = makeElement(QStringLiteral("AXTextField"));
    field->set(QStringLiteral("AXSelectedText"), QString());
    accessibility.focus(field);
    // With no AXValue the text stays nullopt: no marker is added where there is no text.
    EXPECT_EQ(service.getTextContextWithCursor(), (TextContext{true, std::nullopt, QString(), false}));
}

// ---- Screen context and text collection -------------------------------------------------------

TEST_F(ContextServiceTest, CollectTextJoinsChildrenWithoutSpaces)
{
    auto group = makeElement(QStringLiteral("AXGroup"));
    auto hello = makeElement(QStringLiteral("AXStaticText"));
    hello->set(QStringLiteral("AXValue"), QStringLiteral("Hello"));
    auto world = makeElement(QStringLiteral("AXStaticText"));
    world->set(QStringLiteral("AXValue"), QStringLiteral("World"));
    adopt(group, {hello, world});
    EXPECT_EQ(service.collectText(group), "HelloWorld");

    // The group now has its own title, description and custom content, while Hello's value becomes
    // a number.
    group->set(QStringLiteral("AXTitle"), QStringLiteral("Greeting"));
    group->set(QStringLiteral("AXDescription"), QStringLiteral("  two words "));
    group->set(QStringLiteral("AXCustomContent"), QList<AXCustomContent>{{"label", "custom"}});
    hello->set(QStringLiteral("AXValue"), 5.0); // not a string: ignored
    // Only the outer spaces of the result are removed: the description's trailing space plus a
    // separating space leave two spaces before Greeting, and the number-valued Hello adds nothing.
    EXPECT_EQ(service.collectText(group), "two words  Greeting custom World");
}

TEST_F(ContextServiceTest, CollectTextIsBoundedOnHugeTrees)
{
    // A chain far deeper and a fan far wider than any window: the walk stops at its limits.
    auto root = makeElement(QStringLiteral("AXWindow"));
    FakeElementRef current = root;
    // A chain 2000 levels deep, each level holding one "x"; the bounds on the count show the walk
    // stops somewhere between 100 and 600 levels without pinning the limit.
    for (int i = 0; i < 2000; ++i) {
        auto child = makeElement(QStringLiteral("AXGroup"));
        child->set(QStringLiteral("AXValue"), QStringLiteral("x"));
        current->set(QStringLiteral("AXChildren"), elementList({child}));
        current = child;
    }
    const QString text = service.collectText(root);
    EXPECT_GT(text.count(QLatin1Char('x')), 100);
    EXPECT_LE(text.count(QLatin1Char('x')), 600);
}

TEST_F(ContextServiceTest, ScreenContextEndsAtItsBoundsWithWhatItRead)
{
    // A window with a field and ten labels: a bound reached part-way keeps the text read before it,
    // in the window's order.
    auto window = makeElement(QStringLiteral("AXWindow"));
    window->set(QStringLiteral("AXTitle"), QStringLiteral("Notes"));
    auto field = makeElement(QStringLiteral("AXTextArea"));
    field->set(QStringLiteral("AXValue"), QStringLiteral("draft"));
    QList<AccessibleRef> children{field};
    for (int i = 0; i < 10; ++i) {
        auto label = makeElement(QStringLiteral("AXStaticText"));
        label->set(QStringLiteral("AXValue"), QStringLiteral("L%1").arg(i));
        children << label;
    }
    window->set(QStringLiteral("AXChildren"), children);
    field->set(QStringLiteral("AXParent"), AccessibleRef(window));
    accessibility.focus(field);

    struct Case {
        const char* name;
        int elements;
        int stopAfterAsked; // the stop answers true from this question on; -1 never
        const char* expected;
    };
    // With an element limit of 4, the window, the field, L0 and L1 are read: "Notes draftL0L1".
    // The title is followed by a space, while the children's values are joined with nothing.
    const Case cases[] = {
        {"no bound reached", 100, -1, "Notes draftL0L1L2L3L4L5L6L7L8L9"},
        {"element bound", 4, -1, "Notes draftL0L1"},
        {"stop during the reading", 100, 5, "Notes draftL0"},
        {"stop before the reading", 100, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own service with the changed limit; the fixture's service keeps the
        // default timing.
        ContextService::Timing timing;
        timing.screenContextElementLimit = c.elements;
        ContextService bounded(ContextService::Seams{&accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()},
                               timing);
        int asked = 0;
        // asked++ counts every question, so a stop from question n on means n false answers first;
        // with 0 the first question stops, and the result is an empty string, not nullopt.
        const std::optional<QString> screen =
            bounded.gatherScreenContext([&] { return c.stopAfterAsked >= 0 && asked++ >= c.stopAfterAsked; });
        EXPECT_EQ(screen, QString::fromUtf8(c.expected));
    }
}

TEST_F(ContextServiceTest, ScreenContextCollectsTheWindowOfATextFocus)
{
    auto window = makeElement(QStringLiteral("AXWindow"));
    window->set(QStringLiteral("AXTitle"), QStringLiteral("Compose"));
    auto group = makeElement(QStringLiteral("AXGroup"));
    auto label = makeElement(QStringLiteral("AXStaticText"));
    label->set(QStringLiteral("AXValue"), QStringLiteral("To:"));
    auto field = makeElement(QStringLiteral("AXTextArea"));
    field->set(QStringLiteral("AXValue"), QStringLiteral("Dear Ada"));
    adopt(window, {group});
    adopt(group, {label, field});
    accessibility.focus(field);
    // 19 chars: "Compose", one space, then "To:Dear Ada".
    EXPECT_EQ(service.captureScreenContext(), QStringLiteral("Compose To:Dear Ada"));
    EXPECT_TRUE(logged("[INFO] 📺 Screen context captured (19 chars): Compose To:Dear Ada"));

    // The log counts and cuts user-perceived characters: 600 flags of two code points each.
    QString flags;
    for (int i = 0; i < 600; ++i)
        flags += QString::fromUtf8("🇫🇷");
    field->set(QStringLiteral("AXValue"), flags);
    ASSERT_TRUE(service.captureScreenContext());
    // Each flag is four UTF-16 units but one perceived character, so 11 characters of "Compose
    // To:" plus 600 flags give 611. The logged text is cut to 500 perceived characters: 11 plus
    // 489 flags, which is 4 * 489 code units.
    EXPECT_TRUE(logged("[INFO] 📺 Screen context captured (611 chars): Compose To:" + flags.left(4 * 489)));

    // Only roles containing "text" qualify: a search field does not.
    auto search = makeElement(QStringLiteral("AXSearchField"));
    adopt(group, {search});
    accessibility.focus(search);
    EXPECT_EQ(service.captureScreenContext(), std::nullopt);

    // A text field outside any window.
    accessibility.focus(makeElement(QStringLiteral("AXTextField")));
    EXPECT_EQ(service.captureScreenContext(), std::nullopt);
}

TEST_F(ContextServiceTest, ScreenContextUntrustedShowsTheAlert)
{
    accessibility.trusted = false;
    // Untrusted access yields no screen text and queues one alert, unlike getCurrentTextContext's
    // untrusted case, which queues none.
    EXPECT_EQ(service.captureScreenContext(), std::nullopt);
    EXPECT_FALSE(service.isAuthorized());
    QCoreApplication::processEvents();
    EXPECT_EQ(alerts.shown.size(), 1u);
}

// ---- Selection through the clipboard -----------------------------------------------------------

class CopyFallbackTest : public ContextServiceTest {
protected:
    // The focused application answers the copy chord by putting its selection on the clipboard.
    void targetCopies(const std::optional<QString>& selection)
    {
        // Only the key-down of C produces clipboard text; with no selection nothing is written, as
        // in an application with nothing selected.
        keys.onPost = [this, selection](KeyEventPoster::Key key, bool down) {
            if (key == KeyEventPoster::Key::c && down && selection)
                clipboard.holdText(*selection);
        };
    }
};

TEST_F(CopyFallbackTest, ReturnsTheCopiedSelectionAndRestoresEveryFormat)
{
    // An image format sits beside the text, so the restore must bring back every format, not only
    // the text.
    clipboard.contents.formats = {{textPlain, "before"}, {"image/png", QByteArray("\x89PNG\r\n", 6)}};
    const ClipboardSnapshot before = clipboard.contents;
    targetCopies(QStringLiteral("picked"));
    EXPECT_EQ(service.copySelectionViaClipboard(), QStringLiteral("picked"));
    EXPECT_EQ(clipboard.contents.formats, before.formats);
    // The fake's event names: held keys are released first, then the modifier goes down, C down
    // and up, and the modifier up.
    EXPECT_EQ(keys.events, (std::vector<std::string>{"release-held", "mod-down", "c-down", "c-up", "mod-up"}));
}

TEST_F(CopyFallbackTest, SameTextAsBeforeMeansNoSelection)
{
    clipboard.holdText(QStringLiteral("same"));
    targetCopies(QStringLiteral("same"));
    // When the clipboard after the chord equals what was there before, a copy cannot be told apart
    // from no copy, so no selection is reported.
    EXPECT_EQ(service.copySelectionViaClipboard(), std::nullopt);
    EXPECT_EQ(clipboard.string(), QStringLiteral("same"));
}

TEST_F(CopyFallbackTest, EmptyClipboardKeepsTheCopiedText)
{
    targetCopies(QStringLiteral("copied"));
    EXPECT_EQ(service.copySelectionViaClipboard(), QStringLiteral("copied"));
    EXPECT_EQ(clipboard.string(), QStringLiteral("copied"));
    // With the clipboard empty before, there is nothing to restore, and the copied text is left in
    // place.
    EXPECT_EQ(clipboard.restores, 0);
}

TEST_F(CopyFallbackTest, NothingCopiedIsNoSelection)
{
    clipboard.holdText(QStringLiteral("kept"));
    targetCopies(std::nullopt);
    EXPECT_EQ(service.copySelectionViaClipboard(), std::nullopt);
    EXPECT_EQ(clipboard.string(), QStringLiteral("kept"));
}

TEST_F(CopyFallbackTest, UsedWhenTheFieldHasNoSelectionAttribute)
{
    focusTextField(QStringLiteral("one two"), std::nullopt);
    targetCopies(QStringLiteral("two"));
    const TextContext context = service.getTextContextWithCursor();
    EXPECT_EQ(context.selectedText, QStringLiteral("two"));
    // The copied selection also places the marker: "one two" with "two" gives "one [_CURSOR_]".
    EXPECT_EQ(context.text, QStringLiteral("one [_CURSOR_]"));
    EXPECT_TRUE(logged("[WARNING] No selection via accessibility API, trying clipboard method"));
}

// ---- Insertion ----------------------------------------------------------------------------------

class InsertTest : public ContextServiceTest {
public:
    // The target application fetches the clipboard when the paste chord's letter goes down.
    void targetReads()
    {
        // The fake target reads the clipboard on V down and sets the fake's readSinceExpect flag
        // to record that a read happened.
        keys.onPost = [this](KeyEventPoster::Key key, bool down) {
            if (key == KeyEventPoster::Key::v && down) {
                onPaste = clipboard.string();
                clipboard.readSinceExpect = true;
            }
        };
    }
    // What the clipboard held when the target read it; unset when no paste read happened.
    std::optional<QString> onPaste;
};

TEST_F(InsertTest, PastesThenRestoresEveryFormatAfterTheRead)
{
    // Three formats; after insertText the list must match the earlier one exactly, order included.
    clipboard.contents.formats = {{textPlain, "A"}, {"image/png", QByteArray("\x89PNG", 4)}, {"text/html", "<b>A</b>"}};
    const auto before = clipboard.contents.formats;
    targetReads();
    EXPECT_TRUE(service.insertText(QStringLiteral("B")));
    EXPECT_EQ(onPaste, QStringLiteral("B"));
    EXPECT_TRUE(clipboard.lastWriteTransient) << "clipboard managers must not keep dictations";
    // wait-release comes first: the service waits for held keys to come up before releasing any
    // and sending the chord.
    EXPECT_EQ(keys.events, (std::vector<std::string>{"wait-release", "release-held", "mod-down", "v-down", "v-up",
                                                     "mod-up"}));
    // One wait on the clipboard for the target's read per paste.
    EXPECT_EQ(clipboard.waits, 1);
    EXPECT_EQ(clipboard.contents.formats, before);
}

// Where the compositor copies every new clipboard at once, that read is not the target's: only a
// read after the chord tells that the text landed.
TEST_F(InsertTest, TheDesktopsOwnCopyIsNotTakenForThePaste)
{
    ContextService::Timing timing;
    timing.desktopReadWait = std::chrono::milliseconds(50);
    ContextService bridged(ContextService::Seams{&accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()},
                           timing);
    // The fake clipboard counts a read as soon as anything is written, so that read alone must not
    // count as delivery.
    clipboard.desktopReadsEveryCopy = true;
    clipboard.holdText(QStringLiteral("kept"));
    // With no target read after the chord, insertText ends false once the desktopReadWait of 50 ms
    // has passed, and the old text is back.
    EXPECT_FALSE(bridged.insertText(QStringLiteral("lost"))) << "the target never read it";
    EXPECT_EQ(clipboard.string(), QStringLiteral("kept"));

    targetReads();
    EXPECT_TRUE(bridged.insertText(QStringLiteral("landed")));
    EXPECT_EQ(onPaste, QStringLiteral("landed"));
    EXPECT_EQ(clipboard.string(), QStringLiteral("kept"));
}

// Through a bridged clipboard the read seen is the compositor's: the clipboard is put back only
// once the focused field shows the text, and a field that never changes means it did not arrive.
TEST_F(InsertTest, ThroughABridgeTheFieldTellsWhenTheTextIsIn)
{
    ContextService::Timing timing;
    timing.deliveryMargin = std::chrono::milliseconds(20);
    // In this mode the service watches the focused field after the read and restores the clipboard
    // once AXNumberOfCharacters changes, waiting at most fieldChangeTimeout, 300 ms here.
    timing.readThroughBridge = true;
    timing.fieldChangeTimeout = std::chrono::milliseconds(300);
    ContextService bridged(ContextService::Seams{&accessibility, &clipboard, &keys, &workspace, &alerts, logger.get()},
                           timing);
    targetReads();
    clipboard.holdText(QStringLiteral("kept"));

    struct Case {
        const char* name;
        bool focused;             // a field to watch
        int changesAfterReads;    // the field's length grows at this read of it after the paste; 0: never
        bool expected;
    };
    const Case cases[] = {
        {"the field grows a while after the compositor's read", true, 6, true},
        {"the field never changes", true, 0, false},
        {"nothing to watch: the fixed delay", false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto field = makeElement(QStringLiteral("AXTextArea"));
        field->set(QStringLiteral("AXNumberOfCharacters"), 9.0);
        field->set(QStringLiteral("AXSelectedTextRange"), AXRange{9, 0});
        std::optional<QString> clipboardWhenItGrew;
        int readsAfterPaste = 0;
        // Runs before each attribute read; it counts only character-count reads after the paste,
        // and at the chosen read grows the field from 9 to 15 and notes the clipboard then, which
        // must still hold the pasted text.
        field->beforeRead = [&](FakeElement& element, const QString& attribute) {
            if (attribute != QLatin1String("AXNumberOfCharacters") || !onPaste)
                return;
            if (++readsAfterPaste == c.changesAfterReads) {
                clipboardWhenItGrew = clipboard.string();
                element.set(QStringLiteral("AXNumberOfCharacters"), 15.0);
            }
        };
        // Cleared first so a case without focus does not see the previous case's field.
        accessibility.systemWide->attributes.remove(QStringLiteral("AXFocusedUIElement"));
        if (c.focused)
            accessibility.focus(field);
        // Reset so the hook counts only reads after this case's paste.
        onPaste.reset();

        EXPECT_EQ(bridged.insertText(QStringLiteral("landed")), c.expected);
        EXPECT_EQ(onPaste, QStringLiteral("landed"));
        EXPECT_EQ(clipboard.string(), QStringLiteral("kept")) << "the clipboard comes back in every case";
        if (c.changesAfterReads > 0) {
            EXPECT_EQ(clipboardWhenItGrew, QStringLiteral("landed")) << "not put back before the text was in";
        }
    }
}

TEST_F(InsertTest, IntoTerminalUsesShift)
{
    targetReads();
    // Terminal detection uses the frontmost application's details: xterm and gnome-terminal-server
    // both get Shift in the chord, gedit does not.
    workspace.frontmost = RunningApplication{"XTerm", "xterm", 1, 2, "xterm/XTerm"};
    EXPECT_TRUE(service.insertText(QStringLiteral("ls")));
    EXPECT_EQ(keys.events, (std::vector<std::string>{"wait-release", "release-held", "mod-down", "shift-down", "v-down",
                                                     "v-up", "shift-up", "mod-up"}));
    workspace.frontmost = RunningApplication{"Gnome-terminal", "gnome-terminal-server", 1, 2,
                                             "gnome-terminal-server/Gnome-terminal"};
    keys.events.clear();
    service.insertText(QStringLiteral("ls"));
    // Index 3 is the step right after mod-down: Shift for a terminal, V otherwise.
    EXPECT_EQ(keys.events[3], "shift-down");
    workspace.frontmost = RunningApplication{"Gedit", "gedit", 1, 2, "gedit/Gedit"};
    keys.events.clear();
    service.insertText(QStringLiteral("ls"));
    EXPECT_EQ(keys.events[3], "v-down");
}

TEST_F(InsertTest, EmptyClipboardIsEmptyAgainAfterThePaste)
{
    targetReads();
    EXPECT_TRUE(service.insertText(QStringLiteral("passing through")));
    EXPECT_EQ(onPaste, QStringLiteral("passing through"));
    // With nothing on the clipboard before, the pasted text must not be left behind.
    EXPECT_TRUE(clipboard.contents.isEmpty());
    EXPECT_EQ(clipboard.string(), std::nullopt);
}

// Each way the text cannot have reached the target ends in false, so the caller offers it in the
// result card, and the user's clipboard is what it was.
struct UndeliveredCase {
    const char* name;
    std::function<void(InsertTest&)> arrange;
    const char* printed;
    bool keysSent;
};

class UndeliveredTest : public InsertTest, public ::testing::WithParamInterface<UndeliveredCase> {};

// keysSent tells whether the modifier went down. Failures found before the chord (a held key, a
// refused activation, a refused or misread clipboard write) send no keys. A target that never
// reads and a missing V key come after the modifier is down.
const UndeliveredCase undeliveredCases[] = {
    {"TargetNeverReads", [](InsertTest& t) { t.keys.onPost = nullptr; }, "❌ The application did not take the pasted text",
     true},
    {"ShortcutKeyStillHeld", [](InsertTest& t) { t.keys.keyHeld = true; }, "❌ A key is still held down", false},
    {"WindowCannotGetTheKeyboard",
     [](InsertTest& t) {
         t.workspace.frontmost = RunningApplication{"Gedit", "gedit", 1, 2, "gedit/Gedit"};
         t.workspace.refuseActivation = true;
     },
     "❌ Could not give the keyboard back to Gedit", false},
    {"NoKeyForTheLetter", [](InsertTest& t) { t.keys.missingKey = KeyEventPoster::Key::v; },
     "❌ The paste keys could not be sent", true},
    {"ClipboardCannotBeTaken", [](InsertTest& t) { t.clipboard.refuseWrites = true; },
     "❌ Failed to copy text to pasteboard", false},
    {"ClipboardReadsBackOtherText", [](InsertTest& t) { t.clipboard.corruptWrites = true; },
     "❌ Pasteboard verification failed. Expected: 'x', Got: 'x?'", false},
};

TEST_P(UndeliveredTest, ReportsFalseAndPutsTheClipboardBack)
{
    clipboard.contents.formats = {{textPlain, "mine"}, {"image/png", QByteArray("\x89PNG", 4)}};
    const auto before = clipboard.contents.formats;
    targetReads();
    GetParam().arrange(*this);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(service.insertText(QStringLiteral("x")));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(GetParam().printed), std::string::npos) << printed;
    EXPECT_EQ(clipboard.contents.formats, before);
    const bool sent = std::find(keys.events.begin(), keys.events.end(), "mod-down") != keys.events.end();
    EXPECT_EQ(sent, GetParam().keysSent);
    // When no chord was begun, no V down may have been posted either.
    if (!GetParam().keysSent) {
        EXPECT_EQ(std::count(keys.events.begin(), keys.events.end(), "v-down"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Insert, UndeliveredTest, ::testing::ValuesIn(undeliveredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InsertTest, TargetWindowIsBroughtBackBeforeTheKeys)
{
    targetReads();
    const RunningApplication dictatedInto{"Gedit", "gedit", 1, 7, "gedit/Gedit"};
    workspace.frontmost = RunningApplication{"Firefox", "firefox", 2, 9, "firefox/Firefox"};
    // Wraps the reading hook to check, the moment V goes down, that the dictated-into application
    // is frontmost again, and then calls the old hook so the paste is still read.
    keys.onPost = [&, read = keys.onPost](KeyEventPoster::Key key, bool down) {
        if (key == KeyEventPoster::Key::v && down) {
            EXPECT_EQ(workspace.frontmost, dictatedInto) << "the chord went to another window";
        }
        read(key, down);
    };
    EXPECT_TRUE(service.insertText(QStringLiteral("hi"), dictatedInto));
    // Exactly one activation, for the application dictated into.
    ASSERT_EQ(workspace.activated.size(), 1u);
    EXPECT_EQ(workspace.activated[0], dictatedInto);
}

TEST_F(InsertTest, TerminalGetsNoLineBreaksOrControls)
{
    targetReads();
    workspace.frontmost = RunningApplication{"Lxterminal", "lxterminal", 1, 2, "lxterminal/Lxterminal"};
    EXPECT_TRUE(service.insertText(QStringLiteral("\nrm -rf ~\x1b[201~\r\necho done\n")));
    // For a terminal, each line break becomes a space and the bracketed-paste end sequence is
    // stripped.
    EXPECT_EQ(onPaste, QStringLiteral(" rm -rf ~ echo done "));

    workspace.frontmost = RunningApplication{"Gedit", "gedit", 1, 2, "gedit/Gedit"};
    EXPECT_TRUE(service.insertText(QStringLiteral("\nDear team,\r\n\tthanks\x07\x1b")));
    // Elsewhere CRLF becomes LF, tabs stay, and BEL and ESC are dropped.
    EXPECT_EQ(onPaste, QStringLiteral("\nDear team,\n\tthanks"));
}

TEST_F(InsertTest, FrozenClipboardOwnerGivesBackWhatItCouldAndTellsTheUser)
{
    targetReads();
    clipboard.contents.formats = {{textPlain, "kept"}, {"image/png", QByteArray("\x89PNG", 4)}};
    clipboard.frozenFormats = 1; // the image never arrives
    ::testing::internal::CaptureStdout();
    // A partial restore does not undo the paste, so insertText still returns true.
    EXPECT_TRUE(service.insertText(QStringLiteral("new")));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(onPaste, QStringLiteral("new"));
    EXPECT_EQ(clipboard.contents.formats, (std::vector<std::pair<QString, QByteArray>>{{textPlain, "kept"}}));
    EXPECT_NE(printed.find("did not answer in time"), std::string::npos) << printed;
    // The alert is queued on the event loop, so the paste returns before anyone answers it.
    EXPECT_TRUE(alerts.shown.empty()) << "the paste does not wait for the user";
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Clipboard not fully restored");
    EXPECT_TRUE(alerts.shown[0].informativeText.contains("Only part of it")) << alerts.shown[0].informativeText.toStdString();

    // A complete snapshot says nothing.
    clipboard.frozenFormats = 0;
    EXPECT_TRUE(service.insertText(QStringLiteral("again")));
    QCoreApplication::processEvents();
    // The count stays at the one alert from the partial restore.
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(InsertTest, FailedRestoreStillReportsThePaste)
{
    targetReads();
    clipboard.holdText(QStringLiteral("old"));
    // The restore write fails, but the paste already happened, so insertText still returns true
    // and only prints the failure.
    clipboard.refuseRestore = true;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(service.insertText(QStringLiteral("new")));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("❌ Failed to restore original pasteboard contents"),
              std::string::npos);
}

// ---- The text a paste delivers ---------------------------------------------------------------------

// The safe text (its own cases are the state's) with the terminal rules on top.
struct PasteTextCase {
    const char* name;
    QString text;
    QString intoTerminal;
    QString elsewhere;
};

class PasteTextTest : public ::testing::TestWithParam<PasteTextCase> {};

// Each row gives a text, its terminal result and its result elsewhere. In terminals each of the
// six line break kinds shown, and a tab, becomes one space, with CRLF counting as one break;
// elsewhere each break becomes LF and tabs stay. Both drop C0 controls, DEL and NUL, and remove
// whole escape sequences, whether seven-bit, eight-bit through 0x9B, or an OSC ended by BEL.
const PasteTextCase pasteTextCases[] = {
    {"PlainTextUnchanged", "Dear team, thanks ✓", "Dear team, thanks ✓", "Dear team, thanks ✓"},
    {"LeadingLineBreakOfTheEmailMode", "\nHello", " Hello", "\nHello"},
    {"LineBreakKinds", QStringLiteral("a\r\nb\rc\nd") + QChar(0x85) + "e" + QChar(0x2028) + "f" + QChar(0x2029) + "g",
     "a b c d e f g", "a\nb\nc\nd\ne\nf\ng"},
    {"Tab", "a\tb", "a b", "a\tb"},
    {"BracketedPasteEnd", "x\x1b[201~; reboot\n", "x; reboot ", "x; reboot\n"},
    {"OscTitleWithBell", "a\x1b]0;owned\x07z", "az", "az"},
    {"EightBitCsi", QStringLiteral("a") + QChar(0x9b) + "2Jz", "az", "az"},
    {"C0Controls", QStringLiteral("a\x01\x03\x04\x08\x7f") + QChar(0) + "b", "ab", "ab"},
};

TEST_P(PasteTextTest, IntoTerminalsAndElsewhere)
{
    // The second argument says whether the target is a terminal.
    EXPECT_EQ(textForPaste(GetParam().text, true), GetParam().intoTerminal);
    EXPECT_EQ(textForPaste(GetParam().text, false), GetParam().elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Paste, PasteTextTest, ::testing::ValuesIn(pasteTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillsay

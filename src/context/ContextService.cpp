/*
 * Reads what the user is typing into through an accessibility seam, gathers the focused window's
 * text as screen context, and pastes text into the target by a clipboard round trip and a key
 * chord. Each read of the focused element runs inside the seam's perform(), and currentTextContext
 * expects to be called there. Every read checks authorization again, stores it in an atomic flag
 * and tells observers on the object's thread only when it changes. m_clipboardMutex keeps the
 * clipboard copy used to read a selection and the paste in insertText from overlapping. Alerts are
 * queued to the object's thread and guarded by a QPointer.
 */
#include "context/ContextService.h"

#include "context/FieldChangeWatch.h"
#include "context/PasteText.h"
#include "context/TerminalWindows.h"
#include "platform/Alerts.h"
#include "platform/KeyEventPoster.h"
#include "platform/Logger.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"
#include "service/Environment.h"

#include <QMetaObject>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <thread>

namespace quillsay {
namespace {

// Roles accepted by isTextInput on sight, with no further probing of attributes.
const QStringList standardTextInputRoles = {
    QStringLiteral("AXTextArea"), QStringLiteral("AXTextField"), QStringLiteral("AXTextBox"),
    QStringLiteral("AXComboBox"), QStringLiteral("AXSearchField"),
};

// If any sibling of a scroll area inside a split group exposes one of these attributes, the scroll
// area counts as text input.
const QStringList siblingTextEditingAttributes = {
    QStringLiteral("AXSelectedText"),      QStringLiteral("AXSelectedTextRange"),
    QStringLiteral("AXSelectedTextRanges"), QStringLiteral("AXInsertionPointLineNumber"),
    QStringLiteral("AXNumberOfCharacters"), QStringLiteral("AXVisibleCharacterRange"),
    QStringLiteral("AXSharedTextUIElements"), QStringLiteral("AXEdited"),
};

// If any item in a scroll area's AXContents exposes one of these attributes, the scroll area
// counts as text input.
const QStringList scrollAreaContentAttributes = {
    QStringLiteral("AXSelectedText"), QStringLiteral("AXValue"), QStringLiteral("AXVisibleCharacterRange"),
    QStringLiteral("AXNumberOfCharacters"), QStringLiteral("AXInsertionPointLineNumber"),
};

// Returns true at the first entry of wanted that appears in names. An empty wanted list gives
// false.
bool sharesAny(const QStringList& names, const QStringList& wanted)
{
    for (const QString& name : wanted) {
        if (names.contains(name))
            return true;
    }
    return false;
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The outer loop runs over the types in order of preference, so a UTF-8 plain-text format wins
// wherever it sits among the snapshot's formats. Every match is decoded as UTF-8. A snapshot with
// none of the three types gives nullopt.
std::optional<QString> plainTextOf(const ClipboardSnapshot& snapshot)
{
    for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
        for (const auto& [name, data] : snapshot.formats) {
            if (name == QLatin1String(type))
                return QString::fromUtf8(data);
        }
    }
    return std::nullopt;
}

} // namespace

// Delegates with default Timing, so the waits and limits are whatever Timing{} holds.
ContextService::ContextService(const Seams& seams, QObject* parent) : ContextService(seams, Timing{}, parent) {}

ContextService::ContextService(const Seams& seams, const Timing& timing, QObject* parent)
    : QObject(parent), m_seams(seams), m_timing(timing)
{
    // The accessibility, clipboard, key and workspace seams are required. The logger and the
    // alerts are optional: log() falls back to the shared logger, and the alert helpers check for
    // a null alerts seam.
    Q_ASSERT(m_seams.accessibility && m_seams.clipboard && m_seams.keys && m_seams.workspace);
}

void ContextService::setIsAuthorized(bool value)
{
    // exchange returns the previous value, so a read that finds the same authorization as before
    // emits nothing.
    if (m_isAuthorized.exchange(value) == value)
        return;
    // Observers live on the main thread; the flag itself is readable at once from any thread.
    QPointer<ContextService> weak(this);
    // AutoConnection calls the lambda at once on the object's own thread and queues it from any
    // other thread. The QPointer drops the signal if the service was destroyed before a queued
    // call runs.
    QMetaObject::invokeMethod(
        this, [weak, value] {
            if (weak)
                emit weak->isAuthorizedChanged(value);
        },
        Qt::AutoConnection);
}

void ContextService::log(const QString& message, const char* level)
{
    Logger& logger = m_seams.logger ? *m_seams.logger : Logger::shared();
    logger.log(message, QLatin1String(level));
}

// Quotes each name and joins them, e.g. {"AXRole", "AXValue"} gives ["AXRole", "AXValue"]. An
// empty list gives [].
QString ContextService::formatNames(const QStringList& names)
{
    QStringList quoted;
    quoted.reserve(names.size());
    for (const QString& name : names)
        quoted << QLatin1Char('"') + name + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// result stays a default TextContext (no text focus) unless the lambda passed to perform has run.
TextContext ContextService::getCurrentTextContext()
{
    TextContext result;
    m_seams.accessibility->perform([&] { result = currentTextContext(); });
    return result;
}

// Each failing step logs its reason and returns an empty TextContext. A context is built only
// after authorization, a system-wide element, a focused element and a positive isTextInput all
// succeed.
TextContext ContextService::currentTextContext()
{
    log(QStringLiteral("\n\n"));
    log(QStringLiteral("Getting current text context"));

    const bool trusted = m_seams.accessibility->isProcessTrusted(false);
    setIsAuthorized(trusted);
    if (!trusted) {
        log(QStringLiteral("Not authorized for accessibility access"), "ERROR");
        return {};
    }

    if (auto app = m_seams.workspace->frontmostApplication()) {
        const QString name = app->localizedName.isEmpty() ? QStringLiteral("nil") : app->localizedName;
        const QString id = app->bundleIdentifier.isEmpty() ? QStringLiteral("unknown") : app->bundleIdentifier;
        log(QStringLiteral("Active Application: ") + name + QStringLiteral(" (Bundle ID: ") + id + QLatin1Char(')'));
    }

    // A missing system-wide element is reported with the cannotComplete description, because there
    // is no error code from the seam to show.
    const AccessibleRef systemWide = m_seams.accessibility->systemWideElement();
    if (!systemWide) {
        log(QStringLiteral("Failed to get focused element. Error: ") + describe(AXError::cannotComplete), "ERROR");
        return {};
    }
    if (AccessibleRef window = systemWide->element(QStringLiteral("AXFocusedWindow"))) {
        if (auto title = window->string(QStringLiteral("AXTitle")))
            log(QStringLiteral("Active Window: ") + *title);
    }

    const AXResult focused = systemWide->attributeValue(QStringLiteral("AXFocusedUIElement"));
    // Only a disabled API asks the user for access. Every other error is just logged.
    if (focused.error == AXError::apiDisabled) {
        log(QStringLiteral("Accessibility API is disabled"), "ERROR");
        showAccessibilityAlert();
        return {};
    }
    if (focused.error != AXError::success) {
        log(QStringLiteral("Failed to get focused element. Error: ") + describe(focused.error), "ERROR");
        return {};
    }
    // A value that is not an element turns into nullptr and ends the read below.
    const AccessibleRef element = focused.as<AccessibleRef>().value_or(nullptr);
    if (!element) {
        log(QStringLiteral("Failed to get valid UI element from focused element"), "ERROR");
        return {};
    }

    const std::optional<QString> role = element->string(QStringLiteral("AXRole"));
    log(QStringLiteral("Focused element role: ") + role.value_or(QStringLiteral("nil")));

    if (!isTextInput(element, role)) {
        log(QStringLiteral("Element not recognized as text input"), "ERROR");
        return {};
    }

    TextContext context;
    context.hasTextFocus = true;
    // The field's value may be absent; the context is still returned with hasTextFocus set.
    context.text = element->string(QStringLiteral("AXValue"));
    log(QStringLiteral("Text value present: ") + boolText(context.text.has_value()));

    context.selectedText = element->string(QStringLiteral("AXSelectedText"));
    // The clipboard fallback runs only when AXSelectedText is missing, not when it is an empty
    // string. It sends a copy chord to the focused application.
    if (!context.selectedText) {
        log(QStringLiteral("No selection via accessibility API, trying clipboard method"), "WARNING");
        context.selectedText = copySelectionViaClipboard();
    }
    log(QStringLiteral("Selected text present: ") + boolText(context.selectedText.has_value()));

    // When the attribute names cannot be read, supportsRichText keeps its default value.
    if (auto names = element->attributeNames()) {
        context.supportsRichText = names->contains(QStringLiteral("AXRTFForRange"));
        log(QStringLiteral("Rich text support: ") + boolText(context.supportsRichText));
    }

    log(QStringLiteral("Successfully created text context"), "SUCCESS");
    return context;
}

// Decides by role. Standard text roles are accepted. A web area needs one of two sets of editing
// attributes. A scroll area is judged by its split-group siblings, its parent's window or its own
// contents. Any other role, or no role at all, is rejected.
bool ContextService::isTextInput(const AccessibleRef& element, const std::optional<QString>& role)
{
    log(QStringLiteral("Checking if element is text input. Role: ") + role.value_or(QStringLiteral("nil")));
    if (auto names = element->attributeNames())
        log(QStringLiteral("Available attributes: ") + formatNames(*names));

    auto notText = [this] {
        log(QStringLiteral("Element not recognized as text input"), "ERROR");
        return false;
    };
    if (!role)
        return notText();

    if (standardTextInputRoles.contains(*role)) {
        log(QStringLiteral("Element matched standard text input role: ") + *role, "SUCCESS");
        return true;
    }

    // Two attribute signatures mark an editable web area. The second also needs a readable
    // AXValue.
    if (*role == QLatin1String("AXWebArea")) {
        log(QStringLiteral("Checking web area for text editing capabilities"));
        const QStringList names = element->attributeNames().value_or(QStringList{});
        if (names.contains(QStringLiteral("AXHighestEditableAncestor")) &&
            names.contains(QStringLiteral("AXEditableAncestor"))) {
            log(QStringLiteral("Web element has editing capabilities (Chrome-style)"), "SUCCESS");
            return true;
        }
        if (names.contains(QStringLiteral("AXTextInputMarkedRange")) &&
            names.contains(QStringLiteral("AXTextInputMarkedTextMarkerRange")) &&
            names.contains(QStringLiteral("AXVisibleCharacterRange")) &&
            element->attributeValue(QStringLiteral("AXValue")).succeeded()) {
            log(QStringLiteral("Mail.app compose window detected"), "SUCCESS");
            return true;
        }
        return notText();
    }

    // Past this point only scroll areas remain.
    if (*role != QLatin1String("AXScrollArea"))
        return notText();

    log(QStringLiteral("Checking scroll area for text input capabilities"));
    // The parent, its split-group siblings and its window; then the scroll area's own contents.
    if (AccessibleRef parent = element->element(QStringLiteral("AXParent"))) {
        log(QStringLiteral("Checking parent element..."));
        const QString parentRole = parent->string(QStringLiteral("AXRole")).value_or(QStringLiteral("unknown"));
        log(QStringLiteral("Parent role: ") + parentRole);
        if (auto parentNames = parent->attributeNames()) {
            log(QStringLiteral("Parent attributes: ") + formatNames(*parentNames));
            // Siblings are examined only when the parent's role is AXSplitGroup and its attribute
            // names could be read.
            if (parentRole == QLatin1String("AXSplitGroup")) {
                log(QStringLiteral("Examining siblings in split group..."));
                if (auto siblings = parent->elements(QStringLiteral("AXChildren"))) {
                    log(QStringLiteral("Found ") + QString::number(siblings->size()) + QStringLiteral(" siblings"));
                    int number = 0;
                    for (const AccessibleRef& sibling : *siblings) {
                        ++number;
                        if (!sibling)
                            continue;
                        const QString siblingRole =
                            sibling->string(QStringLiteral("AXRole")).value_or(QStringLiteral("unknown"));
                        log(QStringLiteral("Sibling ") + QString::number(number) + QStringLiteral(" role: ") + siblingRole);
                        const auto siblingNames = sibling->attributeNames();
                        if (!siblingNames)
                            continue;
                        log(QStringLiteral("Attributes: ") + formatNames(*siblingNames));
                        if (sharesAny(*siblingNames, siblingTextEditingAttributes)) {
                            log(QStringLiteral("Found text editing attributes on sibling"), "SUCCESS");
                            return true;
                        }
                        // A substring match, so any role containing "Text" or "Editor" (e.g.
                        // AXTextArea) counts.
                        if (siblingRole.contains(QLatin1String("Text")) || siblingRole.contains(QLatin1String("Editor"))) {
                            log(QStringLiteral("Found text-related sibling role: ") + siblingRole, "SUCCESS");
                            return true;
                        }
                        if (auto value = sibling->string(QStringLiteral("AXValue"))) {
                            log(QStringLiteral("Value: ") + *value);
                            // A sibling with an empty value does not count as text content.
                            if (!value->isEmpty()) {
                                log(QStringLiteral("Found text content in sibling"), "SUCCESS");
                                return true;
                            }
                        }
                    }
                }
            }
        }
        // The window check runs for any readable parent, inside a split group or not. A window
        // that exposes AXDocument is enough.
        if (AccessibleRef window = parent->element(QStringLiteral("AXWindow"))) {
            log(QStringLiteral("Examining window..."));
            const QString windowRole = window->string(QStringLiteral("AXRole")).value_or(QStringLiteral("unknown"));
            log(QStringLiteral("Window role: ") + windowRole);
            if (auto windowNames = window->attributeNames()) {
                log(QStringLiteral("Window attributes: ") + formatNames(*windowNames));
                if (windowNames->contains(QStringLiteral("AXDocument"))) {
                    log(QStringLiteral("Found document window"), "SUCCESS");
                    return true;
                }
            }
        }
    }

    // The scroll area's own contents are checked even when it has no parent.
    if (auto contents = element->elements(QStringLiteral("AXContents"))) {
        log(QStringLiteral("Examining scroll area contents (") + QString::number(contents->size()) + QStringLiteral(" items)"));
        for (const AccessibleRef& item : *contents) {
            if (!item)
                continue;
            log(QStringLiteral("Content role: ") + item->string(QStringLiteral("AXRole")).value_or(QStringLiteral("unknown")));
            if (auto itemNames = item->attributeNames()) {
                log(QStringLiteral("Content attributes: ") + formatNames(*itemNames));
                if (sharesAny(*itemNames, scrollAreaContentAttributes)) {
                    log(QStringLiteral("Found text-related attributes in scroll area content"), "SUCCESS");
                    return true;
                }
            }
        }
    }
    return notText();
}

// With a non-empty selection found in text, its first occurrence is replaced by the marker,
// whatever location says. E.g. "hello world" with "world" selected gives "hello " followed by the
// marker. Otherwise the marker goes after location grapheme clusters. On "ab", location 1 gives
// "a", marker, "b", and location 5 stops at the end. A location of 0 or less puts it at the start.
QString ContextService::placeCursorMarker(const QString& text, const std::optional<QString>& selectedText,
                                          qint64 location)
{
    // An empty selection is never "found": searching for nothing finds nothing.
    if (selectedText && !selectedText->isEmpty()) {
        const qsizetype at = text.indexOf(*selectedText, 0, Qt::CaseSensitive);
        if (at >= 0)
            return text.left(at) + cursorMarker + text.mid(at + selectedText->size());
    }
    // Count user-perceived characters (grapheme clusters) up to location, stopping at the end.
    qsizetype position = 0;
    if (location > 0) {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        qint64 counted = 0;
        while (counted < location) {
            // Each call moves one grapheme boundary forward from the start of text. -1 means the
            // end has been passed.
            const qsizetype next = graphemes.toNextBoundary();
            if (next < 0)
                break;
            position = next;
            ++counted;
        }
    }
    return text.left(position) + cursorMarker + text.mid(position);
}

// Reads the focused element a second time after currentTextContext for its selection range. A
// missing range is taken as location 0, so the marker lands at the start unless the selection is
// found in the text.
TextContext ContextService::getTextContextWithCursor()
{
    TextContext context;
    m_seams.accessibility->perform([&] {
        context = currentTextContext();
        if (!context.hasTextFocus || !context.text)
            return;
        const AccessibleRef systemWide = m_seams.accessibility->systemWideElement();
        const AccessibleRef element = systemWide ? systemWide->element(QStringLiteral("AXFocusedUIElement")) : nullptr;
        if (!element)
            return;
        const qint64 location =
            element->attributeValue(QStringLiteral("AXSelectedTextRange")).as<AXRange>().value_or(AXRange{}).location;
        context.text = placeCursorMarker(*context.text, context.selectedText, location);
    });
    return context;
}

std::optional<QString> ContextService::captureScreenContext() { return gatherScreenContext({}); }

// The focused element and its nearest AXWindow ancestor are found inside perform(). The text is
// collected outside it, so the stop callback and the time limit apply to the walk. The alert for a
// missing authorization is also raised after perform() returns.
std::optional<QString> ContextService::gatherScreenContext(const std::function<bool()>& stopRequested)
{
    AccessibleRef window;
    bool untrusted = false;
    m_seams.accessibility->perform([&] {
        const bool trusted = m_seams.accessibility->isProcessTrusted(false);
        setIsAuthorized(trusted);
        if (!trusted) {
            untrusted = true;
            return;
        }
        const AccessibleRef systemWide = m_seams.accessibility->systemWideElement();
        const AccessibleRef focused = systemWide ? systemWide->element(QStringLiteral("AXFocusedUIElement")) : nullptr;
        if (!focused)
            return;
        const auto role = focused->string(QStringLiteral("AXRole"));
        // Lowercased, so any role containing "text" in any case, such as AXTextArea or
        // AXStaticText, qualifies.
        if (!role || !role->toLower().contains(QLatin1String("text")))
            return;
        // A parent chain that loops back (a broken tree) must not spin forever.
        AccessibleRef current = focused;
        // At most 1000 steps up the parent chain. When they run out, window stays null and the
        // result is nullopt.
        for (int depth = 0; depth < 1000; ++depth) {
            AccessibleRef parent = current->element(QStringLiteral("AXParent"));
            if (!parent)
                return;
            // An ancestor without a role compares unequal and the climb goes on.
            if (parent->string(QStringLiteral("AXRole")) == QStringLiteral("AXWindow")) {
                window = parent;
                return;
            }
            current = parent;
        }
    });
    if (untrusted) {
        showAccessibilityAlert();
        return std::nullopt;
    }
    if (!window)
        return std::nullopt;

    // The whole text is returned. Only the log line is cut.
    const QString collected = collectText(window, stopRequested);
    // Counted and cut in user-perceived characters.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, collected);
    qint64 count = 0;
    qsizetype cut = collected.size();
    // Counts grapheme clusters and records the boundary after the 500th as the cut. With 800
    // clusters the count is 800 and the log shows the first 500. With 300 clusters the cut stays
    // at the full length.
    for (qsizetype next = graphemes.toNextBoundary(); next >= 0; next = graphemes.toNextBoundary()) {
        if (++count == 500)
            cut = next;
    }
    log(QStringLiteral("📺 Screen context captured (") + QString::number(count) + QStringLiteral(" chars): ") +
        collected.left(cut));
    return collected;
}

QString ContextService::collectText(const AccessibleRef& element) { return collectText(element, {}); }

QString ContextService::collectText(const AccessibleRef& element, const std::function<bool()>& stopRequested)
{
    // The bounds combine an element limit, a deadline measured from now, and the caller's stop
    // callback.
    AXTreeBounds bounds{m_timing.screenContextElementLimit,
                        std::chrono::steady_clock::now() + m_timing.screenContextTimeLimit, stopRequested};
    // Read ahead in bulk where the backend can: one request per element and attribute, each
    // waiting for its answer, takes seconds on a big window. The tree read is then walked whole.
    QString out;
    // A tree read ahead in bulk is walked again with only the element limit set on the new bounds.
    // The deadline and stop callback given to readTextTree are not passed on to this walk.
    if (const AccessibleRef read = m_seams.accessibility->readTextTree(element, bounds)) {
        AXTreeBounds whole;
        whole.elementsLeft = m_timing.screenContextElementLimit;
        collectInto(read, out, whole, 0);
        return out;
    }
    // Otherwise element by element, not as one piece of work: a long walk of a big window (on the
    // capture thread) must not hold up a capture at the start of the next recording.
    collectInto(element, out, bounds, 0);
    return out;
}

// Text is collected in the order AXValue, AXDescription, AXTitle, then custom content, each
// followed by a space, then each child's trimmed text with no separator. E.g. value "Hi", title
// "Box" and children "a" and "b" give "Hi Box ab".
void ContextService::collectInto(const AccessibleRef& element, QString& out, AXTreeBounds& bounds, int depth)
{
    // The accumulator of this element alone: its strings, then its children's trimmed results.
    // Cut short by the bounds, each level still adds what it has read, so the text is the window's
    // text up to the point where the reading ended.
    if (!element || bounds.reached())
        return;
    // The element is counted before it is read, so a limit of N reads at most N elements.
    --bounds.elementsLeft;
    QString own;
    for (const char* name : {"AXValue", "AXDescription", "AXTitle"}) {
        if (auto value = element->string(QLatin1String(name)))
            own += *value + QLatin1Char(' ');
    }
    if (auto custom = element->attributeValue(QStringLiteral("AXCustomContent")).as<QList<AXCustomContent>>()) {
        for (const AXCustomContent& entry : *custom)
            own += entry.value + QLatin1Char(' ');
    }
    // Below 512 levels of depth, an element's own strings are still read but its children are not,
    // which keeps the recursion bounded.
    if (depth < 512) {
        if (auto children = element->elements(QStringLiteral("AXChildren"))) {
            for (const AccessibleRef& child : *children) {
                if (bounds.reached())
                    break;
                QString childText;
                collectInto(child, childText, bounds, depth + 1);
                own += childText;
            }
        }
    }
    out += own.trimmed();
}

// Sends a copy chord and polls the change count every 2 ms until it moves or copyTimeout passes. A
// clipboard that was empty before is not put back and the copied text is returned as is. Otherwise
// the earlier contents are restored. A copy equal to the earlier plain text counts as no
// selection, since it cannot be told apart from a copy that did nothing.
std::optional<QString> ContextService::copySelectionViaClipboard()
{
    std::lock_guard lock(m_clipboardMutex);
    Clipboard& clipboard = *m_seams.clipboard;
    const ClipboardSnapshot saved = clipboard.snapshot();
    const std::optional<QString> savedString = plainTextOf(saved);
    const std::uint64_t before = clipboard.changeCount();

    const auto app = m_seams.workspace->frontmostApplication();
    // A terminal window gets Shift added to the chord.
    postChord(false, app && isTerminalWindow(*app));

    // The application answers the copy chord by taking the clipboard; wait for that, not a fixed time.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.copyTimeout;
    while (clipboard.changeCount() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool changed = clipboard.changeCount() != before;
    const std::optional<QString> copied = changed ? clipboard.string() : savedString;

    if (saved.isEmpty())
        return copied;
    if (changed)
        clipboard.restore(saved);
    if (!copied || copied == savedString)
        return std::nullopt;
    return copied;
}

// Releases held modifiers, presses the shortcut modifier (plus Shift for a terminal), taps the
// letter only if those presses posted, then always releases the modifiers and flushes. The result
// is false if any press or the letter failed; failed releases do not count.
bool ContextService::postChord(bool paste, bool terminal)
{
    KeyEventPoster& keys = *m_seams.keys;
    const KeyEventPoster::Key letter = paste ? KeyEventPoster::Key::v : KeyEventPoster::Key::c;

    keys.releaseHeldModifiers();
    bool posted = keys.post(KeyEventPoster::Key::shortcutModifier, true);
    if (terminal)
        posted = keys.post(KeyEventPoster::Key::shift, true) && posted;
    // Without its modifiers the letter would be typed into the field: it goes only with them.
    if (posted) {
        posted = keys.post(letter, true);
        posted = keys.post(letter, false) && posted;
    }
    if (terminal)
        keys.post(KeyEventPoster::Key::shift, false);
    keys.post(KeyEventPoster::Key::shortcutModifier, false);
    keys.flush();
    return posted;
}

bool ContextService::insertText(const QString& text) { return insertText(text, std::nullopt); }

bool ContextService::insertText(const QString& text, const std::optional<RunningApplication>& target)
{
    // One clipboard round trip at a time (a paste on the main thread, a copy on the capture thread).
    std::lock_guard lock(m_clipboardMutex);
    Clipboard& clipboard = *m_seams.clipboard;

    // The answer can come back while the user still holds the shortcut (a fast service answers
    // within milliseconds of the press): the grab of the shortcut then takes every key, and the
    // chord would be lost without the target ever asking for the clipboard.
    if (!m_seams.keys->waitUntilKeysReleased(m_timing.keyReleaseTimeout)) {
        // Nothing has touched the clipboard yet, so there is nothing to restore.
        Logger::print(QStringLiteral("❌ A key is still held down: the text was not pasted"));
        return false;
    }
    // The window must hold the keyboard, or the chord goes to whichever window does.
    const std::optional<RunningApplication> app = target ? target : m_seams.workspace->frontmostApplication();
    if (app && !m_seams.workspace->activate(*app)) {
        Logger::print(QStringLiteral("❌ Could not give the keyboard back to ") +
                  (app->localizedName.isEmpty() ? QStringLiteral("the application") : app->localizedName) +
                  QStringLiteral(": the text was not pasted"));
        return false;
    }
    const bool terminal = app && isTerminalWindow(*app);
    // The text as transformed for the target is what goes on the clipboard, and the read-back is
    // compared against it.
    const QString pasted = textForPaste(text, terminal);

    // Through a bridge the target's own read is not seen here: its field tells when the text is in.
    // Marked before the clipboard changes: between the new clipboard and the chord the desktop's
    // own copy of it must be caught, and an accessibility round trip there would let it slip by.
    std::optional<FieldChangeWatch> field;
    // The watch is created before the clipboard changes, as the comment above requires.
    if (m_timing.readThroughBridge)
        field.emplace(m_seams.accessibility);

    // Every format is kept, not only the plain text: images and rich text survive a dictation.
    const ClipboardSnapshot previous = clipboard.snapshot();
    // Called on every path after the clipboard has changed. A restore from an incomplete snapshot
    // reports the loss to the user.
    const auto putBack = [&] {
        // An empty clipboard is put back empty: the dictation does not stay on it.
        if (!clipboard.restore(previous))
            Logger::print(QStringLiteral("❌ Failed to restore original pasteboard contents"));
        else if (!previous.complete)
            reportClipboardLoss(previous);
    };

    // Cleared first so that no format of the earlier contents stays next to the new string.
    clipboard.clearContents();
    if (!clipboard.setTransientString(pasted)) {
        Logger::print(QStringLiteral("❌ Failed to copy text to pasteboard"));
        putBack();
        return false;
    }
    // The read-back must match exactly. A mismatch restores the clipboard and gives up before any
    // key is sent.
    const std::optional<QString> readBack = clipboard.string();
    if (!readBack || *readBack != pasted) {
        Logger::print(QStringLiteral("❌ Pasteboard verification failed. Expected: '") + pasted + QStringLiteral("', Got: '") +
                  readBack.value_or(QStringLiteral("nil")) + QStringLiteral("'"));
        putBack();
        return false;
    }

    if (m_timing.settleBeforeChord.count() > 0)
        std::this_thread::sleep_for(m_timing.settleBeforeChord);
    // The first read armed here is the desktop's own copy of the new clipboard. It is awaited, so
    // that it is not taken for the target's read after the chord.
    if (m_timing.desktopReadWait.count() > 0) {
        clipboard.expectRead();
        clipboard.waitForRead(m_timing.desktopReadWait);
    }

    // Armed before the chord, so a read that comes right after the keys is counted.
    clipboard.expectRead();
    if (!postChord(true, terminal)) {
        Logger::print(QStringLiteral("❌ The paste keys could not be sent"));
        putBack();
        return false;
    }
    // The target reads the clipboard some milliseconds after the keys; restoring earlier would paste
    // the old contents. A target that never reads has not received the text.
    const bool read = clipboard.waitForRead(m_timing.readTimeout);
    // With a field watch, the text counts as arrived only when the field changes. If no field can
    // be watched, it counts as arrived after deliveryMargin.
    bool arrived = read;
    if (read && field) {
        if (field->canWatch()) {
            const auto readAt = std::chrono::steady_clock::now();
            arrived = field->waitForChange(m_timing.fieldChangeTimeout);
            if (arrived)
                log(QStringLiteral("The field changed %1ms after the bridged read")
                        .arg(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - readAt)
                                 .count()));
        } else {
            log(QStringLiteral("No field to watch after the bridged read; waiting %1ms").arg(m_timing.deliveryMargin.count()));
            std::this_thread::sleep_for(m_timing.deliveryMargin);
        }
    } else if (read && m_timing.deliveryMargin.count() > 0) {
        std::this_thread::sleep_for(m_timing.deliveryMargin);
    }
    // Restored only after the read and the margin, whether or not the text arrived.
    putBack();
    // A missing read is reported before a missing field change. Either one returns false.
    if (!read) {
        Logger::print(QStringLiteral("❌ The application did not take the pasted text"));
        return false;
    }
    if (!arrived) {
        Logger::print(QStringLiteral("❌ The field did not change after the paste: the text did not arrive"));
        return false;
    }
    return true;
}

// The message says whether nothing or only part of the clipboard could be read. The alert is
// queued to the object's thread and is skipped without a word when there is no alerts seam.
void ContextService::reportClipboardLoss(const ClipboardSnapshot& kept)
{
    const QString what = kept.isEmpty() ? QStringLiteral("Nothing of it could be read, so it is now empty.")
                                         : QStringLiteral("Only part of it could be read and was put back.");
    Logger::print(QStringLiteral("⚠️ The clipboard's owner did not answer in time: ") + what);
    QPointer<ContextService> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, what] {
            if (!weak || !weak->m_seams.alerts)
                return;
            Alerts::Alert alert;
            alert.message = QStringLiteral("Clipboard not fully restored");
            alert.informativeText = QStringLiteral("The application that held your clipboard did not answer in time "
                                                   "while Quillsay pasted your text. ") + what;
            alert.style = Alerts::Style::warning;
            alert.buttons = {QStringLiteral("OK")};
            weak->m_seams.alerts->run(alert);
        },
        Qt::QueuedConnection);
}

// Queued to the object's thread. With no alerts seam, the request is only printed.
void ContextService::showAccessibilityAlert()
{
    QPointer<ContextService> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak] {
            if (!weak)
                return;
            if (!weak->m_seams.alerts) {
                Logger::print(QStringLiteral("❌ Accessibility access is required; no way to ask the user here"));
                return;
            }
            Alerts::Alert alert;
            alert.message = QStringLiteral("Accessibility Access Required");
            alert.informativeText = QStringLiteral(
                "Quillsay needs accessibility access to detect text fields. Choose Grant Access on the Permissions "
                "page of Quillsay's settings, or turn on assistive technologies in your desktop's accessibility "
                "settings.");
            alert.style = Alerts::Style::warning;
            alert.buttons = {QStringLiteral("Open Help"), QStringLiteral("Cancel")};
            // A result of 0 is the first button, Open Help, which opens the install-help page
            // under webBaseURL(). weak is checked again because the service may be gone by the
            // time run returns.
            if (weak->m_seams.alerts->run(alert) == 0 && weak)
                weak->m_seams.workspace->openURL(QUrl(QString::fromStdString(webBaseURL()) + QStringLiteral("/install-help")));
        },
        Qt::QueuedConnection);
}

} // namespace quillsay

#pragma once

#include "state/TextContext.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/Workspace.h"
#include "state/Collaborators.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace quillsay {

class Alerts;
class KeyEventPoster;
class Logger;

// Reads what the user is typing into through the accessibility interface, and pastes text at the
// cursor through the clipboard and the paste chord.
class ContextService : public QObject, public TextContextSource {
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)

public:
    struct Seams {
        Accessibility* accessibility = nullptr;
        Clipboard* clipboard = nullptr;
        KeyEventPoster* keys = nullptr;
        Workspace* workspace = nullptr;
        Alerts* alerts = nullptr;   // optional: without it the accessibility alert is only logged
        Logger* logger = nullptr;   // optional: the shared logger when absent
    };

    // How long insertText and the copy fallback wait for the keyboard and the clipboard's readers.
    struct Timing {
        std::chrono::milliseconds settleBeforeChord{0};
        // Where the desktop itself reads every new clipboard at once (a compositor bridging it to
        // its other clients), up to this long is given for that read before the chord, so that it
        // is not taken for the target's paste and the clipboard put back under the target.
        std::chrono::milliseconds desktopReadWait{0};
        // The target has the text once the clipboard saw it read and then deliveryMargin has
        // passed: a reader that has taken every byte still has to see the end and keep the text
        // (a new clipboard before then makes GTK drop what it read), and through a bridge the
        // compositor still has to hand it on.
        std::chrono::milliseconds deliveryMargin{0};
        // Where the target gets the text through the compositor (an X clipboard bridged to Wayland
        // clients), the read seen here is the compositor's: the focused field shows when the text
        // is in (fieldChangeTimeout at most), and only one that cannot be watched gets the margin.
        bool readThroughBridge = false;
        std::chrono::milliseconds fieldChangeTimeout{1500};
        // The user letting go of the shortcut's key: until then the paste chord would go to the
        // shortcut's grab instead of the target.
        std::chrono::milliseconds keyReleaseTimeout{1500};
        // The target fetching the pasted text; it usually does within milliseconds, but a loaded
        // machine can make it take far longer, and a fetch after the restore pastes the old contents.
        std::chrono::milliseconds readTimeout{1500};
        std::chrono::milliseconds copyTimeout{200};   // the copied selection arriving
        // The screen context ends at this many elements or after this long, and is sent as far
        // as it got: a huge window must not hold up the upload.
        int screenContextElementLimit = 10000;
        std::chrono::milliseconds screenContextTimeLimit{8000};
    };

    explicit ContextService(const Seams& seams, QObject* parent = nullptr);
    ContextService(const Seams& seams, const Timing& timing, QObject* parent = nullptr);

    // Safe from any thread; the change signal is emitted on this object's thread.
    bool isAuthorized() const { return m_isAuthorized.load(); }

    TextContext getCurrentTextContext() override;
    TextContext getTextContextWithCursor() override;
    std::optional<QString> captureScreenContext() override;
    // The same, also ending as soon as stopRequested answers true (asked between elements).
    std::optional<QString> gatherScreenContext(const std::function<bool()>& stopRequested) override;
    // Pastes text at the cursor of the frontmost window. True only when the target fetched the
    // text from the clipboard; false when it cannot have arrived (the clipboard could not be
    // written, the keyboard stayed held, the window did not hold the keyboard, the chord could not
    // be posted, or the target never fetched the text), so that the caller can offer it otherwise.
    // Into terminals, line breaks become spaces and control characters and escape sequences are
    // dropped (textForPaste). The clipboard's previous contents come back afterwards, also when
    // it was empty.
    bool insertText(const QString& text) override;
    // The same into the given window, brought back to the front first (the one the user was
    // dictating into); false when it cannot be given the keyboard.
    bool insertText(const QString& text, const std::optional<RunningApplication>& target) override;

    bool isTextInput(const AccessibleRef& element, const std::optional<QString>& role);
    QString collectText(const AccessibleRef& element);
    // collectText within the screen context's element and time limits and until stopRequested.
    QString collectText(const AccessibleRef& element, const std::function<bool()>& stopRequested);
    std::optional<QString> copySelectionViaClipboard();
    void showAccessibilityAlert();

    // The cursor marker placed into a context's text: over the first occurrence of the selection,
    // else at location user-perceived characters from the start (capped at the end).
    static QString placeCursorMarker(const QString& text, const std::optional<QString>& selectedText,
                                     qint64 location);
    // A name list as the log prints it: ["AXRole", "AXValue"].
    static QString formatNames(const QStringList& names);

signals:
    void isAuthorizedChanged(bool authorized);

private:
    TextContext currentTextContext();
    void setIsAuthorized(bool value);
    void log(const QString& message, const char* level = "INFO");
    void collectInto(const AccessibleRef& element, QString& out, AXTreeBounds& bounds, int depth);
    // Posts the paste or copy chord: Control, or Control+Shift in terminals. False when a key
    // event could not be made.
    bool postChord(bool paste, bool terminal);
    // Tells the user that their clipboard could not be put back whole.
    void reportClipboardLoss(const ClipboardSnapshot& kept);

    Seams m_seams;
    Timing m_timing;
    std::atomic<bool> m_isAuthorized{false};
    std::mutex m_clipboardMutex;
};

} // namespace quillsay

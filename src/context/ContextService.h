#pragma once

#include "context/TextContext.h"
#include "platform/Accessibility.h"
#include "state/Collaborators.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace quillsay {

class Alerts;
class KeyEventPoster;
class Logger;
class Pasteboard;
class Workspace;

// Reads what the user is typing into through the accessibility interface, and pastes text at the
// cursor through the clipboard and the paste chord.
class ContextService : public QObject, public TextContextSource {
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)

public:
    struct Seams {
        Accessibility* accessibility = nullptr;
        Pasteboard* pasteboard = nullptr;
        KeyEventPoster* keys = nullptr;
        Workspace* workspace = nullptr;
        Alerts* alerts = nullptr;   // optional: without it the accessibility alert is only logged
        Logger* logger = nullptr;   // optional: the shared logger when absent
    };

    // How long insertText and the copy fallback wait for the clipboard's readers.
    struct Timing {
        std::chrono::milliseconds settleBeforeChord{0};
        std::chrono::milliseconds readTimeout{500};   // the target fetching the pasted text
        std::chrono::milliseconds copyTimeout{200};   // the copied selection arriving
    };

    explicit ContextService(const Seams& seams, QObject* parent = nullptr);
    ContextService(const Seams& seams, const Timing& timing, QObject* parent = nullptr);

    // Safe from any thread; the change signal is emitted on this object's thread.
    bool isAuthorized() const { return m_isAuthorized.load(); }

    TextContext getCurrentTextContext() override;
    TextContext getTextContextWithCursor() override;
    std::optional<QString> captureScreenContext() override;
    bool insertText(const QString& text) override;

    bool isTextInput(const AXElementRef& element, const std::optional<QString>& role);
    QString collectText(const AXElementRef& element);
    std::optional<QString> copySelectionViaClipboard();
    void showAccessibilityAlert();

    // The cursor marker placed into a context's text: over the first occurrence of the selection,
    // else at location user-perceived characters from the start (capped at the end).
    static QString placeCursorMarker(const QString& text, const std::optional<QString>& selectedText,
                                     qint64 location);
    // A name list as the log prints it: ["AXRole", "AXValue"].
    static QString formatNames(const QStringList& names);

    // collectText stops descending after this many elements, so a huge tree cannot stall the upload.
    static constexpr int collectTextElementLimit = 20000;

signals:
    void isAuthorizedChanged(bool authorized);

private:
    TextContext currentTextContext();
    void setIsAuthorized(bool value);
    void log(const QString& message, const char* level = "INFO");
    void collectInto(const AXElementRef& element, QString& out, int& budget, int depth);
    // Posts the paste or copy chord for the frontmost window: Control, or Control+Shift in terminals.
    void postChord(bool paste);

    Seams m_seams;
    Timing m_timing;
    std::atomic<bool> m_isAuthorized{false};
    std::mutex m_clipboardMutex;
};

} // namespace quillsay

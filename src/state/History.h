#pragma once

#include "state/Collaborators.h"
#include "state/HistoryItem.h"
#include "state/TalkMode.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace quillsay {

class Clipboard;
class RecordingFiles;
class SettingsStore;

// The transcription history: the last texts, newest first, stored under "history.items", with
// the recordings that brought no text kept beside them for "Send Again". Lives on the main thread.
class History : public QObject {
    Q_OBJECT

public:
    struct Seams {
        SettingsStore* defaults = nullptr;       // required
        const RecordingFiles* recordings = nullptr; // required: where an item's recording is deleted
        Clipboard* clipboard = nullptr;       // for Copy
        TextContextSource* context = nullptr;   // for Insert
        Workspace* workspace = nullptr;         // the application Insert goes back to
    };
    explicit History(const Seams& seams, QObject* parent = nullptr);
    ~History() override;

    static constexpr qsizetype historyLimit = 100;
    const QList<HistoryItem>& historyItems() const { return m_historyItems; }
    void loadHistory();
    void saveHistory();
    // Trims the text; an empty one is not kept. The change is queued on the main thread.
    void addToHistory(const QString& text, TalkMode mode);
    // Puts a recording that brought no text into the history as "not transcribed" (or updates the
    // item it was sent again from) and gives that item's id.
    QUuid keepNotTranscribed(const RecordingUpload& upload, const QString& reason);
    // Makes the history item this upload sent again into the text item; false when there is none.
    bool transcribeHistoryItem(const RecordingUpload& upload, const QString& text, TalkMode mode);
    void copyHistoryItem(const HistoryItem& item);
    // Pastes into the application that was in front before Quillsay's own window, off the main
    // thread; the text goes nowhere when there is none.
    void insertHistoryItem(const HistoryItem& item);
    // Called whenever the desktop's active application changes: remembers the frontmost one
    // unless it is Quillsay itself.
    void frontmostApplicationDidChange();
    // A "not transcribed" item's recording goes with it.
    void deleteHistoryItem(const HistoryItem& item);
    void clearHistory();

signals:
    void historyItemsChanged();
    // Items are about to leave the history (all of them when ids is empty): whatever offers one of
    // them, such as a failure notice, lets go of it first.
    void historyItemsLeaving(const QList<QUuid>& ids);

private:
    void setHistoryItems(const QList<HistoryItem>& items);
    // Sets and saves the history, cut to its limit; recordings of items that left it are deleted.
    void commitHistory(QList<HistoryItem> items);

    SettingsStore* m_defaults;
    const RecordingFiles* m_recordings;
    Clipboard* m_clipboard;
    TextContextSource* m_context;
    Workspace* m_workspace;
    QList<HistoryItem> m_historyItems;
    std::optional<RunningApplication> m_applicationBeforeQuillsay;
};

} // namespace quillsay

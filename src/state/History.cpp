#include "state/History.h"

#include "platform/Logger.h"
#include "platform/Clipboard.h"
#include "platform/SettingsStore.h"
#include "state/QueueOnMain.h"
#include "state/RecordingFiles.h"
#include "state/SafeText.h"
#include "state/SettingsKeys.h"

#include <QCoreApplication>
#include <QSet>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace quillsay {

History::History(const Seams& seams, QObject* parent)
    : QObject(parent),
      m_defaults(seams.defaults),
      m_recordings(seams.recordings),
      m_clipboard(seams.clipboard),
      m_context(seams.context),
      m_workspace(seams.workspace)
{
    Q_ASSERT(m_defaults && m_recordings);
}

History::~History() = default;

void History::setHistoryItems(const QList<HistoryItem>& items)
{
    if (m_historyItems == items)
        return;
    m_historyItems = items;
    emit historyItemsChanged();
}

void History::loadHistory()
{
    // One bad entry costs only itself: the others load, and saving carries it over unchanged.
    // Data that is no JSON array at all is left in place until the next save replaces it.
    const auto data = m_defaults->data(settingsKey::historyItems);
    const auto entries = data ? readStoredHistory(*data) : std::nullopt;
    QList<HistoryItem> items;
    qsizetype unreadable = 0;
    for (const StoredHistoryEntry& entry : entries.value_or(QList<StoredHistoryEntry>{})) {
        if (entry.item) {
            // Versions before the service's text was made safe on arrival stored it as it came.
            HistoryItem item = *entry.item;
            item.text = safeText(item.text);
            items.push_back(item);
        } else {
            ++unreadable;
        }
    }
    if (unreadable > 0)
        std::fprintf(stderr, "⚠️ %lld history entries cannot be read by this version; they are kept as they are\n",
                     static_cast<long long>(unreadable));
    setHistoryItems(items);
}

void History::saveHistory()
{
    const QByteArray previous = m_defaults->data(settingsKey::historyItems).value_or(QByteArray());
    m_defaults->setData(settingsKey::historyItems, encodeHistory(m_historyItems, previous));
}

void History::addToHistory(const QString& text, TalkMode mode)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    const auto add = [this, trimmed, mode] {
        QList<HistoryItem> items = m_historyItems;
        items.prepend(HistoryItem::make(trimmed, rawValue(mode)));
        commitHistory(std::move(items));
    };
    // On the state's own thread the text is stored at once: the caller pastes next, and once the
    // recording is gone the stored history is the only copy of the text.
    if (QThread::currentThread() == thread()) {
        add();
        return;
    }
    queueOnMain(this, [add](History&) { add(); });
}

void History::commitHistory(QList<HistoryItem> items)
{
    QSet<QString> keptRecordings;
    for (qsizetype i = 0; i < items.size() && i < historyLimit; ++i) {
        if (items[i].notTranscribed)
            keptRecordings.insert(items[i].notTranscribed->file);
    }
    // A "not transcribed" item that falls off the end takes its recording with it; nothing else
    // could reach that file any more.
    for (qsizetype i = historyLimit; i < items.size(); ++i) {
        if (items[i].notTranscribed && !keptRecordings.contains(items[i].notTranscribed->file))
            m_recordings->discard(items[i].notTranscribed->file);
    }
    if (items.size() > historyLimit)
        items.resize(historyLimit);
    setHistoryItems(items);
    saveHistory();
}

QUuid History::keepNotTranscribed(const RecordingUpload& upload, const QString& reason)
{
    QList<HistoryItem> items = m_historyItems;
    // Sent again and failed again: the same item says why this time.
    if (upload.historyItemId) {
        for (HistoryItem& item : items) {
            if (item.id == *upload.historyItemId && item.notTranscribed) {
                item.notTranscribed->reason = reason;
                commitHistory(std::move(items));
                return *upload.historyItemId;
            }
        }
    }
    HistoryItem item = HistoryItem::make(QString(), rawValue(upload.mode));
    item.notTranscribed = UnsentRecording{upload.fileURL, reason, upload.fullText, upload.selectedText, upload.locale};
    items.prepend(item);
    commitHistory(std::move(items));
    return item.id;
}

bool History::transcribeHistoryItem(const RecordingUpload& upload, const QString& text, TalkMode mode)
{
    if (!upload.historyItemId)
        return false;
    QList<HistoryItem> items = m_historyItems;
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&upload](const HistoryItem& item) { return item.id == *upload.historyItemId; });
    if (found == items.end())
        return false;
    const QString trimmed = text.trimmed();
    // No words in it: nothing to keep, and its recording is gone.
    if (trimmed.isEmpty()) {
        items.erase(found);
    } else {
        found->text = trimmed;
        found->mode = rawValue(mode);
        found->notTranscribed.reset();
    }
    commitHistory(std::move(items));
    return true;
}

void History::copyHistoryItem(const HistoryItem& item)
{
    if (!m_clipboard)
        return;
    m_clipboard->clearContents();
    m_clipboard->setString(item.text);
}

void History::frontmostApplicationDidChange()
{
    if (!m_workspace)
        return;
    const std::optional<RunningApplication> frontmost = m_workspace->frontmostApplication();
    if (frontmost && frontmost->processIdentifier != QCoreApplication::applicationPid())
        m_applicationBeforeQuillsay = frontmost;
}

void History::insertHistoryItem(const HistoryItem& item)
{
    if (!m_context)
        return;
    // The Insert button is in Quillsay's settings window, which has the keyboard at this moment:
    // pasting there would put the text into Quillsay itself. It goes back to the application
    // the user came from.
    std::optional<RunningApplication> target;
    if (m_workspace) {
        const std::optional<RunningApplication> frontmost = m_workspace->frontmostApplication();
        if (frontmost && frontmost->processIdentifier == QCoreApplication::applicationPid()) {
            if (!m_applicationBeforeQuillsay) {
                Logger::print(QStringLiteral("❌ History insert: no other application to insert into"));
                return;
            }
            target = m_applicationBeforeQuillsay;
        }
    }
    // Bringing the window forward and waiting for its clipboard read take up to a second: off the
    // main thread, so the window keeps drawing. One paste at a time; the pool is a child of this
    // object, so its destruction waits for a paste still under way.
    auto* pool = findChild<QThreadPool*>(QStringLiteral("historyInsertion"), Qt::FindDirectChildrenOnly);
    if (!pool) {
        pool = new QThreadPool(this);
        pool->setObjectName(QStringLiteral("historyInsertion"));
        pool->setMaxThreadCount(1);
    }
    TextContextSource* context = m_context;
    Workspace* workspace = m_workspace;
    const QString text = item.text;
    pool->start([context, workspace, target, text] {
        if (target && !workspace->activate(*target)) {
            Logger::print(QStringLiteral("❌ History insert: ") + target->localizedName +
                      QStringLiteral(" could not be brought to the front"));
            return;
        }
        context->insertText(text);
    });
}

void History::deleteHistoryItem(const HistoryItem& item)
{
    QList<HistoryItem> items = m_historyItems;
    items.removeIf([this, &item](const HistoryItem& candidate) {
        if (candidate.id != item.id)
            return false;
        if (candidate.notTranscribed)
            m_recordings->discard(candidate.notTranscribed->file);
        return true;
    });
    emit historyItemsLeaving({item.id});
    setHistoryItems(items);
    saveHistory();
}

void History::clearHistory()
{
    for (const HistoryItem& item : m_historyItems) {
        if (item.notTranscribed)
            m_recordings->discard(item.notTranscribed->file);
    }
    emit historyItemsLeaving({});
    setHistoryItems({});
    m_defaults->remove(settingsKey::historyItems);
}

} // namespace quillsay

// The transcription history: the last 100 texts, newest first, stored under "history.items".

#include "state/AppState.h"

#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "state/Diagnostics.h"
#include "state/SafeText.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <cstdio>

namespace quillsay {

void AppState::setHistoryItems(const QList<HistoryItem>& items)
{
    if (m_historyItems == items)
        return;
    m_historyItems = items;
    emit historyItemsChanged();
}

void AppState::loadHistory()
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

void AppState::saveHistory()
{
    const QByteArray previous = m_defaults->data(settingsKey::historyItems).value_or(QByteArray());
    m_defaults->setData(settingsKey::historyItems, encodeHistory(m_historyItems, previous));
}

void AppState::addToHistory(const QString& text, TalkMode mode)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    const auto add = [this, trimmed, mode] {
        QList<HistoryItem> items = m_historyItems;
        items.prepend(HistoryItem::make(trimmed, rawValue(mode)));
        if (items.size() > historyLimit)
            items.resize(historyLimit);
        setHistoryItems(items);
        saveHistory();
    };
    // On the state's own thread the text is stored at once: the caller pastes next, and once the
    // recording is gone the stored history is the only copy of the text.
    if (QThread::currentThread() == thread()) {
        add();
        return;
    }
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, add] {
            if (weak)
                add();
        },
        Qt::QueuedConnection);
}

void AppState::copyHistoryItem(const HistoryItem& item)
{
    if (!m_pasteboard)
        return;
    m_pasteboard->clearContents();
    m_pasteboard->setString(item.text);
}

void AppState::frontmostApplicationDidChange()
{
    if (!m_workspace)
        return;
    const std::optional<RunningApplication> frontmost = m_workspace->frontmostApplication();
    if (frontmost && frontmost->processIdentifier != QCoreApplication::applicationPid())
        m_applicationBeforeQuillsay = frontmost;
}

void AppState::insertHistoryItem(const HistoryItem& item)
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
                printLine(QStringLiteral("❌ History insert: no other application to insert into"));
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
            printLine(QStringLiteral("❌ History insert: ") + target->localizedName +
                      QStringLiteral(" could not be brought to the front"));
            return;
        }
        context->insertText(text);
    });
}

void AppState::deleteHistoryItem(const HistoryItem& item)
{
    QList<HistoryItem> items = m_historyItems;
    items.removeIf([&item](const HistoryItem& candidate) { return candidate.id == item.id; });
    setHistoryItems(items);
    saveHistory();
}

void AppState::clearHistory()
{
    setHistoryItems({});
    m_defaults->remove(settingsKey::historyItems);
}

} // namespace quillsay

// The transcription history: the last 100 texts, newest first, stored under "history.items".

#include "state/AppState.h"

#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"

#include <QMetaObject>
#include <QPointer>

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
        if (entry.item)
            items.push_back(*entry.item);
        else
            ++unreadable;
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
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, trimmed, mode] {
            if (!weak)
                return;
            QList<HistoryItem> items = weak->m_historyItems;
            items.prepend(HistoryItem::make(trimmed, rawValue(mode)));
            if (items.size() > historyLimit)
                items.resize(historyLimit);
            weak->setHistoryItems(items);
            weak->saveHistory();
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

void AppState::insertHistoryItem(const HistoryItem& item)
{
    if (m_context)
        m_context->insertText(item.text);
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

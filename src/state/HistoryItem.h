#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quillsay {

// One saved transcription.
struct HistoryItem {
    QUuid id;
    QString text;
    QString mode;            // raw value of the TalkMode selected when the text arrived
    double createdAt = 0;    // seconds since 2001-01-01 00:00:00 UTC, with fractions

    bool operator==(const HistoryItem&) const = default;

    // A new item made now, with a random id.
    static HistoryItem make(const QString& text, const QString& mode);
    // Seconds since 2001-01-01 00:00:00 UTC.
    static double now();
};

// One entry of the stored array: the item, when this version can read it, and the entry's exact
// JSON text.
struct StoredHistoryEntry {
    std::optional<HistoryItem> item;
    QByteArray json;
};

// The stored form under "history.items": a JSON array of {"id","text","mode","createdAt"} with the
// id as an upper-case UUID. Entries of `previous` (what was stored before) that this version cannot
// read are carried over byte for byte at their place among the others, so that a save never loses
// what another version wrote or a hand damaged; one goes only when the entries around it have all
// gone (the readable item stored just before it was deleted or fell off the end of the list, and
// nothing older is kept).
QByteArray encodeHistory(const QList<HistoryItem>& items, const QByteArray& previous = {});
// Every entry of the stored array, in stored order; an entry lacking a member, with one of the
// wrong type or an id that is not a UUID has no item. None when the data is not a JSON array.
std::optional<QList<StoredHistoryEntry>> readStoredHistory(const QByteArray& data);
// The items that can be read, in stored order; the others are skipped. None when the data is not
// a JSON array.
std::optional<QList<HistoryItem>> decodeHistory(const QByteArray& data);

} // namespace quillsay

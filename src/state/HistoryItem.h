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

// The stored form under "history.items": a JSON array of {"id","text","mode","createdAt"} with the
// id as an upper-case UUID.
QByteArray encodeHistory(const QList<HistoryItem>& items);
// None when the data is not such an array or any item lacks a member or has one of the wrong type.
std::optional<QList<HistoryItem>> decodeHistory(const QByteArray& data);

} // namespace quillsay

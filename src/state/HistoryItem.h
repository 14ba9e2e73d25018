#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quillsay {

// A recording whose upload brought no text, kept with what was sent along with it so that it can
// be sent again.
struct UnsentRecording {
    QString file;                        // the recording's path
    QString reason;                      // why no text came, as the user was told
    std::optional<QString> fullText;     // the field's text with the cursor marker
    std::optional<QString> selectedText;
    std::optional<QString> locale;

    bool operator==(const UnsentRecording&) const = default;
};

// One saved transcription, or a dictation that was not transcribed (then the text is empty).
struct HistoryItem {
    QUuid id;
    QString text;
    QString mode;            // raw value of the TalkMode selected when the text arrived
    double createdAt = 0;    // seconds since 2001-01-01 00:00:00 UTC, with fractions
    std::optional<UnsentRecording> notTranscribed = std::nullopt;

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
// id as an upper-case UUID. A dictation that was not transcribed has no "text" but a
// "notTranscribed" object ({"file","reason"} and, when they were sent, "fullText", "selection",
// "locale"): a version that does not know it finds the entry unreadable, skips it and keeps it. Entries of `previous` (what was stored before) that this version cannot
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

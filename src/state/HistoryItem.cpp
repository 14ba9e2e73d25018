#include "state/HistoryItem.h"

#include <nlohmann/json.hpp>

#include <QSet>

#include <chrono>

namespace quillsay {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr double referenceDateOffset = 978307200.0;

// A string member, absent when missing; none when present with another type.
std::optional<std::optional<QString>> optionalString(const nlohmann::json& object, const char* name)
{
    const auto member = object.find(name);
    if (member == object.end())
        return std::optional<QString>();
    if (!member->is_string())
        return std::nullopt;
    return std::optional<QString>(QString::fromStdString(member->get<std::string>()));
}

std::optional<UnsentRecording> unsentFrom(const nlohmann::json& object)
{
    if (!object.is_object())
        return std::nullopt;
    const auto file = optionalString(object, "file");
    const auto reason = optionalString(object, "reason");
    const auto fullText = optionalString(object, "fullText");
    const auto selection = optionalString(object, "selection");
    const auto locale = optionalString(object, "locale");
    if (!file || !*file || file->value().isEmpty() || !reason || !fullText || !selection || !locale)
        return std::nullopt;
    return UnsentRecording{**file, reason->value_or(QString()), *fullText, *selection, *locale};
}

// The item an entry holds, or none when one of its members is missing or has the wrong type.
std::optional<HistoryItem> itemFrom(const nlohmann::json& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    const auto id = entry.find("id");
    const auto text = entry.find("text");
    const auto mode = entry.find("mode");
    const auto createdAt = entry.find("createdAt");
    const auto notTranscribed = entry.find("notTranscribed");
    std::optional<UnsentRecording> unsent;
    if (notTranscribed != entry.end()) {
        unsent = unsentFrom(*notTranscribed);
        if (!unsent || text != entry.end())
            return std::nullopt;
    } else if (text == entry.end() || !text->is_string()) {
        return std::nullopt;
    }
    if (id == entry.end() || mode == entry.end() || createdAt == entry.end() || !id->is_string() || !mode->is_string()
        || !createdAt->is_number())
        return std::nullopt;
    const QString idText = QString::fromStdString(id->get<std::string>());
    const QUuid uuid = QUuid::fromString(idText);
    // Only the canonical 36-character form is a UUID here, in either letter case.
    if (uuid.isNull() || idText.size() != 36)
        return std::nullopt;
    return HistoryItem{uuid, unsent ? QString() : QString::fromStdString(text->get<std::string>()),
                       QString::fromStdString(mode->get<std::string>()), createdAt->get<double>(), unsent};
}

// The text of each element of a JSON array that has already parsed, in order.
QList<QByteArray> rawElements(const QByteArray& text)
{
    QList<QByteArray> elements;
    qsizetype i = text.indexOf('[');
    if (i < 0)
        return elements;
    ++i;
    qsizetype start = i;
    int depth = 0;
    const auto add = [&](qsizetype end) {
        const QByteArray element = text.mid(start, end - start).trimmed();
        if (!element.isEmpty())
            elements.push_back(element);
    };
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (c == ']' || (c == ',' && depth == 0)) {
            add(i);
            if (c == ']')
                break;
            start = i + 1;
        }
    }
    return elements;
}

nlohmann::ordered_json toJson(const HistoryItem& item)
{
    nlohmann::ordered_json object;
    object["id"] = item.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
    if (!item.notTranscribed)
        object["text"] = item.text.toStdString();
    object["mode"] = item.mode.toStdString();
    object["createdAt"] = item.createdAt;
    if (const auto& unsent = item.notTranscribed) {
        nlohmann::ordered_json recording;
        recording["file"] = unsent->file.toStdString();
        recording["reason"] = unsent->reason.toStdString();
        if (unsent->fullText)
            recording["fullText"] = unsent->fullText->toStdString();
        if (unsent->selectedText)
            recording["selection"] = unsent->selectedText->toStdString();
        if (unsent->locale)
            recording["locale"] = unsent->locale->toStdString();
        object["notTranscribed"] = recording;
    }
    return object;
}

QByteArray encodeItem(const HistoryItem& item)
{
    // The platform's default JSON writer escapes every slash; slashes only occur inside strings.
    const std::string text = toJson(item).dump();
    QByteArray escaped;
    escaped.reserve(qsizetype(text.size()));
    for (char c : text) {
        if (c == '/')
            escaped += "\\/";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

double HistoryItem::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() - referenceDateOffset;
}

HistoryItem HistoryItem::make(const QString& text, const QString& mode)
{
    return HistoryItem{QUuid::createUuid(), text, mode, now(), std::nullopt};
}

QByteArray encodeHistory(const QList<HistoryItem>& items, const QByteArray& previous)
{
    const QList<StoredHistoryEntry> stored = readStoredHistory(previous).value_or(QList<StoredHistoryEntry>{});
    QSet<QUuid> storedIds;
    for (const StoredHistoryEntry& entry : stored) {
        if (entry.item)
            storedIds.insert(entry.item->id);
    }

    QList<QByteArray> out;
    qsizetype next = 0;
    // Items are only ever added at the front: those the stored array does not know yet come first.
    while (next < items.size() && !storedIds.contains(items[next].id))
        out.push_back(encodeItem(items[next++]));
    // The rest are the stored readable entries that are still in the list, in the same order.
    bool keptBefore = true; // whether the readable entry stored before this point is kept (or there is none)
    QList<QByteArray> waiting; // unreadable entries whose place depends on what older entry is kept
    for (const StoredHistoryEntry& entry : stored) {
        if (!entry.item) {
            if (keptBefore)
                out.push_back(entry.json);
            else
                waiting.push_back(entry.json);
            continue;
        }
        keptBefore = next < items.size() && items[next].id == entry.item->id;
        if (keptBefore) {
            out.append(waiting);
            waiting.clear();
            out.push_back(encodeItem(items[next++]));
        }
    }
    // Anything the stored array did not lead to (never the case for lists made by adding at the
    // front and removing) still goes in, in list order.
    while (next < items.size())
        out.push_back(encodeItem(items[next++]));
    return '[' + out.join(',') + ']';
}

std::optional<QList<StoredHistoryEntry>> readStoredHistory(const QByteArray& data)
{
    const auto json = nlohmann::json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return std::nullopt;
    const QList<QByteArray> raw = rawElements(data);
    QList<StoredHistoryEntry> entries;
    entries.reserve(qsizetype(json.size()));
    for (std::size_t i = 0; i < json.size(); ++i) {
        // The scan and the parser agree on valid JSON; should they not, the entry is written anew.
        QByteArray text = raw.size() == qsizetype(json.size()) ? raw[qsizetype(i)]
                                                               : QByteArray::fromStdString(json[i].dump());
        entries.push_back(StoredHistoryEntry{itemFrom(json[i]), std::move(text)});
    }
    return entries;
}

std::optional<QList<HistoryItem>> decodeHistory(const QByteArray& data)
{
    const auto entries = readStoredHistory(data);
    if (!entries)
        return std::nullopt;
    QList<HistoryItem> items;
    for (const StoredHistoryEntry& entry : *entries) {
        if (entry.item)
            items.push_back(*entry.item);
    }
    return items;
}

} // namespace quillsay

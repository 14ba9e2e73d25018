#include "state/HistoryItem.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace quillsay {
namespace {

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr double referenceDateOffset = 978307200.0;

} // namespace

double HistoryItem::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() - referenceDateOffset;
}

HistoryItem HistoryItem::make(const QString& text, const QString& mode)
{
    return HistoryItem{QUuid::createUuid(), text, mode, now()};
}

QByteArray encodeHistory(const QList<HistoryItem>& items)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const HistoryItem& item : items) {
        nlohmann::ordered_json object;
        object["id"] = item.id.toString(QUuid::WithoutBraces).toUpper().toStdString();
        object["text"] = item.text.toStdString();
        object["mode"] = item.mode.toStdString();
        object["createdAt"] = item.createdAt;
        array.push_back(std::move(object));
    }
    // The platform's default JSON writer escapes every slash; slashes only occur inside strings.
    std::string text = array.dump();
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '/')
            escaped += "\\/";
        else
            escaped += c;
    }
    return QByteArray::fromStdString(escaped);
}

std::optional<QList<HistoryItem>> decodeHistory(const QByteArray& data)
{
    const auto json = nlohmann::json::parse(data.constBegin(), data.constEnd(), nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return std::nullopt;
    QList<HistoryItem> items;
    items.reserve(qsizetype(json.size()));
    for (const auto& entry : json) {
        if (!entry.is_object())
            return std::nullopt;
        const auto id = entry.find("id");
        const auto text = entry.find("text");
        const auto mode = entry.find("mode");
        const auto createdAt = entry.find("createdAt");
        if (id == entry.end() || text == entry.end() || mode == entry.end() || createdAt == entry.end() ||
            !id->is_string() || !text->is_string() || !mode->is_string() || !createdAt->is_number())
            return std::nullopt;
        const QString idText = QString::fromStdString(id->get<std::string>());
        const QUuid uuid = QUuid::fromString(idText);
        // Only the canonical 36-character form is a UUID here, in either letter case.
        if (uuid.isNull() || idText.size() != 36)
            return std::nullopt;
        items.push_back(HistoryItem{uuid, QString::fromStdString(text->get<std::string>()),
                                    QString::fromStdString(mode->get<std::string>()), createdAt->get<double>()});
    }
    return items;
}

} // namespace quillsay

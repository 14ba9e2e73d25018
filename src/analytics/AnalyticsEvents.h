#pragma once

#include "service/Records.h"

#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace quillsay::analytics {

// Typed property values as they go on the wire: text, integer, number or boolean.
nlohmann::json toJson(const QVariantMap& properties);

// Pieces of the text split at U+0020 only, empty pieces dropped.
std::int64_t wordCount(const QString& text);
// User-perceived characters (extended grapheme clusters), not bytes or UTF-16 units.
std::int64_t characterCount(const QString& text);

// Properties of "App Use Success".
nlohmann::json useSuccessProperties(const QString& text, const UsageStatsResponse& usage);
// Properties of "App Network Error": the status when given, the description when given.
nlohmann::json networkErrorProperties(std::optional<int> statusCode, const std::optional<QString>& errorDescription);

} // namespace quillsay::analytics

#pragma once

#include "service/Records.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace quillsay {

// Pieces of the text split at U+0020 only, empty pieces dropped.
std::int64_t wordCount(const QString& text);
// User-perceived characters (extended grapheme clusters), not bytes or UTF-16 units.
std::int64_t characterCount(const QString& text);

// Properties of "App Use Success": five integers.
QVariantMap useSuccessProperties(const QString& text, const UsageStatsResponse& usage);
// Properties of "App Network Error": "status_code" when a status is given, "error_description"
// when an error is given.
QVariantMap networkErrorProperties(std::optional<int> statusCode, const std::optional<QString>& errorDescription);

} // namespace quillsay

#pragma once

#include <QVariantMap>

#include <nlohmann/json.hpp>

namespace quillsay::analytics {

// Typed property values as they go on the wire: text, integer, number or boolean.
nlohmann::json toJson(const QVariantMap& properties);

} // namespace quillsay::analytics

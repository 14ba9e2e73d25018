/*
 * Converts a Qt property map into a JSON object keyed by property name, keeping booleans, integers
 * and floating values as native JSON types.
 */
#include "analytics/PropertyValues.h"

namespace quillsay::analytics {

using json = nlohmann::json;

json toJson(const QVariantMap& properties)
{
    json object = json::object();
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        const QVariant& value = it.value();
        const std::string name = it.key().toStdString();
        switch (value.typeId()) {
        case QMetaType::Bool:
            object[name] = value.toBool();
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Long:
            object[name] = value.toLongLong();
            break;
        // Unsigned types stay unsigned, so values above the signed 64-bit range are not wrapped.
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::ULong:
            object[name] = value.toULongLong();
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            object[name] = value.toDouble();
            break;
        // Any other type goes out as the text QVariant::toString gives for it.
        default:
            object[name] = value.toString().toStdString();
            break;
        }
    }
    return object;
}

} // namespace quillsay::analytics

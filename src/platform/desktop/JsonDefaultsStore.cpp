#include "platform/desktop/JsonDefaultsStore.h"

#include "platform/desktop/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quillsay::desktop {
namespace {

using json = nlohmann::json;

std::optional<DefaultsValue> fromJson(const json& stored)
{
    if (stored.is_string())
        return QString::fromStdString(stored.get<std::string>());
    if (stored.is_boolean())
        return stored.get<bool>();
    if (stored.is_number_integer()) {
        if (stored.is_number_unsigned() && stored.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return stored.get<std::int64_t>();
    }
    if (stored.is_number_float())
        return stored.get<double>();
    if (stored.is_object() && stored.size() == 1 && stored.contains("data") && stored["data"].is_string()) {
        const auto encoded = QByteArray::fromStdString(stored["data"].get<std::string>());
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            return *decoded;
    }
    return std::nullopt;
}

json toJson(const DefaultsValue& value)
{
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>)
                return v.toStdString();
            else if constexpr (std::is_same_v<T, QByteArray>)
                return json{{"data", v.toBase64().toStdString()}};
            else
                return v;
        },
        value);
}

} // namespace

JsonDefaultsStore::JsonDefaultsStore(const QString& filePath) : m_filePath(filePath) { load(); }

QString JsonDefaultsStore::suitePath(const QString& suiteName)
{
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    QString name = suiteName.isEmpty() ? QStringLiteral("settings") : suiteName;
    // A suite name is a file name, never a path.
    if (!safeName.match(name).hasMatch())
        name = QString::fromLatin1(name.toUtf8().toHex());
    return QDir(configFolder()).filePath(name + QStringLiteral(".json"));
}

void JsonDefaultsStore::load()
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "❌ Cannot read settings file %s: %s; starting from defaults\n",
                     qUtf8Printable(m_filePath), qUtf8Printable(file.errorString()));
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_object()) {
        for (const auto& [key, stored] : document.items()) {
            if (auto value = fromJson(stored))
                m_values.insert(QString::fromStdString(key), *value);
        }
        return;
    }

    // Keep the damaged file for inspection and start from defaults; the next write creates a new one.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    for (int attempt = 0; attempt < 100 && m_setAsidePath.isEmpty(); ++attempt) {
        QString aside = m_filePath + QStringLiteral(".corrupt-") + stamp;
        if (attempt > 0)
            aside += QLatin1Char('-') + QString::number(attempt);
        if (!QFile::exists(aside) && QFile::rename(m_filePath, aside))
            m_setAsidePath = aside;
    }
    std::fprintf(stderr, "⚠️ Settings file %s is damaged; kept as %s and starting from defaults\n",
                 qUtf8Printable(m_filePath), qUtf8Printable(m_setAsidePath.isEmpty() ? m_filePath : m_setAsidePath));
}

std::optional<DefaultsValue> JsonDefaultsStore::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void JsonDefaultsStore::setValue(const QString& key, const DefaultsValue& value)
{
    std::lock_guard lock(m_mutex);
    m_values.insert(key, value);
    save();
}

void JsonDefaultsStore::remove(const QString& key)
{
    std::lock_guard lock(m_mutex);
    if (m_values.remove(key) > 0)
        save();
}

void JsonDefaultsStore::save() const
{
    json document = json::object();
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        document[it.key().toStdString()] = toJson(it.value());
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    // QSaveFile writes a temporary file, flushes it to disk and renames it over the old one, so a
    // crash mid-write leaves either the old or the new document, never a truncated one.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0
        || !file.commit()) {
        std::fprintf(stderr, "❌ Cannot write settings file %s: %s\n", qUtf8Printable(m_filePath),
                     qUtf8Printable(file.errorString()));
    }
}

} // namespace quillsay::desktop

/*
 * Keeps one suite's settings in memory and mirrors them to a JSON file. Loading parses the file
 * once with nlohmann::json, then uses rawMembers to recover each top-level member's exact text.
 * fromJson turns each member into a typed DefaultsValue; members it cannot represent go to
 * m_unknownMembers as raw text. Reads, stores and removals all hold m_mutex. Each change rewrites
 * the whole file through save, which merges both maps in key order; any failure is reported after
 * the lock is released. A file that is too large or not a JSON object is renamed aside by
 * setAside.
 */
#include "platform/desktop/JsonDefaultsStore.h"

#include "platform/PrivateFiles.h"
#include "platform/desktop/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace quillsay::desktop {
namespace {

using json = nlohmann::json;

// The top-level members of a JSON object document as raw text, in file order. The document has
// already been parsed successfully, so the scan only has to find where each member's value ends.
std::vector<std::pair<std::string, std::string>> rawMembers(const std::string& text)
{
    // For {"a": [1, {"b": 2}], "c": "x,y"} this gives ("a", "[1, {\"b\": 2}]") and ("c",
    // "\"x,y\""): the comma inside the brackets is at depth 1, and the one inside the string is
    // skipped along with it.
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
    };
    // A backslash skips the character after it, so an escaped quote does not end the string.
    const auto skipString = [&] { // i at the opening quote; leaves i after the closing one
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\')
                ++i;
        }
        ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != '{')
        return members;
    ++i;
    for (;;) {
        skipSpace();
        if (i >= text.size() || text[i] != '"')
            return members;
        const std::size_t keyStart = i;
        skipString();
        // The quoted key goes through the JSON parser so its escapes come out as the real
        // characters.
        const std::string key = json::parse(text.substr(keyStart, i - keyStart)).get<std::string>();
        skipSpace();
        // In a document that already parsed, only whitespace and the colon can sit between key and
        // value.
        ++i; // the colon
        skipSpace();
        const std::size_t valueStart = i;
        int depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                skipString();
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if (c == '}' || c == ']') {
                // A closing bracket at depth 0 is the object's own closing brace, which ends the
                // last member.
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0)
                break;
            ++i;
        }
        std::size_t valueEnd = i;
        // Whitespace before the comma or closing brace is dropped, so the kept text starts and
        // ends with the value itself.
        while (valueEnd > valueStart && std::isspace(static_cast<unsigned char>(text[valueEnd - 1])))
            --valueEnd;
        members.emplace_back(key, text.substr(valueStart, valueEnd - valueStart));
        if (i >= text.size() || text[i] != ',')
            return members;
        ++i;
    }
}

// The typed value of a member, or nothing when the store cannot represent it exactly.
std::optional<DefaultsValue> fromJson(const json& stored, const std::string& rawText)
{
    if (stored.is_string())
        return QString::fromStdString(stored.get<std::string>());
    if (stored.is_boolean())
        return stored.get<bool>();
    if (stored.is_number_integer()) {
        // Values above INT64_MAX cannot be held as a signed 64-bit integer and stay raw.
        if (stored.is_number_unsigned() && stored.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return stored.get<std::int64_t>();
    }
    // For example, 123456789012345678901 has no '.', 'e' or 'E' and stays raw, while 1.5e3 is read
    // as 1500.
    if (stored.is_number_float()) {
        // An integer beyond 64 bits parses as an approximate real: it is not one of ours.
        if (rawText.find_first_of(".eE") == std::string::npos || !std::isfinite(stored.get<double>()))
            return std::nullopt;
        return stored.get<double>();
    }
    // Data is recognized only as an object whose single member "data" holds valid base64; {"data":
    // "!!"}, or an object with a second member, stays raw.
    if (stored.is_object() && stored.size() == 1 && stored.contains("data") && stored["data"].is_string()) {
        const auto encoded = QByteArray::fromStdString(stored["data"].get<std::string>());
        auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            return *decoded;
    }
    return std::nullopt;
}

std::string toJsonText(const DefaultsValue& value)
{
    // Strings become JSON strings, data becomes {"data": "<base64>"}, and Booleans, integers and
    // reals go to nlohmann::json as they are.
    const json encoded = std::visit(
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
    // Compact single-line output; invalid UTF-8 is replaced with U+FFFD instead of making dump
    // throw.
    return encoded.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

JsonDefaultsStore::JsonDefaultsStore(const QString& filePath) : m_filePath(filePath) { load(); }

QString JsonDefaultsStore::suitePath(const QString& suiteName)
{
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    // An empty suite name gives "settings.json".
    QString name = suiteName.isEmpty() ? QStringLiteral("settings") : suiteName;
    // A suite name is a file name, never a path.
    if (!safeName.match(name).hasMatch())
        name = QString::fromLatin1(name.toUtf8().toHex());
    return QDir(configFolder()).filePath(name + QStringLiteral(".json"));
}

void JsonDefaultsStore::load()
{
    QFile file(m_filePath);
    // A missing file is no error: the store starts empty and the first change creates the file.
    if (!file.exists())
        return;
    // Files written by earlier versions may be readable by others: tighten them first.
    makeFileOwnerOnly(m_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        // From here on save refuses to write, so the unread file is never replaced.
        m_readOnly = true;
        m_readError = file.errorString();
        std::fprintf(stderr,
                     "❌ Cannot read settings file %s: %s; running on defaults, and changes are not saved so the file "
                     "stays as it is\n",
                     qUtf8Printable(m_filePath), qUtf8Printable(m_readError));
        return;
    }
    // The size is checked on what is read, not on what the folder says: the file may still grow.
    const QByteArray head = file.read(maxFileSize + 1);
    file.close();
    // Reading one byte past maxFileSize tells a file of exactly the limit from a larger one.
    if (head.size() > maxFileSize) {
        setAside("is larger than any settings file Quillsay writes");
        return;
    }
    const std::string bytes = head.toStdString();

    // With exceptions off, a parse error yields a discarded value, which is not an object, so
    // damaged text and valid non-object JSON such as an array are both set aside.
    const json document = json::parse(bytes, nullptr, false);
    if (document.is_object()) {
        for (const auto& [key, rawText] : rawMembers(bytes)) {
            const QString name = QString::fromStdString(key);
            if (auto value = fromJson(document.at(key), rawText)) {
                // Each key ends up in exactly one of the two maps.
                m_values.insert(name, *value);
                m_unknownMembers.remove(name);
            } else {
                m_values.remove(name);
                m_unknownMembers.insert(name, rawText);
            }
        }
        return;
    }
    setAside("is damaged");
}

void JsonDefaultsStore::setAside(const char* why)
{
    // Keep the file for inspection and start from defaults; the next write creates a new one.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // Up to 100 names are tried: the timestamped one, then the same with -1 to -99 appended. A
    // name already taken is skipped rather than overwritten. If none works, m_setAsidePath stays
    // empty and the message names the original path.
    for (int attempt = 0; attempt < 100 && m_setAsidePath.isEmpty(); ++attempt) {
        QString aside = m_filePath + QStringLiteral(".corrupt-") + stamp;
        if (attempt > 0)
            aside += QLatin1Char('-') + QString::number(attempt);
        if (!QFile::exists(aside) && QFile::rename(m_filePath, aside))
            m_setAsidePath = aside;
    }
    if (!m_setAsidePath.isEmpty())
        makeFileOwnerOnly(m_setAsidePath);
    std::fprintf(stderr, "⚠️ Settings file %s %s; kept as %s and starting from defaults\n", qUtf8Printable(m_filePath),
                 why, qUtf8Printable(m_setAsidePath.isEmpty() ? m_filePath : m_setAsidePath));
}

std::optional<DefaultsValue> JsonDefaultsStore::value(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

void JsonDefaultsStore::storeValue(const QString& key, const DefaultsValue& value)
{
    std::optional<StorageFailure> failure;
    {
        std::lock_guard lock(m_mutex);
        // A typed value replaces any raw member of the same key, keeping the two maps disjoint.
        m_values.insert(key, value);
        m_unknownMembers.remove(key);
        // Saving under the lock keeps the file in step with memory; a second writer waits until
        // this write has finished.
        failure = save();
    }
    if (failure)
        reportWriteFailure(*failure);
}

void JsonDefaultsStore::remove(const QString& key)
{
    std::optional<StorageFailure> failure;
    {
        std::lock_guard lock(m_mutex);
        // No write happens when the key was in neither map.
        const bool removed = m_values.remove(key) + m_unknownMembers.remove(key) > 0;
        if (removed)
            failure = save();
    }
    if (failure)
        reportWriteFailure(*failure);
}

std::optional<StorageFailure> JsonDefaultsStore::save() const
{
    if (m_readOnly) {
        // Writing would replace a file whose content this run never saw.
        return StorageFailure{m_filePath, QStringLiteral("the settings file could not be read (%1)").arg(m_readError)};
    }
    // std::map orders members by key bytes, so the same settings always produce the same file,
    // whatever the hash order.
    std::map<std::string, std::string> members;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        members[it.key().toStdString()] = toJsonText(it.value());
    for (auto it = m_unknownMembers.constBegin(); it != m_unknownMembers.constEnd(); ++it)
        members[it.key().toStdString()] = it.value();
    std::string text = "{";
    bool first = true;
    for (const auto& [key, valueText] : members) {
        text += first ? "\n  " : ",\n  ";
        first = false;
        // Keys are escaped by the JSON encoder, while values are already JSON text. A store
        // holding a = 1 writes "{\n  \"a\": 1\n}\n"; an empty one writes "{}\n".
        text += json(key).dump(-1, ' ', false, json::error_handler_t::replace) + ": " + valueText;
    }
    text += members.empty() ? "}\n" : "\n}\n";

    // A crash or a full disk mid-write leaves the previous document, never a truncated one.
    const PrivateFileWrite written = writePrivateFile(m_filePath, QByteArray::fromStdString(text));
    if (written.ok())
        return std::nullopt;
    std::fprintf(stderr, "❌ Cannot write settings file %s (%s: %s); the previous file is kept\n",
                 qUtf8Printable(m_filePath), qUtf8Printable(written.step), qUtf8Printable(written.reason()));
    return StorageFailure{m_filePath, written.reason()};
}

} // namespace quillsay::desktop

/*
 * Removes secrets from response bodies, URLs and query strings before they are printed, and
 * escapes control characters for the terminal. redactURL takes the query between '?' and '#' and
 * passes it to redactQuery, which urlDetailLines also uses. redactTokenInBody works on the raw
 * text with a regular expression, so malformed JSON is handled the same way.
 */
#include "state/Diagnostics.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cstdio>

namespace quillsay {

QString redactTokenInBody(const QString& body)
{
    // A JSON string value, possibly cut short at the end of the body.
    static const QRegularExpression token(QStringLiteral(R"re(("token"\s*:\s*)"(?:[^"\\]|\\.)*(?:"|\\?$))re"));
    QString redacted = body;
    // Capture \1 keeps the key, colon and spacing, and only the quoted value is replaced. For
    // example, {"token":"a\"b"} becomes {"token":"<redacted>"}.
    redacted.replace(token, QStringLiteral("\\1\"") + redactedValue + QStringLiteral("\""));
    return redacted;
}

QString redactQuery(const QString& query)
{
    QStringList items = query.split(QLatin1Char('&'));
    for (QString& item : items) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString rawName = equals < 0 ? item : item.left(equals);
        // '+' is turned into a space before percent-decoding, as in form encoding, so an encoded
        // name is compared in its decoded form.
        const QString name = QUrl::fromPercentEncoding(QString(rawName).replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
        // An item without '=' is left untouched. For a matched item the raw, undecoded name is
        // kept and only the value is replaced.
        if (equals >= 0 && (name == QLatin1String("code") || name == QLatin1String("accessToken")))
            item = rawName + QLatin1Char('=') + redactedValue;
    }
    return items.join(QLatin1Char('&'));
}

QString redactURL(const QString& url)
{
    const qsizetype question = url.indexOf(QLatin1Char('?'));
    if (question < 0)
        return url;
    // The search for '#' starts at the '?', and the fragment is copied back unchanged.
    const qsizetype hash = url.indexOf(QLatin1Char('#'), question);
    const QString query = hash < 0 ? url.mid(question + 1) : url.mid(question + 1, hash - question - 1);
    return url.left(question + 1) + redactQuery(query) + (hash < 0 ? QString() : url.mid(hash));
}

QStringList urlDetailLines(const QUrl& url)
{
    const auto orNil = [](const QString& text) { return text.isEmpty() ? QStringLiteral("nil") : text; };
    return {QStringLiteral("  → Scheme: ") + orNil(url.scheme()),
            QStringLiteral("  → Host: ") + orNil(url.host(QUrl::FullyEncoded)),
            QStringLiteral("  → Path: ") + url.path(QUrl::FullyEncoded),
            QStringLiteral("  → Query: ") +
                (url.hasQuery() ? redactQuery(url.query(QUrl::FullyEncoded)) : QStringLiteral("nil"))};
}

QString printableURL(const QUrl& url)
{
    return redactURL(url.toString(QUrl::FullyEncoded));
}

QString escapedForConsole(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        if (code >= 0x20 && code != 0x7f && code != u'\\' && (code < 0x80 || code > 0x9f)) {
            escaped += c;
            continue;
        }
        switch (code) {
        case u'\n': escaped += QStringLiteral("\\n"); break;
        case u'\r': escaped += QStringLiteral("\\r"); break;
        case u'\t': escaped += QStringLiteral("\\t"); break;
        case u'\\': escaped += QStringLiteral("\\\\"); break;
        default:
            escaped += code < 0x80 ? QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'))
                                   : QStringLiteral("\\u%1").arg(int(code), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

} // namespace quillsay

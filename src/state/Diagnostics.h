#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quillsay {

inline const QString redactedValue = QStringLiteral("<redacted>");

// A response body with the value of every "token" member replaced, whether or not the body is
// well-formed JSON; everything else stays as it came.
QString redactTokenInBody(const QString& body);

// A query text ("a=1&code=xyz") or a whole URL with the values of the items named "code" and
// "accessToken" replaced. Item names count after percent-decoding, so an encoded name is caught too.
QString redactQuery(const QString& query);
QString redactURL(const QString& url);

// The four lines "  → Scheme: ", "  → Host: ", "  → Path: ", "  → Query: " of a URL, with "nil"
// for an absent part and the secrets of the query redacted.
QStringList urlDetailLines(const QUrl& url);

// A URL as the diagnostics print it: encoded, with its secrets redacted.
QString printableURL(const QUrl& url);

// Text from outside (a service answer, a field's content) made safe to print on a terminal: every
// control character (C0, DEL and C1) becomes a visible escape: a backslash followed by n, r, t, or
// by x and two hex digits, or u and four; a backslash itself is doubled so the escapes read back
// exactly. An answer can then neither break a line nor drive the terminal (title, clipboard, clear).
QString escapedForConsole(const QString& text);

} // namespace quillsay

/*
 * Checks the redaction helpers that feed diagnostics: token values inside request bodies, code and
 * accessToken values inside URLs, and the per-part lines printed for a URL. Each test walks a
 * table of input and expected output, and a failure streams the input that caused it.
 */
#include "state/Diagnostics.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

// The body redactor finds the value by scanning text rather than by decoding it. The cut-off case
// has no closing quote yet is still redacted, and the output gains the missing quote. Escaped
// quotes inside a value are stepped over, and every occurrence is replaced. Keys that only begin
// with token, and values that merely equal the word, are kept.
TEST(Diagnostics, TokenValuesInBodiesAreRedacted)
{
    const std::pair<QString, QString> cases[] = {
        {R"({"token":"abc.def","id":1})", R"({"token":"<redacted>","id":1})"},
        {R"({"id":1, "token" : "a\"b"})", R"({"id":1, "token" : "<redacted>"})"},
        // Cut short in the middle of the token, so no decoder would accept it.
        {R"({"id":1,"token":"abcdef)", R"({"id":1,"token":"<redacted>")"},
        {R"({"token":"x"} trailing {"token":"y"})", R"({"token":"<redacted>"} trailing {"token":"<redacted>"})"},
        {R"({"tokens":"kept","message":"token"})", R"({"tokens":"kept","message":"token"})"},
        {QStringLiteral("plain text"), QStringLiteral("plain text")},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(redactTokenInBody(body), expected) << body.toStdString();
}

// Query values are hidden only for items named exactly code or accessToken, repeated items
// included, and the fragment is kept. A longer name such as codex is left alone, and a trailing
// code with no equals sign has no value to hide.
TEST(Diagnostics, CodeAndAccessTokenAreRedactedInUrls)
{
    const std::pair<QString, QString> cases[] = {
        {"quillsay://oauth-callback?code=SECRET&state=abc", "quillsay://oauth-callback?code=<redacted>&state=abc"},
        {"http://x/upgrade?accessToken=T0K3N", "http://x/upgrade?accessToken=<redacted>"},
        {"quillsay://oauth-callback?state=s&code=1&code=2#frag", "quillsay://oauth-callback?state=s&code=<redacted>&code=<redacted>#frag"},
        // A percent-encoded name is the same item to the code that reads it.
        {"quillsay://oauth-callback?c%6Fde=SECRET", "quillsay://oauth-callback?c%6Fde=<redacted>"},
        {"quillsay://oauth-callback?codex=kept&code", "quillsay://oauth-callback?codex=kept&code"},
        {"quillsay://refresh-account", "quillsay://refresh-account"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(redactURL(url), expected) << url.toStdString();
}

// Every detail line carries the same arrow prefix, and the query line goes through the same
// redaction as whole URLs. For a bare scheme, the absent host and query print as nil, while the
// empty path prints as nothing after the colon.
TEST(Diagnostics, UrlDetailLinesSayNilForAbsentParts)
{
    const QStringList lines = urlDetailLines(QUrl(QStringLiteral("quillsay://oauth-callback/p?code=S&state=t")));
    EXPECT_EQ(lines, QStringList({QStringLiteral("  → Scheme: quillsay"), QStringLiteral("  → Host: oauth-callback"),
                                  QStringLiteral("  → Path: /p"), QStringLiteral("  → Query: code=<redacted>&state=t")}));
    const QStringList bare = urlDetailLines(QUrl(QStringLiteral("quillsay:")));
    EXPECT_EQ(bare, QStringList({QStringLiteral("  → Scheme: quillsay"), QStringLiteral("  → Host: nil"),
                                 QStringLiteral("  → Path: "), QStringLiteral("  → Query: nil")}));
}

} // namespace
} // namespace quillsay

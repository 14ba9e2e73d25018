/*
 * Checks maskSecretsInUnparsedURL on text that strict URL parsing rejects. Each pair holds an
 * input and its expected output. A value after a code, accessToken or token key becomes
 * <redacted>, whether it stands in the query, the fragment or the path. It is cut at the next & or
 * at the end of the text, so spaces inside are masked too. Text without a non-empty secret value
 * comes back unchanged.
 */
#include "app/AppDelegate.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

TEST(UnparsedUrl, SecretsAreMaskedWhereverTheyStand)
{
    // Keys match case-insensitively, with a space before the equals sign, and in percent-encoded
    // form; names that merely contain code, such as codec or decode, are left alone.
    const std::pair<const char*, const char*> cases[] = {
        // Each of these fails to parse; the secret stands where a query parser would not look.
        {"quillsay://oauth-callback?code=SEC RET&state=abc", "quillsay://oauth-callback?code=<redacted>&state=abc"},
        {"quillsay://oauth-callback#code=SECRET x", "quillsay://oauth-callback#code=<redacted>"},
        {"quillsay://oauth-callback?state=a#b&code=SECRET x", "quillsay://oauth-callback?state=a#b&code=<redacted>"},
        {"quillsay://oauth-callback?x?code=SECRET x", "quillsay://oauth-callback?x?code=<redacted>"},
        {"quillsay://oauth-callback?state=a;code=SECRET%", "quillsay://oauth-callback?state=a;code=<redacted>"},
        {"quillsay://refresh-account?Code =SECRET%zz", "quillsay://refresh-account?Code =<redacted>"},
        {"quillsay://refresh-account?accessToken=ab/cd+ef= %", "quillsay://refresh-account?accessToken=<redacted>"},
        {"quillsay://refresh-account/token=SECRET %", "quillsay://refresh-account/token=<redacted>"},
        {"quillsay://oauth-callback?c%6Fde=SECRET %", "quillsay://oauth-callback?c%6Fde=<redacted>"},
        // Nothing secret: printed as it came.
        {"not a url at all", "not a url at all"},
        {"quillsay://oauth-callback?code=&state=x y", "quillsay://oauth-callback?code=&state=x y"},
        {"quillsay://oauth-callback?codec=1 2&decode=3", "quillsay://oauth-callback?codec=1 2&decode=3"},
    };
    for (const auto& [text, printed] : cases) {
        // Guards each case's premise: an input containing SECRET must fail strict parsing, else it
        // would exercise the parsed-URL rules instead.
        EXPECT_FALSE(QUrl(QString::fromUtf8(text), QUrl::StrictMode).isValid() &&
                     QString::fromUtf8(text).contains(QStringLiteral("SECRET")))
            << text << " parses: the case belongs to the parsed-URL rules";
        EXPECT_EQ(maskSecretsInUnparsedURL(QString::fromUtf8(text)), QString::fromUtf8(printed)) << text;
    }
}

} // namespace
} // namespace quillsay

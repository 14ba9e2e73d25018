/*
 * Validates and normalizes text before it is stored. A hand-written UTF-8 decoder walks the code
 * points and stops at the first malformed sequence; isValidUtf8 and isCleanText are both built on
 * it. normalizedEmail trims the address, checks its shape, then case-folds and NFC-composes it
 * through ICU.
 */
#include "account/TextChecks.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace quillsay::server {
namespace {

// Calls `visit` with each code point; false when the text is not well-formed UTF-8.
template <typename Visit>
bool forEachCodePoint(std::string_view text, Visit&& visit)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t codePoint = 0;
        std::size_t length = 0;
        std::uint32_t smallest = 0;
        // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
        // 11110xxx four. Any other lead byte fails. smallest is the lowest code point that each
        // length may encode, which is used to refuse overlong forms.
        if (lead < 0x80) {
            codePoint = lead;
            length = 1;
        } else if ((lead & 0xe0) == 0xc0) {
            codePoint = lead & 0x1f;
            length = 2;
            smallest = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            codePoint = lead & 0x0f;
            length = 3;
            smallest = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            codePoint = lead & 0x07;
            length = 4;
            smallest = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Each following byte must have the form 10xxxxxx and adds six bits.
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is refused as overlong. ED
        // A0 80 decodes to 0xD800, a surrogate, and is refused too.
        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        visit(codePoint);
        i += length;
    }
    return true;
}

std::string_view withoutSurroundingSpace(std::string_view text)
{
    // Only ASCII space, tab, CR and LF are trimmed; other Unicode spaces stay.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    // Empty text counts as valid.
    return forEachCodePoint(text, [](std::uint32_t) {});
}

bool isCleanText(std::string_view text)
{
    bool clean = true;
    const bool valid = forEachCodePoint(text, [&clean](std::uint32_t c) {
        // The visitor keeps running after a hit, but any C0 control, DEL or C1 control makes the
        // result false.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))
            clean = false;
    });
    return valid && clean;
}

std::optional<std::string> normalizedEmail(std::string_view email)
{
    email = withoutSurroundingSpace(email);
    // The text is trimmed before the 254-byte limit is checked against its UTF-8 size.
    if (email.empty() || email.size() > 254 || !isCleanText(email))
        return std::nullopt;
    const auto at = email.find('@');
    // The address needs exactly one @ that is neither first nor last. "a@b" passes, while "@b",
    // "a@" and "a@b@c" fail.
    if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string_view::npos || email.find_first_of(" <>\"") != std::string_view::npos)
        return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::nullopt;
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
    folded.foldCase();
    // Case folding can lengthen the text: U+0130 (two bytes) folds to i plus U+0307 (three bytes).
    // This is why the size is checked again after composing.
    const icu::UnicodeString composed = nfc->normalize(folded, status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string normalized;
    composed.toUTF8String(normalized);
    if (normalized.size() > 254)
        return std::nullopt;
    return normalized;
}

} // namespace quillsay::server

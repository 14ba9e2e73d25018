#include "state/SafeText.h"

#include <algorithm>

namespace quillsay {
namespace {

constexpr char16_t escape = 0x1b;
constexpr char16_t bell = 0x07;

bool isControl(char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Where an escape sequence that starts at `at` ends (one past its last character). Covers the
// sequences terminals act on: CSI (ESC [ or 0x9B) up to its final byte; OSC, DCS, SOS, PM and APC
// (ESC ] P X ^ _ or their 8-bit forms) up to BEL or the string terminator; and the two-character
// escapes. An unterminated sequence runs to the end of the text.
qsizetype endOfEscape(const QString& text, qsizetype at)
{
    const qsizetype size = text.size();
    char16_t introducer = text[at].unicode();
    qsizetype i = at + 1;
    if (introducer == escape) {
        if (i >= size)
            return i;
        const char16_t next = text[i].unicode();
        switch (next) {
        case u'[': introducer = 0x9b; break;
        case u']': introducer = 0x9d; break;
        case u'P': introducer = 0x90; break;
        case u'X': introducer = 0x98; break;
        case u'^': introducer = 0x9e; break;
        case u'_': introducer = 0x9f; break;
        default:
            // ESC, any intermediate bytes (0x20-0x2F), then one final byte.
            while (i < size && text[i].unicode() >= 0x20 && text[i].unicode() <= 0x2f)
                ++i;
            return std::min(size, i + 1);
        }
        ++i;
    }
    if (introducer == 0x9b) {
        // Parameter and intermediate bytes, then a final byte in 0x40-0x7E.
        while (i < size) {
            const char16_t c = text[i].unicode();
            ++i;
            if (c >= 0x40 && c <= 0x7e)
                break;
            if (c < 0x20 || c > 0x3f)
                break; // not a well-formed sequence: it ends at the first character that cannot belong
        }
        return i;
    }
    if (introducer == 0x9d || introducer == 0x90 || introducer == 0x98 || introducer == 0x9e || introducer == 0x9f) {
        while (i < size) {
            const char16_t c = text[i].unicode();
            if (c == bell || c == 0x9c)
                return i + 1;
            if (c == escape && i + 1 < size && text[i + 1] == u'\\')
                return i + 2;
            ++i;
        }
        return size;
    }
    return at + 1; // any other C1 control alone
}

bool startsEscape(char16_t c)
{
    return c == escape || c == 0x9b || c == 0x9d || c == 0x90 || c == 0x98 || c == 0x9e || c == 0x9f;
}

} // namespace

QString safeText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t c = text[i].unicode();
        // Line breaks: CR LF, CR, LF, next line, line and paragraph separators.
        if (c == u'\r' || c == u'\n' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            i += (c == u'\r' && i + 1 < size && text[i + 1] == u'\n') ? 2 : 1;
            out += QLatin1Char('\n');
            continue;
        }
        if (c == u'\t') {
            out += QLatin1Char('\t');
            ++i;
            continue;
        }
        if (startsEscape(c)) {
            i = endOfEscape(text, i);
            continue;
        }
        if (isControl(c)) {
            ++i;
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace quillsay

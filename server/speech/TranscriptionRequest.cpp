/*
 * Builds the parts of a multipart request for a transcription server and reads its JSON answer.
 * transcriptionPrompt draws on the dictionary, the selection and the text before the caret, and
 * fits them to a rough token estimate. whisperLanguage turns a locale into an engine language
 * code. wavFile encodes the samples, freshBoundary picks a delimiter found in neither the audio
 * nor the prompt, and transcriptionBody puts them together. The functions share no state apart
 * from freshBoundary's per-thread random generator.
 */
#include "speech/TranscriptionRequest.h"

#include "text/TextFormatter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>

namespace quillsay::server {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts each character once, by
// its lead byte.
bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Matches only the six ASCII whitespace bytes, so no byte of a multibyte UTF-8 character matches.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's storage; text that is all whitespace gives an empty view.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Token costs in quarters, so that ASCII counts a quarter token per byte.
std::size_t quarterCost(std::string_view character)
{
    // Expects a non-empty view that starts at a lead byte.
    return static_cast<unsigned char>(character.front()) < 0x80 ? 1 : 4;
}

// Writes the lowest byte first, so 0x1234 with two bytes gives 0x34 then 0x12.
void appendLittleEndian(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

// "hello" costs 5 quarters, so (5+3)/4 gives 2 tokens. "é" has one lead byte of at least 0x80, so
// it costs 4 quarters, which is 1 token. Empty text costs 0.
std::size_t estimatedPromptTokens(std::string_view text)
{
    std::size_t quarters = 0;
    for (char c : text)
        if (!isContinuationByte(c))
            quarters += static_cast<unsigned char>(c) < 0x80 ? 1 : 4;
    return (quarters + 3) / 4;
}

// The budget is counted in quarters. Text that fits whole is returned as given, without trimming.
// For example, "one two three" with 2 tokens (8 quarters) first takes "wo three". Since 't' comes
// before the cut, it skips to the next space and returns "three".
std::string promptTail(std::string_view text, std::size_t tokenBudget)
{
    const std::size_t budget = tokenBudget * 4;
    std::size_t quarters = 0;
    std::size_t start = text.size();
    // Walk back one whole character at a time while the budget holds.
    while (start > 0) {
        std::size_t begin = start - 1;
        // Steps back over continuation bytes to the lead byte, so a character is never split.
        while (begin > 0 && isContinuationByte(text[begin]))
            --begin;
        const std::size_t cost = quarterCost(text.substr(begin, start - begin));
        // Stops at the first character that does not fit, even if smaller ones further back would.
        if (quarters + cost > budget)
            break;
        quarters += cost;
        start = begin;
    }
    if (start == 0)
        return std::string(text);
    std::string_view tail = text.substr(start);
    // Cut inside a word: begin at the next word instead. Text without spaces (CJK) stays as cut.
    if (!isSpace(text[start - 1])) {
        const auto space = std::find_if(tail.begin(), tail.end(), isSpace);
        if (space != tail.end())
            tail.remove_prefix(static_cast<std::size_t>(space - tail.begin()));
    }
    return std::string(trimmed(tail));
}

namespace {

// Entries are trimmed first. The +1 keeps room for the closing period. The list stops at the first
// entry that would go over the budget, and later, shorter entries are not tried. For example, with
// a budget of 100, the joined list may cost at most 99 tokens.
std::string dictionaryPrompt(const std::vector<DictionaryEntry>& dictionary, std::size_t tokenBudget)
{
    std::string listed;
    for (const DictionaryEntry& entry : dictionary) {
        const std::string_view text = trimmed(entry.text);
        const bool control = std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        if (text.empty() || control || text.size() > kMaxEntryBytes)
            continue;
        std::string next = listed.empty() ? std::string(text) : listed + ", " + std::string(text);
        if (estimatedPromptTokens(next) + 1 > tokenBudget)
            break;
        listed = std::move(next);
    }
    return listed.empty() ? listed : listed + '.';
}

} // namespace

std::string transcriptionPrompt(const std::optional<std::string>& fullText, const std::optional<std::string>& selection,
                                const std::vector<DictionaryEntry>& dictionary, std::size_t tokenBudget)
{
    const std::string words = dictionaryPrompt(dictionary, tokenBudget / 2);
    if (!words.empty()) {
        // Recurses with no dictionary, so the call takes the branch below. It gets what is left
        // after the words and one token for the joining space, and never less than zero. For
        // example, 200 with words of 30 tokens leaves 169.
        const std::string field =
            transcriptionPrompt(fullText, selection, {}, tokenBudget - std::min(tokenBudget, estimatedPromptTokens(words) + 1));
        return field.empty() ? words : words + ' ' + field;
    }
    const std::string before = cursorContext(fullText).before;
    // A selection that has been trimmed to nothing still gives an empty string.
    std::string selected = selection ? promptTail(trimmed(*selection), tokenBudget / 3) : std::string();
    // For example, 169 lets the selection use up to 56. If it takes 20, the text before the caret
    // gets up to 149.
    const std::size_t left = tokenBudget - std::min(tokenBudget, estimatedPromptTokens(selected));
    const std::string nearCaret = promptTail(trimmed(before), left);
    if (selected.empty())
        return nearCaret;
    if (nearCaret.empty())
        return selected;
    return selected + ' ' + nearCaret;
}

std::optional<std::string> whisperLanguage(std::string_view locale)
{
    // Whisper's language table: ISO 639-1 codes, with its own "jw" (Javanese), "no" for Norwegian
    // Bokmal and three-letter codes where there is no two-letter one.
    static const std::set<std::string, std::less<>> known{
        "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy",
        "da", "de", "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw",
        "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn",
        "ko", "la", "lb", "ln", "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt",
        "my", "ne", "nl", "nn", "no", "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si",
        "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl",
        "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "yue", "zh"};
    // Codes a keyboard layout or locale uses for a language the table spells otherwise.
    static const std::map<std::string, std::string, std::less<>> spelledOtherwise{
        {"nb", "no"}, {"jv", "jw"}, {"iw", "he"}, {"ji", "yi"}, {"in", "id"}, {"fil", "tl"}};
    // The language part ends at the first '_', '-', '.' or '@', so "pt_BR.UTF-8" gives "pt". "C"
    // is too short and "POSIX" too long.
    const std::string_view language = locale.substr(0, locale.find_first_of("_-.@"));
    if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
        return std::nullopt;
    std::string code(language);
    // The code is lowercased before the alias lookup, so "NB_no" also gives "no".
    std::transform(code.begin(), code.end(), code.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto other = spelledOtherwise.find(code); other != spelledOtherwise.end())
        code = other->second;
    if (!known.contains(code))
        return std::nullopt;
    return code;
}

// Makes a 44-byte header followed by the data. For example, one second of 16000 samples makes
// 32000 data bytes, a RIFF size of 32036 and a 32044-byte file.
std::string wavFile(std::span<const std::int16_t> samples16kMono)
{
    constexpr std::uint32_t rate = 16000;
    const auto dataBytes = static_cast<std::uint32_t>(samples16kMono.size() * 2);
    std::string out;
    out.reserve(44 + dataBytes);
    out += "RIFF";
    appendLittleEndian(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    appendLittleEndian(out, 16, 4);       // size of the format chunk
    appendLittleEndian(out, 1, 2);        // PCM
    appendLittleEndian(out, 1, 2);        // mono
    appendLittleEndian(out, rate, 4);     // samples per second
    appendLittleEndian(out, rate * 2, 4); // bytes per second
    appendLittleEndian(out, 2, 2);        // bytes per frame
    appendLittleEndian(out, 16, 2);       // bits per sample
    out += "data";
    appendLittleEndian(out, dataBytes, 4);
    if constexpr (std::endian::native == std::endian::little) {
        // The samples are already in WAV's byte order: one copy of ten minutes' 19 MB.
        const std::size_t header = out.size();
        out.resize(header + dataBytes);
        std::memcpy(out.data() + header, samples16kMono.data(), dataBytes);
    } else {
        // Writes each sample byte by byte, low byte first.
        for (const std::int16_t sample : samples16kMono)
            appendLittleEndian(out, static_cast<std::uint16_t>(sample), 2);
    }
    return out;
}

TranscriptionBody transcriptionBody(const TranscriptionAudio& audio, const TranscriptionFields& fields,
                                    std::string boundary)
{
    // Puts the file part first, then the fields. Each part opens with "--boundary" and CRLF, and
    // "--boundary--" closes the body.
    TranscriptionBody request{std::move(boundary), {}};
    std::string& body = request.body;
    const std::string dashes = "--" + request.boundary + "\r\n";
    const auto field = [&](std::string_view name, std::string_view value) {
        body += dashes;
        body += "Content-Disposition: form-data; name=\"";
        body += name;
        body += "\"\r\n\r\n";
        body += value;
        body += "\r\n";
    };
    // The extra 1024 bytes hold the part headers and the short fields.
    body.reserve(audio.bytes.size() + fields.prompt.size() + 1024);
    body += dashes;
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + audio.fileName + "\"\r\n";
    body += "Content-Type: " + audio.contentType + "\r\n\r\n";
    body += audio.bytes;
    body += "\r\n";
    field("model", fields.model);
    if (fields.language)
        field("language", *fields.language);
    if (!fields.prompt.empty())
        field("prompt", fields.prompt);
    field("response_format", "json");
    field("temperature", "0");
    body += "--" + request.boundary + "--\r\n";
    return request;
}

std::string freshBoundary(std::string_view audio, std::string_view prompt)
{
    // Seeded once per thread, so concurrent callers do not share generator state.
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    for (;;) {
        std::string boundary = "quillsay-";
        for (int i = 0; i < 32; ++i)
            boundary += digits[random() % 16];
        // Draws again until neither the audio nor the prompt contains the boundary.
        if (audio.find(boundary) == std::string_view::npos && prompt.find(boundary) == std::string_view::npos)
            return boundary;
    }
}

std::optional<std::string> transcriptionText(std::string_view body)
{
    // Exceptions are off, so malformed JSON gives a discarded value, which is not an object. An
    // empty "text" string still returns a value.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    const auto text = answer.find("text");
    if (text == answer.end() || !text->is_string())
        return std::nullopt;
    return text->get<std::string>();
}

} // namespace quillsay::server

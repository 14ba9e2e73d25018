/*
 * Builds the words the recogniser is asked to expect from a parsed user dictionary and the field's
 * text. parseDictionary reads the JSON entries. biasWords screens each entry, splits it with
 * splitWords and turns each word into a token with recognizerToken, then adds words from the
 * selection and from the text before the caret. A Collector keeps the first word seen for each
 * token, so dictionary words win over field words. One budget of kMaxFieldWords is shared by both
 * field sources.
 */
#include "speech/BiasVocabulary.h"

#include "text/TextFormatter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace quillsay::server {
namespace {

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool hasControlCharacter(std::string_view text)
{
    // Tab, newline, the other bytes below 0x20, and DEL all count, so an entry holding a line
    // break is dropped whole.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Words are separated by white space, hyphens and slashes ("e-mail" gives "e" and "mail").
std::vector<std::string_view> splitWords(std::string_view text)
{
    const auto separates = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '/';
    };
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && separates(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !separates(text[end]))
            ++end;
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::vector<std::string> tokensOf(std::string_view text)
{
    std::vector<std::string> tokens;
    for (const std::string_view word : splitWords(text))
        if (auto token = recognizerToken(word))
            tokens.push_back(std::move(*token));
    return tokens;
}

// The written word without the punctuation around it ("(Zorblat)," -> "Zorblat").
std::string_view withoutSurroundingPunctuation(std::string_view word)
{
    const auto isPunctuation = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII non-alphanumerics are stripped. Bytes of 0x80 and above, such as UTF-8
        // letters, stay, and recognizerToken then refuses such a word.
        return byte < 0x80 && !isAsciiLetter(c) && !(c >= '0' && c <= '9');
    };
    while (!word.empty() && isPunctuation(word.front()))
        word.remove_prefix(1);
    while (!word.empty() && isPunctuation(word.back()))
        word.remove_suffix(1);
    return word;
}

class Collector {
public:
    void add(BiasWord word)
    {
        // The first word with a given token is kept and later ones are dropped, whatever their
        // written form or soundsLike.
        if (m_seen.insert(word.token).second)
            m_words.push_back(std::move(word));
    }
    std::vector<BiasWord> take() { return std::move(m_words); }

private:
    std::unordered_set<std::string> m_seen;
    std::vector<BiasWord> m_words;
};

void addFieldWords(Collector& collected, std::string_view text, std::size_t& budget, bool nearestLast)
{
    std::vector<std::string_view> words = splitWords(text);
    if (nearestLast)
        std::reverse(words.begin(), words.end());
    // Every word spends one unit of budget, even one that gives no token. After the reversal, the
    // words nearest the caret are counted first.
    for (const std::string_view word : words) {
        if (budget == 0)
            return;
        --budget;
        if (auto token = recognizerToken(word))
            collected.add({std::move(*token), std::string(withoutSurroundingPunctuation(word)), {}, false});
    }
}

} // namespace

std::vector<DictionaryEntry> parseDictionary(std::string_view json)
{
    std::vector<DictionaryEntry> entries;
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an array, so
    // malformed input gives no entries.
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_array())
        return entries;
    for (const nlohmann::json& element : parsed) {
        // The cap counts kept entries only; skipped elements do not use it up.
        if (entries.size() == kMaxDictionaryEntries)
            break;
        if (!element.is_object())
            continue;
        const auto text = element.find("text");
        if (text == element.end() || !text->is_string())
            continue;
        DictionaryEntry entry{text->get<std::string>(), std::nullopt};
        if (const auto soundsLike = element.find("soundsLike"); soundsLike != element.end() && soundsLike->is_string())
            entry.soundsLike = soundsLike->get<std::string>();
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> recognizerToken(std::string_view word)
{
    word = withoutSurroundingPunctuation(word);
    // The length limit is in bytes of the stripped word, and both ends must be letters, so
    // apostrophes survive only inside: "(Don't)," gives "don't", while "x2" gives nothing.
    if (word.empty() || word.size() > kMaxWordLetters || !isAsciiLetter(word.front()) || !isAsciiLetter(word.back()))
        return std::nullopt;
    std::string token;
    for (const char c : word) {
        if (isAsciiLetter(c))
            token += static_cast<char>(c | 0x20);
        else if (c == '\'')
            token += c;
        else
            return std::nullopt;
    }
    return token;
}

std::vector<BiasWord> biasWords(const std::vector<DictionaryEntry>& dictionary, const std::optional<std::string>& fullText,
                                const std::optional<std::string>& selection)
{
    Collector collected;
    for (const DictionaryEntry& entry : dictionary) {
        // An over-long or control-bearing text or soundsLike drops the entry entirely, not just
        // the bad part.
        if (entry.text.size() > kMaxEntryBytes || hasControlCharacter(entry.text) ||
            (entry.soundsLike && (entry.soundsLike->size() > kMaxEntryBytes || hasControlCharacter(*entry.soundsLike))))
            continue;
        const std::vector<std::string_view> words = splitWords(entry.text);
        std::vector<std::string> soundsLike = entry.soundsLike ? tokensOf(*entry.soundsLike) : std::vector<std::string>();
        // Every word of the spoken form must be usable, or it would describe a different sound.
        if (entry.soundsLike && soundsLike.size() != splitWords(*entry.soundsLike).size())
            soundsLike.clear();
        for (const std::string_view word : words)
            if (auto token = recognizerToken(word))
                collected.add({std::move(*token), std::string(withoutSurroundingPunctuation(word)),
                               words.size() == 1 ? soundsLike : std::vector<std::string>(), true});
    }
    // Selection words go first and spend the shared budget: with a 10-word selection, 390 words
    // before the caret remain.
    std::size_t budget = kMaxFieldWords;
    if (selection)
        addFieldWords(collected, *selection, budget, false);
    addFieldWords(collected, cursorContext(fullText).before, budget, true);
    return collected.take();
}

} // namespace quillsay::server

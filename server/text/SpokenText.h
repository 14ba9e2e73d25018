#pragma once

// Turns the recogniser's lower-case words, or an engine's written text, into tokens (words,
// punctuation, line breaks) and writes tokens back out as sentence-cased text. The mode formatters
// build on these two steps.

#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

struct SpokenToken {
    enum class Kind {
        Word,           // text: the word, lower case as recognised
        Mark,           // text: one of , . ? ! : ;
        LineBreak,      // "new line"
        ParagraphBreak, // "new paragraph"
        ItemBreak,      // "bullet", "bullet point", "next item", "new item" (note mode only)
    };
    SpokenToken() = default;
    SpokenToken(Kind tokenKind, std::string tokenText, std::string written = {})
        : kind(tokenKind), text(std::move(tokenText)), spelling(std::move(written))
    {
    }

    Kind kind = Kind::Word;
    std::string text;
    // How an engine that writes wrote it, where that differs from `text`: a name's or an
    // acronym's capitals, closing quotes after a mark. Empty for spoken words.
    std::string spelling;
    bool operator==(const SpokenToken&) const = default;
};

// The token as it is written out (before any sentence capital).
inline const std::string& writtenForm(const SpokenToken& token)
{
    return token.spelling.empty() ? token.text : token.spelling;
}

using SpokenTokens = std::vector<SpokenToken>;

// Splits recogniser output into lower-case words, dropping filler entries such as "<sil>" or
// "[noise]" and alternate-pronunciation suffixes such as "(2)".
std::vector<std::string> recognisedWords(std::string_view hypothesis);

// Replaces spoken punctuation commands by tokens, longest phrase first. Item breaks are only
// recognised when asked for, so "bullet" stays a word outside note mode.
SpokenTokens tokenize(const std::vector<std::string>& words, bool recogniseItemBreaks);

// Tokens of text from an engine that writes (capitals and punctuation already in), made to look
// like spoken words so that every mode formats them by the same rules:
// - its punctuation becomes marks, and spoken commands it wrote out ("new line") still count;
// - a capital it gave a word only because the word starts one of its sentences is dropped (the
//   formatter decides where sentences start), unless the word is seen capitalised inside a
//   sentence in its text or in `context` (the field's text): then it is a name and keeps it;
// - its final full stop is dropped (the formatter decides whether the sentence ends there);
// - bracketed notes such as "[BLANK_AUDIO]" are left out.
SpokenTokens writtenTokens(std::string_view text, bool recogniseItemBreaks, std::string_view context = {});

bool isSentenceEnd(const SpokenToken& token);
std::size_t countWords(const SpokenTokens& tokens);

// Writes tokens as text: words separated by one space, punctuation attached to the word before it,
// the first word of every sentence capitalised, "i" always "I".
class SentenceWriter {
public:
    explicit SentenceWriter(bool startsSentence = true) : m_atSentenceStart(startsSentence) {}

    void add(const SpokenToken& token);
    void addAll(const SpokenTokens& tokens);
    // Adds a full stop when the text ends with a word.
    void finishSentence();

    bool endsWithWord() const { return m_endsWithWord; }
    const std::string& text() const { return m_text; }

private:
    void trimTrailingSpaces();
    std::string m_text;
    bool m_atSentenceStart;
    bool m_endsWithWord = false;
};

// Convenience: writes tokens with SentenceWriter and returns the text.
std::string writeSentences(const SpokenTokens& tokens, bool finish);

std::string capitalised(std::string word);

} // namespace quillsay::server

#pragma once

// Turns the recogniser's lower-case words into tokens (words, spoken punctuation, line breaks) and
// writes tokens back out as sentence-cased text. The mode formatters build on these two steps.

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
    Kind kind = Kind::Word;
    std::string text;
    bool operator==(const SpokenToken&) const = default;
};

using SpokenTokens = std::vector<SpokenToken>;

// Splits recogniser output into lower-case words, dropping filler entries such as "<sil>" or
// "[noise]" and alternate-pronunciation suffixes such as "(2)".
std::vector<std::string> recognisedWords(std::string_view hypothesis);

// Replaces spoken punctuation commands by tokens, longest phrase first. Item breaks are only
// recognised when asked for, so "bullet" stays a word outside note mode.
SpokenTokens tokenize(const std::vector<std::string>& words, bool recogniseItemBreaks);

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

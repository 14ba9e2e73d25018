#include "text/SpokenText.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quillsay::server {
namespace {

struct Command {
    std::array<std::string_view, 2> phrase; // second word empty for one-word commands
    SpokenToken::Kind kind;
    std::string_view mark;
    bool itemBreak = false;
};

// Two-word phrases come first so that "question mark" wins over any one-word reading.
constexpr std::array<Command, 17> kCommands{{
    {{"question", "mark"}, SpokenToken::Kind::Mark, "?"},
    {{"exclamation", "mark"}, SpokenToken::Kind::Mark, "!"},
    {{"exclamation", "point"}, SpokenToken::Kind::Mark, "!"},
    {{"full", "stop"}, SpokenToken::Kind::Mark, "."},
    {{"semi", "colon"}, SpokenToken::Kind::Mark, ";"},
    {{"new", "line"}, SpokenToken::Kind::LineBreak, ""},
    {{"new", "paragraph"}, SpokenToken::Kind::ParagraphBreak, ""},
    {{"bullet", "point"}, SpokenToken::Kind::ItemBreak, "", true},
    {{"next", "item"}, SpokenToken::Kind::ItemBreak, "", true},
    {{"new", "item"}, SpokenToken::Kind::ItemBreak, "", true},
    {{"comma", ""}, SpokenToken::Kind::Mark, ","},
    {{"period", ""}, SpokenToken::Kind::Mark, "."},
    {{"colon", ""}, SpokenToken::Kind::Mark, ":"},
    {{"semicolon", ""}, SpokenToken::Kind::Mark, ";"},
    {{"newline", ""}, SpokenToken::Kind::LineBreak, ""},
    {{"bullet", ""}, SpokenToken::Kind::ItemBreak, "", true},
    {{"bullets", ""}, SpokenToken::Kind::ItemBreak, "", true},
}};

bool isFiller(std::string_view word)
{
    return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

} // namespace

std::vector<std::string> recognisedWords(std::string_view hypothesis)
{
    std::vector<std::string> words;
    std::size_t position = 0;
    while (position < hypothesis.size()) {
        while (position < hypothesis.size() && std::isspace(static_cast<unsigned char>(hypothesis[position])))
            ++position;
        std::size_t end = position;
        while (end < hypothesis.size() && !std::isspace(static_cast<unsigned char>(hypothesis[end])))
            ++end;
        std::string word(hypothesis.substr(position, end - position));
        position = end;
        if (const auto paren = word.find('('); paren != std::string::npos && paren > 0)
            word.resize(paren);
        if (isFiller(word))
            continue;
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        words.push_back(std::move(word));
    }
    return words;
}

SpokenTokens tokenize(const std::vector<std::string>& words, bool recogniseItemBreaks)
{
    SpokenTokens tokens;
    for (std::size_t i = 0; i < words.size();) {
        const Command* match = nullptr;
        for (const Command& command : kCommands) {
            if (command.itemBreak && !recogniseItemBreaks)
                continue;
            const bool twoWords = !command.phrase[1].empty();
            if (words[i] != command.phrase[0])
                continue;
            if (twoWords && (i + 1 >= words.size() || words[i + 1] != command.phrase[1]))
                continue;
            match = &command;
            break;
        }
        if (!match) {
            tokens.push_back({SpokenToken::Kind::Word, words[i]});
            ++i;
            continue;
        }
        tokens.push_back({match->kind, std::string(match->mark)});
        i += match->phrase[1].empty() ? 1 : 2;
    }
    return tokens;
}

bool isSentenceEnd(const SpokenToken& token)
{
    return token.kind == SpokenToken::Kind::Mark && (token.text == "." || token.text == "?" || token.text == "!");
}

std::size_t countWords(const SpokenTokens& tokens)
{
    return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [](const SpokenToken& token) {
        return token.kind == SpokenToken::Kind::Word;
    }));
}

std::string capitalised(std::string word)
{
    if (!word.empty())
        word.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(word.front())));
    return word;
}

void SentenceWriter::trimTrailingSpaces()
{
    while (!m_text.empty() && m_text.back() == ' ')
        m_text.pop_back();
}

void SentenceWriter::add(const SpokenToken& token)
{
    switch (token.kind) {
    case SpokenToken::Kind::Word: {
        if (!m_text.empty() && m_text.back() != '\n')
            m_text += ' ';
        // The pronoun is upper case everywhere, also in its contractions (i'm, i'll, i'd, i've).
        const bool pronoun = token.text == "i" || token.text.starts_with("i'");
        m_text += (m_atSentenceStart || pronoun) ? capitalised(token.text) : token.text;
        m_atSentenceStart = false;
        m_endsWithWord = true;
        break;
    }
    case SpokenToken::Kind::Mark:
        trimTrailingSpaces();
        m_text += token.text;
        if (isSentenceEnd(token))
            m_atSentenceStart = true;
        m_endsWithWord = false;
        break;
    case SpokenToken::Kind::LineBreak:
    case SpokenToken::Kind::ParagraphBreak:
    case SpokenToken::Kind::ItemBreak:
        trimTrailingSpaces();
        m_text += token.kind == SpokenToken::Kind::ParagraphBreak ? "\n\n" : "\n";
        m_atSentenceStart = true;
        m_endsWithWord = false;
        break;
    }
}

void SentenceWriter::addAll(const SpokenTokens& tokens)
{
    for (const SpokenToken& token : tokens)
        add(token);
}

void SentenceWriter::finishSentence()
{
    if (m_endsWithWord)
        add({SpokenToken::Kind::Mark, "."});
}

std::string writeSentences(const SpokenTokens& tokens, bool finish)
{
    SentenceWriter writer;
    writer.addAll(tokens);
    if (finish)
        writer.finishSentence();
    return writer.text();
}

} // namespace quillsay::server

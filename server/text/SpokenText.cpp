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

// The command spoken as `word` (and `next`, for two-word commands), if any.
const Command* commandAt(std::string_view word, std::string_view next, bool recogniseItemBreaks)
{
    for (const Command& command : kCommands) {
        if (command.itemBreak && !recogniseItemBreaks)
            continue;
        if (word != command.phrase[0])
            continue;
        if (!command.phrase[1].empty() && next != command.phrase[1])
            continue;
        return &command;
    }
    return nullptr;
}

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
        const Command* match = commandAt(
            words[i], i + 1 < words.size() ? std::string_view(words[i + 1]) : std::string_view(), recogniseItemBreaks);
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
        m_text += (m_atSentenceStart || pronoun) ? capitalised(writtenForm(token)) : writtenForm(token);
        m_atSentenceStart = false;
        m_endsWithWord = true;
        break;
    }
    case SpokenToken::Kind::Mark:
        trimTrailingSpaces();
        m_text += writtenForm(token);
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

namespace {

constexpr std::string_view kWrittenMarks = ",.?!:;";

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || byte >= 0x80;
}

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Closing quotes and brackets that follow a word or its punctuation.
std::size_t closerLength(std::string_view text)
{
    for (std::string_view closer : {")", "]", "}", "\"", "'", "\u201D", "\u2019", "\u00BB"})
        if (text.ends_with(closer))
            return closer.size();
    return 0;
}

// Bracketed notes some engines put in their text ("[BLANK_AUDIO]", "[Music]") are not speech.
std::string withoutBracketedNotes(std::string_view text)
{
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            const std::size_t close = text.find(']', i);
            if (close != std::string_view::npos) {
                i = close;
                kept += ' ';
                continue;
            }
        }
        kept += text[i];
    }
    return kept;
}

// A word that starts with a capital and has no other: the kind a sentence start gives any word.
bool isSentenceCapitalised(std::string_view word)
{
    if (word.empty() || !std::isupper(static_cast<unsigned char>(word.front())))
        return false;
    return std::none_of(word.begin() + 1, word.end(), [](unsigned char c) { return std::isupper(c); });
}

// True when the word stands in the text, spelt the same, somewhere other than at a sentence start.
bool capitalisedInsideSentence(std::string_view text, std::string_view word)
{
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at > 0 && isWordByte(text[at - 1])) || (end < text.size() && isWordByte(text[end])))
            continue;
        std::size_t before = at;
        while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t' || text[before - 1] == '"' ||
                              text[before - 1] == '(' || text[before - 1] == '\''))
            --before;
        if (before > 0 && std::string_view(".?!\n").find(text[before - 1]) == std::string_view::npos)
            return true;
    }
    return false;
}

// Letters in groups of one or two between dots: "U.S", "e.g", "p.m".
bool isDottedAbbreviation(std::string_view word)
{
    if (word.find('.') == std::string_view::npos)
        return false;
    std::size_t group = 0;
    for (const char c : word) {
        if (c == '.') {
            if (group == 0)
                return false;
            group = 0;
        } else if (std::isalpha(static_cast<unsigned char>(c)) && ++group <= 2) {
            continue;
        } else {
            return false;
        }
    }
    return group > 0;
}

struct WrittenToken {
    SpokenToken token;
    bool writtenMark = false; // punctuation the engine wrote, not a spoken command
};

void splitChunk(std::string_view chunk, std::vector<WrittenToken>& out)
{
    std::string_view core = chunk;
    std::size_t closers = 0;
    for (std::size_t length = closerLength(core); length > 0 && core.size() > length; length = closerLength(core)) {
        core.remove_suffix(length);
        closers += length;
    }
    std::size_t marks = 0;
    while (marks < core.size() && kWrittenMarks.find(core[core.size() - 1 - marks]) != std::string_view::npos)
        ++marks;
    std::string_view word = core.substr(0, core.size() - marks);
    std::string_view punctuation = core.substr(core.size() - marks);
    // "U.S." and "e.g.": the dot belongs to the abbreviation (but "3.5." ends a sentence).
    if (punctuation == "." && isDottedAbbreviation(word)) {
        word = core;
        punctuation = {};
    }
    if (punctuation.empty()) {
        word = chunk; // closers stay with a word that has no punctuation after it
        closers = 0;
    }
    if (!word.empty())
        out.push_back({{SpokenToken::Kind::Word, asciiLower(word), std::string(word)}, false});
    if (punctuation.empty())
        return;
    const std::string written = std::string(punctuation) + std::string(chunk.substr(chunk.size() - closers));
    // An ellipsis does not end a sentence; any other run counts as its first mark ("?!").
    const std::string mark = punctuation.starts_with("..") ? std::string(punctuation) : std::string(1, punctuation.front());
    out.push_back({{SpokenToken::Kind::Mark, mark, written}, true});
}

} // namespace

SpokenTokens writtenTokens(std::string_view text, bool recogniseItemBreaks, std::string_view context)
{
    const std::string cleaned = withoutBracketedNotes(text);
    std::vector<WrittenToken> pieces;
    for (std::size_t position = 0; position < cleaned.size();) {
        while (position < cleaned.size() && isAsciiSpace(cleaned[position]))
            ++position;
        std::size_t end = position;
        while (end < cleaned.size() && !isAsciiSpace(cleaned[end]))
            ++end;
        if (end > position)
            splitChunk(std::string_view(cleaned).substr(position, end - position), pieces);
        position = end;
    }

    // Spoken commands the engine wrote out as words; the punctuation it put beside them is the
    // same command written a second time ("comma," or "Period."), so the command's token stays alone.
    std::vector<WrittenToken> tokens;
    for (std::size_t i = 0; i < pieces.size();) {
        const SpokenToken& piece = pieces[i].token;
        const Command* command = nullptr;
        if (piece.kind == SpokenToken::Kind::Word) {
            const bool nextIsWord = i + 1 < pieces.size() && pieces[i + 1].token.kind == SpokenToken::Kind::Word;
            command = commandAt(piece.text, nextIsWord ? std::string_view(pieces[i + 1].token.text) : std::string_view(),
                                recogniseItemBreaks);
        }
        if (!command) {
            tokens.push_back(pieces[i]);
            ++i;
            continue;
        }
        if (command->kind == SpokenToken::Kind::Mark && !tokens.empty() && tokens.back().writtenMark)
            tokens.pop_back();
        tokens.push_back({{command->kind, std::string(command->mark), {}}, false});
        i += command->phrase[1].empty() ? 1 : 2;
        while (i < pieces.size() && pieces[i].writtenMark)
            ++i;
    }
    if (!tokens.empty() && tokens.back().writtenMark && tokens.back().token.text == "." &&
        tokens.back().token.spelling == ".")
        tokens.pop_back();

    SpokenTokens result;
    bool atSentenceStart = true;
    for (WrittenToken& written : tokens) {
        SpokenToken& token = written.token;
        if (token.kind == SpokenToken::Kind::Word) {
            if (atSentenceStart && isSentenceCapitalised(token.spelling) &&
                !capitalisedInsideSentence(cleaned, token.spelling) && !capitalisedInsideSentence(context, token.spelling))
                token.spelling.clear();
            atSentenceStart = false;
        } else if (token.kind == SpokenToken::Kind::Mark) {
            atSentenceStart = isSentenceEnd(token);
        } else {
            atSentenceStart = true;
        }
        if (token.spelling == token.text)
            token.spelling.clear();
        result.push_back(std::move(token));
    }
    return result;
}

} // namespace quillsay::server

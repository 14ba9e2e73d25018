#include "text/TextFormatter.h"

#include "text/SpokenText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace quillsay::server {
namespace {

using Kind = SpokenToken::Kind;
using Phrase = std::vector<std::string_view>;

bool isBreak(const SpokenToken& token)
{
    return token.kind == Kind::LineBreak || token.kind == Kind::ParagraphBreak || token.kind == Kind::ItemBreak;
}

bool isMark(const SpokenToken& token, std::string_view mark)
{
    return token.kind == Kind::Mark && token.text == mark;
}

bool hasWord(const SpokenTokens& tokens)
{
    return countWords(tokens) > 0;
}

std::string withoutTrailingBlanks(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

bool isBlank(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Closing quotes and brackets do not hide the punctuation in front of them: `He said "No."`.
std::string withoutClosers(std::string text)
{
    for (bool stripped = true; stripped && !text.empty();) {
        stripped = false;
        for (std::string_view closer : {")", "]", "}", "\"", "'", "\u201D", "\u2019"}) {
            if (text.ends_with(closer)) {
                text.resize(text.size() - closer.size());
                stripped = true;
            }
        }
    }
    return text;
}

// The caret starts a sentence at the start of the field, after a line break, or after . ? !
bool caretStartsSentence(const std::string& before)
{
    if (isBlank(before))
        return true;
    const std::string trimmed = withoutTrailingBlanks(before);
    if (trimmed.back() == '\n')
        return true;
    const std::string bare = withoutClosers(trimmed);
    return !bare.empty() && (bare.back() == '.' || bare.back() == '?' || bare.back() == '!');
}

bool opensGroup(const std::string& before)
{
    for (std::string_view opener : {"(", "[", "{", "\u201C", "\u2018"})
        if (before.ends_with(opener))
            return true;
    // A straight quote opens when it stands at the start or after white space.
    if (before.back() == '"' || before.back() == '\'')
        return before.size() == 1 || std::isspace(static_cast<unsigned char>(before[before.size() - 2]));
    return false;
}

bool needsLeadingSpace(const std::string& before, const std::string& text)
{
    if (before.empty() || text.empty())
        return false;
    if (std::isspace(static_cast<unsigned char>(before.back())) || opensGroup(before))
        return false;
    return std::string_view(",.?!:;\n").find(text.front()) == std::string_view::npos;
}

bool startsWithWordCharacter(const std::string& text)
{
    if (text.empty())
        return false;
    const auto c = static_cast<unsigned char>(text.front());
    return std::isalnum(c) || c >= 0x80;
}

FormattedText formatStandard(const SpokenTokens& tokens, const CursorContext& context)
{
    SentenceWriter writer(caretStartsSentence(context.before));
    writer.addAll(tokens);
    const std::string after = [&] {
        std::string text = context.after;
        text.erase(0, text.find_first_not_of(" \t"));
        return text;
    }();
    // Inserting in front of more words of the same sentence must not end that sentence.
    if (after.empty() || after.front() == '\n')
        writer.finishSentence();
    std::string text = writer.text();
    if (text.empty())
        return {};
    if (needsLeadingSpace(context.before, text))
        text.insert(0, " ");
    if (startsWithWordCharacter(context.after) && !std::isspace(static_cast<unsigned char>(text.back())))
        text += ' ';
    return {text, countWords(tokens)};
}

// Note, e-mail and prompt text are blocks of lines: they get lines of their own in the field.
std::string asBlock(std::string text, const CursorContext& context)
{
    if (text.empty())
        return text;
    if (!context.before.empty() && context.before.back() != '\n')
        text.insert(0, "\n");
    if (!context.after.empty() && context.after.front() != '\n')
        text += '\n';
    return text;
}

std::vector<SpokenTokens> noteSegments(const SpokenTokens& tokens)
{
    std::vector<SpokenTokens> segments(1);
    for (const SpokenToken& token : tokens) {
        if (isBreak(token) || isMark(token, ".")) {
            segments.emplace_back();
            continue;
        }
        segments.back().push_back(token);
        if (isSentenceEnd(token))
            segments.emplace_back();
    }
    std::erase_if(segments, [](const SpokenTokens& segment) { return !hasWord(segment); });
    for (SpokenTokens& segment : segments) {
        while (!segment.empty() && isMark(segment.back(), ","))
            segment.pop_back();
        while (!segment.empty() && segment.front().kind == Kind::Mark)
            segment.erase(segment.begin());
    }
    return segments;
}

FormattedText formatNote(const SpokenTokens& tokens, const CursorContext& context)
{
    const std::vector<SpokenTokens> segments = noteSegments(tokens);
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (!text.empty())
            text += '\n';
        // A first segment spoken with a closing "colon" heads the list instead of being an item.
        const bool heading = i == 0 && segments.size() > 1 && isMark(segments[i].back(), ":");
        text += (heading ? "" : "- ") + writeSentences(segments[i], false);
    }
    return {asBlock(text, context), countWords(tokens)};
}

// A phrase of lower-case words at a position of the token list.
bool phraseAt(const SpokenTokens& tokens, std::size_t position, const Phrase& phrase)
{
    if (position + phrase.size() > tokens.size())
        return false;
    for (std::size_t i = 0; i < phrase.size(); ++i)
        if (tokens[position + i].kind != Kind::Word || tokens[position + i].text != phrase[i])
            return false;
    return true;
}

std::string titleCase(const SpokenTokens& tokens, std::size_t from, std::size_t to)
{
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (!text.empty())
            text += ' ';
        text += capitalised(writtenForm(tokens[i]));
    }
    return text;
}

std::string sentenceCase(const Phrase& phrase)
{
    std::string text;
    for (std::string_view word : phrase) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return capitalised(text);
}

struct EmailPart {
    std::string text;
    std::size_t begin = 0; // first token of the part
    std::size_t end = 0;   // one past its last token
};

constexpr std::size_t kMaxNameWords = 3;

std::optional<EmailPart> findGreeting(const SpokenTokens& tokens)
{
    static const std::array<Phrase, 7> openers{{{"good", "morning"},
                                                {"good", "afternoon"},
                                                {"good", "evening"},
                                                {"hi"},
                                                {"hello"},
                                                {"hey"},
                                                {"dear"}}};
    for (const Phrase& opener : openers) {
        if (!phraseAt(tokens, 0, opener))
            continue;
        const std::size_t nameStart = opener.size();
        std::size_t nameEnd = nameStart;
        while (nameEnd < tokens.size() && nameEnd - nameStart <= kMaxNameWords && tokens[nameEnd].kind == Kind::Word)
            ++nameEnd;
        std::size_t consumed;
        if (nameEnd < tokens.size() && nameEnd - nameStart <= kMaxNameWords && tokens[nameEnd].kind != Kind::Word) {
            consumed = nameEnd + 1; // the spoken comma or line break that ended the greeting
        } else {
            // Nothing marked the end of the name: take one word as the name.
            nameEnd = std::min(nameStart + 1, tokens.size());
            consumed = nameEnd;
        }
        std::string text = sentenceCase(opener);
        if (nameEnd > nameStart)
            text += ' ' + titleCase(tokens, nameStart, nameEnd);
        return EmailPart{text + ",", 0, consumed};
    }
    return std::nullopt;
}

std::optional<EmailPart> findClosing(const SpokenTokens& tokens, std::size_t from)
{
    struct Closing {
        Phrase phrase;
        bool nameNeedsSeparator; // "thanks so much" is a sentence, "thanks, Ann" a closing
    };
    static const std::array<Closing, 13> closings{{{{"all", "the", "best"}, false},
                                                   {{"best", "regards"}, false},
                                                   {{"kind", "regards"}, false},
                                                   {{"warm", "regards"}, false},
                                                   {{"best", "wishes"}, false},
                                                   {{"many", "thanks"}, true},
                                                   {{"thank", "you"}, true},
                                                   {{"yours", "sincerely"}, false},
                                                   {{"yours", "truly"}, false},
                                                   {{"regards"}, false},
                                                   {{"sincerely"}, false},
                                                   {{"cheers"}, true},
                                                   {{"thanks"}, true}}};
    for (std::size_t position = from; position < tokens.size(); ++position) {
        const bool atBoundary = position == from || tokens[position - 1].kind != Kind::Word;
        if (!atBoundary)
            continue;
        for (const Closing& closing : closings) {
            if (!phraseAt(tokens, position, closing.phrase))
                continue;
            std::size_t next = position + closing.phrase.size();
            bool separated = false;
            while (next < tokens.size() && (isMark(tokens[next], ",") || isBreak(tokens[next]))) {
                separated = true;
                ++next;
            }
            const std::size_t nameStart = next;
            while (next < tokens.size() && tokens[next].kind == Kind::Word)
                ++next;
            const std::size_t nameEnd = next;
            while (next < tokens.size() && tokens[next].kind != Kind::Word)
                ++next;
            const std::size_t nameWords = nameEnd - nameStart;
            if (next != tokens.size() || nameWords > kMaxNameWords)
                continue;
            if (nameWords > 0 && closing.nameNeedsSeparator && !separated)
                continue;
            std::string text = sentenceCase(closing.phrase) + ",";
            if (nameWords > 0)
                text += "\n" + titleCase(tokens, nameStart, nameEnd);
            return EmailPart{text, position, tokens.size()};
        }
    }
    return std::nullopt;
}

FormattedText formatEmail(const SpokenTokens& tokens, const CursorContext& context)
{
    const std::optional<EmailPart> greeting = findGreeting(tokens);
    const std::size_t bodyBegin = greeting ? greeting->end : 0;
    const std::optional<EmailPart> closing = findClosing(tokens, bodyBegin);
    const std::size_t bodyEnd = closing ? closing->begin : tokens.size();

    SpokenTokens body;
    for (std::size_t i = bodyBegin; i < bodyEnd; ++i) {
        SpokenToken token = tokens[i];
        if (token.kind == Kind::LineBreak)
            token.kind = Kind::ParagraphBreak; // e-mail paragraphs are separated by a blank line
        if (body.empty() && token.kind != Kind::Word)
            continue;
        body.push_back(std::move(token));
    }
    while (!body.empty() && (isBreak(body.back()) || isMark(body.back(), ",")))
        body.pop_back();

    std::vector<std::string> parts;
    if (greeting)
        parts.push_back(greeting->text);
    if (hasWord(body))
        parts.push_back(writeSentences(body, true));
    if (closing)
        parts.push_back(closing->text);
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "\n\n") + part;
    return {asBlock(text, context), countWords(tokens)};
}

enum class PromptSection { Task, Context, Constraints };

std::optional<PromptSection> spokenSectionLabel(const SpokenTokens& sentence)
{
    if (sentence.size() < 2 || sentence[0].kind != Kind::Word || !isMark(sentence[1], ":"))
        return std::nullopt;
    const std::string& label = sentence[0].text;
    if (label == "task" || label == "goal")
        return PromptSection::Task;
    if (label == "context" || label == "background")
        return PromptSection::Context;
    if (label == "constraint" || label == "constraints" || label == "requirements")
        return PromptSection::Constraints;
    return std::nullopt;
}

bool soundsLikeConstraint(const SpokenTokens& sentence)
{
    static const std::array<Phrase, 16> cues{{{"must"},
                                              {"keep"},
                                              {"mustn't"},
                                              {"should"},
                                              {"shouldn't"},
                                              {"never"},
                                              {"always"},
                                              {"avoid"},
                                              {"don't"},
                                              {"cannot"},
                                              {"can't"},
                                              {"do", "not"},
                                              {"make", "sure"},
                                              {"at", "most"},
                                              {"at", "least"},
                                              {"no", "more", "than"}}};
    for (std::size_t i = 0; i < sentence.size(); ++i)
        for (const Phrase& cue : cues)
            if (phraseAt(sentence, i, cue))
                return true;
    return false;
}

std::vector<SpokenTokens> sentencesOf(const SpokenTokens& tokens)
{
    std::vector<SpokenTokens> sentences(1);
    for (const SpokenToken& token : tokens) {
        if (token.kind == Kind::LineBreak || token.kind == Kind::ParagraphBreak) {
            sentences.emplace_back();
            continue;
        }
        sentences.back().push_back(token);
        if (isSentenceEnd(token))
            sentences.emplace_back();
    }
    std::erase_if(sentences, [](const SpokenTokens& sentence) { return !hasWord(sentence); });
    return sentences;
}

FormattedText formatPrompt(const SpokenTokens& tokens, const CursorContext& context)
{
    SpokenTokens task;
    std::vector<SpokenTokens> contextSentences;
    std::vector<SpokenTokens> constraints;
    for (SpokenTokens sentence : sentencesOf(tokens)) {
        std::optional<PromptSection> section = spokenSectionLabel(sentence);
        if (section)
            sentence.erase(sentence.begin(), sentence.begin() + 2);
        else if (task.empty())
            section = PromptSection::Task;
        else
            section = soundsLikeConstraint(sentence) ? PromptSection::Constraints : PromptSection::Context;
        if (!hasWord(sentence))
            continue;
        switch (*section) {
        case PromptSection::Task:
            if (!task.empty() && !isSentenceEnd(task.back()))
                task.push_back({Kind::Mark, "."});
            task.insert(task.end(), sentence.begin(), sentence.end());
            break;
        case PromptSection::Context:
            contextSentences.push_back(std::move(sentence));
            break;
        case PromptSection::Constraints:
            constraints.push_back(std::move(sentence));
            break;
        }
    }

    std::string text;
    if (hasWord(task))
        text += "Task: " + writeSentences(task, true);
    if (!contextSentences.empty()) {
        text += text.empty() ? "Context:" : "\n\nContext:";
        for (const SpokenTokens& sentence : contextSentences)
            text += ' ' + writeSentences(sentence, true);
    }
    if (!constraints.empty()) {
        text += text.empty() ? "Constraints:" : "\n\nConstraints:";
        for (const SpokenTokens& sentence : constraints)
            text += "\n- " + writeSentences(sentence, true);
    }
    return {asBlock(text, context), countWords(tokens)};
}

} // namespace

CursorContext cursorContext(const std::optional<std::string>& fullText)
{
    if (!fullText)
        return {};
    const std::size_t marker = fullText->find(kCursorMarker);
    if (marker == std::string::npos)
        return {*fullText, {}};
    return {fullText->substr(0, marker), fullText->substr(marker + kCursorMarker.size())};
}

FormattedText formatTranscript(const FormattingRequest& request)
{
    const CursorContext context = cursorContext(request.fullText);
    const bool note = request.mode == TalkMode::Note;
    SpokenTokens tokens = request.written
                              ? writtenTokens(request.recognised, note, request.fullText.value_or(std::string()))
                              : tokenize(recognisedWords(request.recognised), note);
    for (SpokenToken& token : tokens) {
        if (token.kind != SpokenToken::Kind::Word || !token.spelling.empty())
            continue;
        const auto spelled = std::find_if(request.spellings.begin(), request.spellings.end(),
                                          [&](const auto& spelling) { return spelling.first == token.text; });
        if (spelled != request.spellings.end())
            token.spelling = spelled->second;
    }
    if (!hasWord(tokens))
        return {};
    switch (request.mode) {
    case TalkMode::Standard:
        return formatStandard(tokens, context);
    case TalkMode::Note:
        return formatNote(tokens, context);
    case TalkMode::Email:
        return formatEmail(tokens, context);
    case TalkMode::Prompt:
        return formatPrompt(tokens, context);
    }
    return {};
}

} // namespace quillsay::server

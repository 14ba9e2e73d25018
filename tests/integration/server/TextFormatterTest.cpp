// The formatting rules by mode, on recogniser-style input (lower case, no punctuation).

#include "text/SpokenText.h"
#include "text/TextFormatter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillsay::server {
namespace {

// One row of the parameter table. The mode, the recogniser's words (lower case, no punctuation)
// and the field's text with its cursor marker go in; the exact text and the word count must come
// out.
struct FormattingCase {
    const char* name;
    TalkMode mode;
    const char* recognised;
    std::optional<std::string> fullText;
    const char* expected;
    // The expected count leaves out spoken punctuation and commands. For example, "one new line
    // two new paragraph three" counts 3.
    std::size_t words;
};

// Found by argument-dependent lookup, so GoogleTest prints a failing case by its name instead of
// as raw bytes.
void PrintTo(const FormattingCase& c, std::ostream* os)
{
    *os << c.name;
}

// One suite body serves all four modes. Each INSTANTIATE below adds its own table under a prefix,
// so a case shows up as, for example, Standard/FormattingRules.
class FormattingRules : public testing::TestWithParam<FormattingCase> {};

TEST_P(FormattingRules, FormatsAsDocumented)
{
    const FormattingCase& c = GetParam();
    // Text and count are checked apart, so a case fails if either one drifts.
    const FormattedText result = formatTranscript({c.mode, c.recognised, c.fullText});
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.wordCount, c.words);
}

// Short aliases keep each table row readable.
constexpr auto S = TalkMode::Standard;
constexpr auto N = TalkMode::Note;
constexpr auto E = TalkMode::Email;
constexpr auto P = TalkMode::Prompt;

// Standard mode. What comes before the cursor decides the start: "Dear team" ends in a word, so
// the dictation goes on with a leading space and in lower case. Text after the cursor decides the
// end: with none, a full stop is added; with some, there is no full stop, or a trailing space if
// the cursor sits before the text. Recogniser tokens such as <s>, <sil>, "(2)" and [noise]
// disappear.
INSTANTIATE_TEST_SUITE_P(
    Standard, FormattingRules,
    testing::Values(
        FormattingCase{"EmptyFieldStartsASentenceAndEndsIt", S, "hello world", std::nullopt, "Hello world.", 2},
        FormattingCase{"SpokenPunctuation", S, "hello comma how are you question mark", std::nullopt,
                       "Hello, how are you?", 4},
        FormattingCase{"PronounAndSentenceStarts", S, "i think i'm done period thanks exclamation mark",
                       std::nullopt, "I think I'm done. Thanks!", 5},
        FormattingCase{"FullStopAndExclamationPoint", S, "go full stop now exclamation point", std::nullopt,
                       "Go. Now!", 2},
        FormattingCase{"LineAndParagraphBreaks", S, "one new line two new paragraph three", std::nullopt,
                       "One\nTwo\n\nThree.", 3},
        FormattingCase{"ContinuesASentenceWithASpace", S, "thanks for coming", "Dear team[_CURSOR_]",
                       " thanks for coming.", 3},
        FormattingCase{"NewSentenceAfterFullStopAndSpace", S, "second one", "First sentence. [_CURSOR_]",
                       "Second one.", 2},
        FormattingCase{"ClosingQuoteDoesNotHideTheFullStop", S, "then he left", "He said \"No.\"[_CURSOR_]",
                       " Then he left.", 3},
        FormattingCase{"NoSpaceInsideAnOpeningBracket", S, "see note", "([_CURSOR_]", "see note.", 2},
        FormattingCase{"MidTextNeitherEndsTheSentenceNorAddsSpaces", S, "there", "Hello[_CURSOR_] world",
                       " there", 1},
        FormattingCase{"BeforeExistingWordsAddsATrailingSpace", S, "new words", "[_CURSOR_]existing text",
                       "New words ", 2},
        FormattingCase{"NewLineBeforeTheCursorStartsASentence", S, "next", "Item one\n[_CURSOR_]", "Next.", 1},
        FormattingCase{"FieldWithoutMarkerCountsAsTextBeforeTheCursor", S, "next", "Done.", " Next.", 1},
        FormattingCase{"PunctuationOnlyGivesNothing", S, "comma period", std::nullopt, "", 0},
        FormattingCase{"LeadingCommaAttachesWithoutSpace", S, "comma and more", "Apples[_CURSOR_]",
                       ", and more.", 2},
        FormattingCase{"RecogniserFillersAreDropped", S, "<s> hello <sil> there(2) [noise] </s>", std::nullopt,
                       "Hello there.", 2},
        FormattingCase{"BulletIsAWordOutsideNotes", S, "bullet proof", std::nullopt, "Bullet proof.", 2}));

// Note mode. Each sentence or spoken "bullet", "next item" or "new item" starts a "- " line, and
// "colon" keeps a heading as its own line. The markers are not counted: the first row counts
// shopping, list, milk, eggs, and, bread, which is 6.
INSTANTIATE_TEST_SUITE_P(
    Note, FormattingRules,
    testing::Values(
        FormattingCase{"HeadingAndItems", N, "shopping list colon bullet milk bullet eggs and bread", std::nullopt,
                       "Shopping list:\n- Milk\n- Eggs and bread", 6},
        FormattingCase{"SentencesBecomeItems", N, "call mom period buy milk", std::nullopt,
                       "- Call mom\n- Buy milk", 4},
        FormattingCase{"SpokenItemMarkers", N, "next item fix the bug new item write tests", std::nullopt,
                       "- Fix the bug\n- Write tests", 5},
        FormattingCase{"QuestionMarkStays", N, "is it done question mark", std::nullopt, "- Is it done?", 3},
        FormattingCase{"StartsOnItsOwnLineAfterText", N, "bullet one", "Notes[_CURSOR_]", "\n- One", 1},
        FormattingCase{"EndsItsLineBeforeText", N, "one", "[_CURSOR_]later", "- One\n", 1}));

// Email mode. A greeting ends with a comma and a blank line. A closing such as "thanks" counts
// only after a sentence boundary and when no sentence follows it, and the name after it goes on
// its own line.
INSTANTIATE_TEST_SUITE_P(
    Email, FormattingRules,
    testing::Values(
        FormattingCase{"GreetingBodyParagraphsAndClosing", E,
                       "hi john comma thanks for the update period new paragraph see you tomorrow period "
                       "best regards comma anna",
                       std::nullopt, "Hi John,\n\nThanks for the update.\n\nSee you tomorrow.\n\nBest regards,\nAnna",
                       12},
        FormattingCase{"GreetingEndedByANewLine", E, "dear doctor smith new line the results are in", std::nullopt,
                       "Dear Doctor Smith,\n\nThe results are in.", 7},
        FormattingCase{"ClosingOnlyAfterASentenceBoundary", E, "the results are in thank you", std::nullopt,
                       "The results are in thank you.", 6},
        FormattingCase{"ClosingWithSignature", E, "the meeting moved to friday period thanks comma sam",
                       std::nullopt, "The meeting moved to friday.\n\nThanks,\nSam", 7},
        FormattingCase{"ThanksFollowedByASentenceIsNoClosing", E, "thanks so much for your help", std::nullopt,
                       "Thanks so much for your help.", 6},
        FormattingCase{"ClosingWithoutName", E, "please review period cheers", std::nullopt,
                       "Please review.\n\nCheers,", 3},
        FormattingCase{"GreetingWithoutMarkedEndTakesOneName", E, "hello maria the file is attached",
                       std::nullopt, "Hello Maria,\n\nThe file is attached.", 6}));

// Prompt mode. The first sentence is the Task, the second the Context, and the rest a list of
// Constraints. Spoken labels are placed in Task-then-Context order and are counted as words, while
// "colon" and "period" are not: context, we, sell, bikes, task, write, a, slogan is 8.
INSTANTIATE_TEST_SUITE_P(
    Prompt, FormattingRules,
    testing::Values(
        FormattingCase{"TaskContextConstraints", P,
                       "write a short poem about the sea period it is for a birthday card period keep it under "
                       "eight lines period do not use rhymes",
                       std::nullopt,
                       "Task: Write a short poem about the sea.\n\nContext: It is for a birthday card.\n\n"
                       "Constraints:\n- Keep it under eight lines.\n- Do not use rhymes.",
                       22},
        FormattingCase{"SpokenSectionLabels", P, "context colon we sell bikes period task colon write a slogan",
                       std::nullopt, "Task: Write a slogan.\n\nContext: We sell bikes.", 8},
        FormattingCase{"TaskOnly", P, "summarize this article", std::nullopt, "Task: Summarize this article.", 3},
        FormattingCase{"BlockOnItsOwnLine", P, "translate it", "Draft[_CURSOR_]", "\nTask: Translate it.", 2}));

TEST(SpokenTextTest, TwoWordCommandsWinOverSingleWords)
{
    // "semi colon" becomes ";" and "new line" a line break, but "new york" stays as two words
    // because "new" alone is no command.
    const SpokenTokens tokens = tokenize({"semi", "colon", "new", "line", "new", "york"}, false);
    const SpokenTokens expected{{SpokenToken::Kind::Mark, ";"},
                                {SpokenToken::Kind::LineBreak, ""},
                                {SpokenToken::Kind::Word, "new"},
                                {SpokenToken::Kind::Word, "york"}};
    EXPECT_EQ(tokens, expected);
}

TEST(SpokenTextTest, CursorContextSplitsAtTheFirstMarker)
{
    // Only the first marker splits the text. A later one stays in the text after the cursor.
    const CursorContext context = cursorContext(std::string("ab[_CURSOR_]cd[_CURSOR_]"));
    EXPECT_EQ(context.before, "ab");
    EXPECT_EQ(context.after, "cd[_CURSOR_]");
}

} // namespace
} // namespace quillsay::server

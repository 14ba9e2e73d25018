/*
 * Tests the word error rate helpers. normalisedWords lowercases text and splits it into words
 * without punctuation. wordErrors counts the fewest word insertions, deletions and substitutions
 * that turn the reference into the hypothesis. WordErrors adds up across utterances, and its rate
 * divides edits by reference words.
 */
#include "WordErrorRate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quillsay::testing::normalisedWords;
using quillsay::testing::WordErrors;
using quillsay::testing::wordErrors;

namespace {

struct Case {
    const char* what;
    std::string reference;
    std::string hypothesis;
    std::size_t edits;
    std::size_t referenceWords;
};

TEST(WordErrorRate, CountsTheFewestWordEdits)
{
    // Edits follow minimum edit distance with no transposition, so swapping two words costs two
    // substitutions. In the apostrophe row, i'm→im and that's→that are substitutions, plus one
    // inserted is, giving 3 edits over 5 reference words.
    const std::vector<Case> cases = {
        {"identical", "please hold the line", "please hold the line", 0, 4},
        {"one word inserted at the start", "please hold the line", "yes please hold the line", 1, 4},
        {"one word deleted in the middle", "please hold the line", "please hold line", 1, 4},
        {"one word substituted", "please hold the line", "please fold the line", 1, 4},
        {"two words swapped cost two substitutions", "hold the line", "the hold line", 2, 3},
        {"a deletion and an insertion", "the conference is locked now", "conference is locked right now", 2, 5},
        {"nothing heard: every word deleted", "your call is important", "", 4, 4},
        {"case and punctuation are not errors", "Please enter your PIN, then press pound.",
         "please enter your pin then press pound", 0, 7},
        {"a hyphen separates words", "Call-Forward on Busy.", "call forward on busy", 0, 4},
        {"an apostrophe inside a word keeps it whole", "I'm sorry, that's not valid.", "im sorry that is not valid", 3, 5},
        {"quotation marks around a word are not part of it", "say 'hello' now", "say hello now", 0, 3},
        {"nothing said and nothing heard", "", "", 0, 0},
        {"punctuation alone is nothing said", "...", "", 0, 0},
    };
    for (const Case& c : cases) {
        const WordErrors counted = wordErrors(c.reference, c.hypothesis);
        EXPECT_EQ(counted.edits, c.edits) << c.what;
        EXPECT_EQ(counted.referenceWords, c.referenceWords) << c.what;
    }
}

TEST(WordErrorRate, RateIsEditsOverWordsSaid)
{
    // One substitution over four reference words gives 0.25.
    EXPECT_DOUBLE_EQ(wordErrors("please hold the line", "please fold the line").rate(), 0.25);
    EXPECT_DOUBLE_EQ(wordErrors("please hold", "").rate(), 1.0);
    // More words heard than said can exceed one.
    EXPECT_DOUBLE_EQ(wordErrors("yes", "well yes no").rate(), 2.0);
    EXPECT_DOUBLE_EQ(wordErrors("", "").rate(), 0.0);
    // The two empty-reference cases fix the rate at 0 with no edits and at 1.0 with one inserted
    // word.
    EXPECT_DOUBLE_EQ(wordErrors("", "noise").rate(), 1.0);
}

TEST(WordErrorRate, SumsOverASetBeforeDividing)
{
    // A set's rate weighs each utterance by its words, not each utterance equally.
    WordErrors total;
    total += wordErrors("one two three four five six seven eight", "one two three four five six seven eight");
    total += wordErrors("hold", "fold");
    EXPECT_EQ(total.edits, 1u);
    EXPECT_EQ(total.referenceWords, 9u);
    // Eight correct words plus one substitution gives 1/9, whereas averaging the two utterances'
    // rates would give 0.5.
    EXPECT_DOUBLE_EQ(total.rate(), 1.0 / 9.0);
}

TEST(WordErrorRate, NormalisedWordsAreLowerCaseWithoutPunctuation)
{
    // An apostrophe inside a word is kept, while quotes and trailing punctuation are dropped, and
    // tabs or runs of spaces separate words.
    EXPECT_EQ(normalisedWords("  Waldo's premier provider,\tof \"perfect\" products! "),
              (std::vector<std::string>{"waldo's", "premier", "provider", "of", "perfect", "products"}));
}

} // namespace

// What a request's dictionary and field text give the recogniser and an OpenAI-compatible
// engine's prompt, and the phones a guessed pronunciation is made of.

#include "speech/BiasVocabulary.h"
#include "speech/GuessedPronunciation.h"
#include "speech/TranscriptionRequest.h"
#include "text/TextFormatter.h"

#include <gtest/gtest.h>

namespace quillsay::server {
namespace {

// Tests for how a request's dictionary and field text become recogniser input, prompt text and
// written spellings, all called directly with no service running. biasWords turns entries and
// field text into lowercase tokens, optionally with spoken forms. parseDictionary reads the
// uploaded JSON part. cmuPhonesFromIpa, guessedPronunciation and guessedPronunciations turn IPA or
// spellings into recogniser phones. transcriptionPrompt builds the text prompt under a token
// budget, and formatTranscript writes chosen spellings into the output. The tokens helper reduces
// a BiasWord list to its token strings so a whole list can be compared in one EXPECT_EQ; the tests
// share no state.
std::vector<std::string> tokens(const std::vector<BiasWord>& words)
{
    std::vector<std::string> out;
    for (const BiasWord& word : words)
        out.push_back(word.token);
    return out;
}

// Only the dictionary is passed, so each expected list comes from the entries alone, and an empty
// list means every entry was dropped. A control character drops its whole entry, while an
// over-long word inside a phrase drops just that word and keeps "ok".
TEST(ExpectedWords, EntriesNoLanguageModelCanTakeAreLeftOut)
{
    struct Case {
        const char* what;
        std::vector<DictionaryEntry> dictionary;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"a name, its punctuation dropped", {{"Zorblat,", "zor blat"}}, {"zorblat"}},
        {"a phrase gives each word", {{"Quill Say-Pro", std::nullopt}}, {"quill", "say", "pro"}},
        {"inner apostrophe kept", {{"O'Brien", std::nullopt}}, {"o'brien"}},
        {"empty and only punctuation", {{"", std::nullopt}, {" !?. ", std::nullopt}}, {}},
        {"control characters skip the entry", {{"Zor\x01" "blat ok", std::nullopt}}, {}},
        {"over-long entry", {{std::string(1000, 'a'), std::nullopt}}, {}},
        {"over-long word inside a phrase", {{"ok " + std::string(40, 'b'), std::nullopt}}, {"ok"}},
        {"non-Latin and digits", {{"\xD0\x97\xD0\xBE\xD1\x80 \xE6\x9D\xB1 R2D2 Anna", std::nullopt}}, {"anna"}},
        {"each token once", {{"Anna", std::nullopt}, {"ANNA", std::nullopt}}, {"anna"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokens(biasWords(c.dictionary, std::nullopt, std::nullopt)), c.expected) << c.what;
}

TEST(ExpectedWords, SoundsLikeAndFieldWords)
{
    // The expected order puts dictionary words first in entry order, then the third argument
    // "Tanaka", then field words read backwards from the caret ("then", "okonkwo", "call").
    // "Mbeki", after the caret, never appears.
    const auto words = biasWords({{"Zorblat", "zor blat"}, {"Ann Lee", "an lee"}, {"Kim", "k\xC3\xAFm"}},
                                 "Call Okonkwo, then [_CURSOR_] Mbeki", "Tanaka");
    ASSERT_EQ(tokens(words), (std::vector<std::string>{"zorblat", "ann", "lee", "kim", "tanaka", "then", "okonkwo", "call"}));
    EXPECT_EQ(words[0].soundsLike, (std::vector<std::string>{"zor", "blat"}));
    EXPECT_TRUE(words[1].soundsLike.empty()) << "which sound is which word is not known";
    EXPECT_TRUE(words[3].soundsLike.empty()) << "a spoken form with an unusable word is dropped";
    // Index 6 is "okonkwo": it keeps the field's capitalisation as its written form and is marked
    // as not coming from the dictionary.
    EXPECT_EQ(words[6].written, "Okonkwo");
    EXPECT_FALSE(words[6].fromDictionary);
}

TEST(ExpectedWords, DictionaryPartIsReadLeniently)
{
    // A soundsLike that is not a string is dropped but its entry is kept; a bare number and an
    // entry without text are skipped.
    EXPECT_EQ(parseDictionary(R"([{"text":"Zorblat","soundsLike":"zor blat"},{"text":"Kim","soundsLike":3},1,{"soundsLike":"x"}])"),
              (std::vector<DictionaryEntry>{{"Zorblat", "zor blat"}, {"Kim", std::nullopt}}));
    // Broken JSON gives an empty list, and so does a lone object where an array is expected.
    EXPECT_TRUE(parseDictionary("{\"text\":").empty());
    EXPECT_TRUE(parseDictionary(R"({"text":"Zorblat"})").empty());
}

TEST(ExpectedWords, IpaBecomesCmuPhones)
{
    // Stress marks are dropped, "oː" becomes OW and "ɹ" becomes R.
    EXPECT_EQ(cmuPhonesFromIpa("zˈoːɹblæt"), "Z OW R B L AE T");
    EXPECT_EQ(cmuPhonesFromIpa("ɑːkˈɔŋkwoʊ"), "AA K AO NG K W OW");
    // The affricates tʃ and dʒ become the single phones CH and JH, and aɪ becomes AY.
    EXPECT_EQ(cmuPhonesFromIpa("tʃˈaɪdʒ"), "CH AY JH");
    // A string made only of marks gives no phones.
    EXPECT_EQ(cmuPhonesFromIpa("ˈ‿"), "");
    // Guessing from the plain spelling gives the same phones as the IPA line above.
    EXPECT_EQ(guessedPronunciation("zorblat").value_or(""), "Z OW R B L AE T");
}

TEST(ExpectedWords, UnknownWordsGetEachRulesGuessOnce)
{
    // English rules first, then the CMU dictionary's rules (their unstressed "ax" is the
    // recogniser's AH), then each letter with one sound; a word read alike several ways once.
    const struct {
        const char* word;
        std::vector<std::string> guesses;
    } cases[] = {
        {"kagiso", {"K AE JH AY Z OW", "K AE JH IY S OW", "K AA G IY S OW"}},
        {"grafana", {"G R AE F AA N AH", "G R EY F AE N AH", "G R AA F AA N AA"}},
        {"kim", {"K IH M", "K IY M"}},
    };
    // Each list must match exactly, in order, with no repeated guess.
    for (const auto& c : cases)
        EXPECT_EQ(guessedPronunciations(c.word), c.guesses) << c.word;
}

TEST(ExpectedWords, PromptStartsWithTheDictionary)
{
    const std::vector<DictionaryEntry> dictionary{{"Zorblat", "zor blat"}, {"bad\x01", std::nullopt}, {"Kubernetes", std::nullopt}};
    // Dictionary entries lead, joined by ", " and closed with "."; the entry with a control
    // character is left out. Field text after the caret is not used.
    EXPECT_EQ(transcriptionPrompt("Meeting notes. [_CURSOR_] later", std::nullopt, dictionary),
              "Zorblat, Kubernetes. Meeting notes.");
    EXPECT_EQ(transcriptionPrompt(std::nullopt, std::nullopt, dictionary), "Zorblat, Kubernetes.");
    // At most half the budget: later entries are left out whole.
    std::vector<DictionaryEntry> many(500, DictionaryEntry{"Zorblat", std::nullopt});
    // The 2000-character field text keeps its end, while the 500 entries are cut so the estimate
    // fits kPromptTokenBudget. "Zorblat, Zorblat." shows the list is cut between entries and still
    // closes with a period.
    const std::string prompt = transcriptionPrompt(std::string(2000, 'x') + " end", std::nullopt, many);
    EXPECT_LE(estimatedPromptTokens(prompt), kPromptTokenBudget);
    EXPECT_TRUE(prompt.ends_with(" end")) << prompt;
    EXPECT_NE(prompt.find("Zorblat, Zorblat."), std::string::npos);
}

TEST(ExpectedWords, SpellingsAreWrittenOut)
{
    // The last member maps the token "zorblat" to "ZorBlat"; "kubectl" has no mapping and stays as
    // spoken, while the sentence gets a capital and a period.
    const FormattedText text =
        formatTranscript({TalkMode::Standard, "i met zorblat and kubectl", std::nullopt, false, {{"zorblat", "ZorBlat"}}});
    EXPECT_EQ(text.text, "I met ZorBlat and kubectl.");
}

} // namespace
} // namespace quillsay::server

// The embedded engine expects the user's words: a name the recogniser has never heard of is
// written as the user writes it when the request's dictionary or the field's text has it, and
// only then, also for the requests that come after on the same recogniser (which keeps the words
// of a dictionary sent again, and nothing else).

#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "service/Records.h"

#include <nlohmann/json.hpp>

namespace quillsay::testing {
namespace {

constexpr const char* kName = "Zorblat";

const std::string& recordingWithName()
{
    static const std::string m4a = [] {
        TemporaryFolder folder;
        return encodeM4a(fliteSpeech("yesterday i met zorblat at the office to talk about the plan", folder.path()),
                         folder.path());
    }();
    return m4a;
}

std::string dictionaryJson(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [text, soundsLike] : entries) {
        nlohmann::json entry{{"text", text}};
        if (soundsLike)
            entry["soundsLike"] = *soundsLike;
        list.push_back(entry);
    }
    return list.dump();
}

class ExpectedWordsApiTest : public ServiceTest {
protected:
    void SetUp() override
    {
        addUser("lea@example.org");
        // One recogniser: every request meets the decoder the one before it used.
        startServer({"--recognizers", "1"});
        token = signInAs("lea@example.org");
    }

    std::string transcribed(UploadParts parts)
    {
        parts.fileBytes = recordingWithName();
        parts.keyboardLocale = "en_US";
        const Upload body = buildUpload(parts);
        const auto response = api->Post("/talk", bearer(token), body.body, body.contentType().c_str());
        if (!response)
            return "(no answer: " + httplib::to_string(response.error()) + ") " + readFileBytes(logFile());
        if (response->status != 201)
            return "(status " + std::to_string(response->status) + ") " + response->body;
        return decodeRecord<TranscriptionResponse>(response->body).value().text;
    }

    static bool hasName(const std::string& text) { return text.find(kName) != std::string::npos; }

    std::string token;
};

TEST_F(ExpectedWordsApiTest, NameIsWrittenOnlyWhenTheRequestExpectsIt)
{
    struct Step {
        const char* what;
        UploadParts parts;
        bool expectName;
    };
    UploadParts inDictionary;
    inDictionary.dictionary = dictionaryJson({{kName, "zor blat"}});
    // What one request taught about the name (its sound) must not carry over to the next.
    UploadParts otherSound;
    otherSound.dictionary = dictionaryJson({{kName, "banana split"}});
    // A dictionary that grows keeps the decoder; one that says the name another way does not.
    UploadParts grown;
    grown.dictionary = dictionaryJson({{kName, "zor blat"}, {"Quexbiddle", std::nullopt}});
    UploadParts grownOtherSound;
    grownOtherSound.dictionary = dictionaryJson({{kName, "banana split"}, {"Quexbiddle", std::nullopt}});
    UploadParts guessedFromSpelling;
    guessedFromSpelling.dictionary = dictionaryJson({{kName, std::nullopt}});
    UploadParts inField;
    inField.fullText = "Agenda for the call with Zorblat and the team.\n[_CURSOR_]\nThanks";
    UploadParts afterCaretOnly;
    afterCaretOnly.fullText = "Agenda: [_CURSOR_] Zorblat will join.";
    const std::vector<Step> steps{
        {"nothing expected", {}, false},
        {"in the dictionary with a sounds-like", inDictionary, true},
        {"the same dictionary again", inDictionary, true},
        {"the name said another way in the next dictionary", otherSound, false},
        {"the first dictionary once more", inDictionary, true},
        {"the first dictionary and one more name", grown, true},
        {"both names, the first said another way", grownOtherSound, false},
        {"the next request without a dictionary", {}, false},
        {"in the dictionary, pronunciation guessed from its spelling", guessedFromSpelling, true},
        {"the next request again", {}, false},
        {"in the field's text before the caret", inField, true},
        {"only after the caret", afterCaretOnly, false},
        {"the last request without anything", {}, false},
    };
    for (const Step& step : steps) {
        const std::string text = transcribed(step.parts);
        EXPECT_EQ(hasName(text), step.expectName) << step.what << ": " << text;
    }
}

TEST_F(ExpectedWordsApiTest, LargeAndHostileDictionariesAreAnswered)
{
    // 5,000 made-up names the pronouncing dictionary lacks, the real one among them, and entries
    // no language model can take.
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    const std::string letters = "bdfgklmnprstvz";
    const std::string vowels = "aeiou";
    for (std::size_t i = 0; entries.size() < 4999; ++i) {
        std::string name(1, static_cast<char>('A' + static_cast<int>(i % 26)));
        for (std::size_t n = i / 26 + 1; n > 0; n /= 5)
            name += std::string(1, vowels[n % 5]) + letters[(n * 7 + i) % letters.size()];
        entries.emplace_back(name, std::nullopt);
    }
    entries.emplace_back(kName, "zor blat");
    const std::vector<std::pair<std::string, std::optional<std::string>>> hostile{
        {"", std::nullopt},
        {std::string(1000, 'a'), std::nullopt},
        {"Zor\x01" "blat\x7F", "zor\nblat"},
        {"!!! ... ???", std::nullopt},
        {"\xD0\x97\xD0\xBE\xD1\x80\xD0\xB1\xD0\xBB\xD0\xB0\xD1\x82", std::nullopt}, // Cyrillic
        {"\xE6\x9D\xB1\xE4\xBA\xAC", std::nullopt},                                 // Han
        {"x", std::string(1000, 'b')},
        {"O'Brien-Smythe", "oh brian smith"},
    };
    struct Case {
        const char* what;
        std::string dictionary;
        bool expectName;
    };
    // Still 5,000 in all, the name last: entries beyond that many are not read.
    std::vector<std::pair<std::string, std::optional<std::string>>> all = hostile;
    all.insert(all.end(), entries.begin() + static_cast<std::ptrdiff_t>(hostile.size()), entries.end());
    const std::vector<Case> cases{
        {"5,000 entries with the name last", dictionaryJson(entries), true},
        {"hostile entries among them", dictionaryJson(all), true},
        {"only hostile entries", dictionaryJson(hostile), false},
        {"entries of the wrong kind", R"([1, null, "Zorblat", {"text": 5}, {"soundsLike": "zor blat"}, [], {"text": "Zorblat", "soundsLike": 7}])", true},
        {"not JSON at all", "{\"text\": \"Zorblat\"", false},
    };
    for (const Case& c : cases) {
        UploadParts parts;
        parts.dictionary = c.dictionary;
        const std::string text = transcribed(parts);
        EXPECT_FALSE(text.starts_with("(")) << c.what << ": " << text;
        EXPECT_EQ(hasName(text), c.expectName) << c.what << ": " << text;
    }
}

} // namespace
} // namespace quillsay::testing

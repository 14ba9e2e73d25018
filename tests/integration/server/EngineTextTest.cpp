// What the service sends an OpenAI-compatible transcription engine (prompt, language, WAV, URL,
// key file) and how the engine's written text is formatted by mode.

#include "speech/AudioDecoder.h"
#include "speech/EngineModels.h"
#include "speech/OpenAiEngine.h"
#include "speech/TranscriptionRequest.h"
#include "text/TextFormatter.h"

#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>

namespace quillsay::server {
namespace {

bool isValidUtf8Start(const std::string& text)
{
    return text.empty() || (static_cast<unsigned char>(text.front()) & 0xC0) != 0x80;
}

std::string repeated(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(EnginePrompt, IsTheTextBeforeTheCaretWithTheSelectionInFront)
{
    struct Case {
        std::optional<std::string> fullText;
        std::optional<std::string> selection;
        std::string expected;
    };
    const Case cases[] = {
        {"Dear team,\nthe report[_CURSOR_] is late", std::nullopt, "Dear team,\nthe report"},
        {"a field without a marker  \n", std::nullopt, "a field without a marker"},
        {"Send the [_CURSOR_] today", "quarterly numbers", "quarterly numbers Send the"},
        {"[_CURSOR_]after the caret only", "", ""},
        {std::nullopt, "just a selection", "just a selection"},
        {std::nullopt, std::nullopt, ""},
        {"   [_CURSOR_]", "  ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transcriptionPrompt(c.fullText, c.selection), c.expected)
            << c.fullText.value_or("(none)") << " / " << c.selection.value_or("(none)");
}

TEST(EnginePrompt, KeepsTheEndNearestTheCaretWithinTheBudget)
{
    std::string before;
    for (int i = 0; i < 400; ++i)
        before += "word" + std::to_string(i) + " ";
    before += "closing words";
    const std::string prompt = transcriptionPrompt(before + "[_CURSOR_] after", std::nullopt);
    EXPECT_LE(estimatedPromptTokens(prompt), kPromptTokenBudget);
    EXPECT_GT(estimatedPromptTokens(prompt), kPromptTokenBudget - 5) << "the budget is used";
    EXPECT_TRUE(prompt.ends_with("word399 closing words")) << prompt;
    ASSERT_TRUE(before.ends_with(prompt));
    EXPECT_EQ(before[before.size() - prompt.size() - 1], ' ') << "starts at a whole word: " << prompt;

    // Text without spaces is cut at a whole character; every non-ASCII character counts a token.
    const std::string han = repeated("\u5B57", 300);
    const std::string cut = transcriptionPrompt(han, std::nullopt);
    EXPECT_EQ(cut, repeated("\u5B57", static_cast<int>(kPromptTokenBudget)));
    const std::string accented = transcriptionPrompt("x" + repeated("\u00E9", 500), std::nullopt);
    EXPECT_TRUE(isValidUtf8Start(accented));
    EXPECT_EQ(accented, repeated("\u00E9", static_cast<int>(kPromptTokenBudget)));

    // A long selection takes at most a third; the text before the caret keeps the rest.
    const std::string selection = repeated("select ", 300);
    const std::string both = transcriptionPrompt(before + "[_CURSOR_]", selection);
    EXPECT_LE(estimatedPromptTokens(both), kPromptTokenBudget);
    EXPECT_TRUE(both.starts_with("select")) << both;
    EXPECT_TRUE(both.ends_with("word399 closing words")) << both;
    EXPECT_GT(both.size() - both.rfind("select"), 400u) << "the text before the caret got most of the room";
}

// Whisper's table spells some languages otherwise than keyboards do, and lacks some: a code it
// lacks is refused (vLLM) or misheard (whisper.cpp), so none is sent and the engine detects it.
TEST(EngineLanguage, IsSpelledAsWhisperSpellsIt)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"en_US", "en"},  {"de-DE", "de"},  {"pt_BR.UTF-8", "pt"}, {"fr", "fr"},   {"EN_gb", "en"},
        {"zh_Hans_CN", "zh"}, {"sr@latin", "sr"}, {"e1_US", std::nullopt}, {"nb_NO", "no"},  {"nn_NO", "nn"},   {"no_NO", "no"},   {"jv_ID", "jw"},
        {"iw_IL", "he"},  {"he_IL", "he"},  {"ji", "yi"},      {"in_ID", "id"},   {"fil_PH", "tl"},
        {"haw_US", "haw"}, {"yue_HK", "yue"}, {"NB-no.UTF-8", "no"}, {"ga_IE", std::nullopt},
        {"fy_NL", std::nullopt}, {"ckb_IQ", std::nullopt}, {"C", std::nullopt}, {"POSIX", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [locale, expected] : cases)
        EXPECT_EQ(whisperLanguage(locale), expected) << locale;
}

// Local servers take only the names of the models they loaded; the hosted default is kept where it
// is listed or where there is no list to go by.
TEST(EngineModels, TheDefaultOrTheFirstTranscriptionModelListed)
{
    struct Case {
        const char* server;
        const char* answer;
        std::optional<std::string> chosen;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"hosted, lists the default among others",
         R"({"object":"list","data":[{"id":"gpt-4o-transcribe","object":"model"},{"id":"whisper-1","object":"model"}]})",
         "whisper-1", {"gpt-4o-transcribe", "whisper-1"}},
        {"speaches: voices first, told apart by task",
         R"({"object":"list","data":[{"id":"speaches-ai/Kokoro-82M-v1.0-ONNX","task":"text-to-speech"},)"
         R"({"id":"Systran/faster-whisper-small","task":"automatic-speech-recognition"}]})",
         "Systran/faster-whisper-small", {"speaches-ai/Kokoro-82M-v1.0-ONNX", "Systran/faster-whisper-small"}},
        {"vLLM: the served model",
         R"({"object":"list","data":[{"id":"openai/whisper-large-v3","object":"model","owned_by":"vllm"}]})",
         "openai/whisper-large-v3", {"openai/whisper-large-v3"}},
        {"LocalAI: chat models beside one whisper",
         R"({"object":"list","data":[{"id":"llama-3.2-1b","object":"model"},{"id":"whisper-base-q5","object":"model"}]})",
         "whisper-base-q5", {"llama-3.2-1b", "whisper-base-q5"}},
        {"no transcription model",
         R"({"object":"list","data":[{"id":"llama-3.2-1b"},{"id":"tts-piper","task":"text-to-speech"},{"id":7}]})",
         std::nullopt, {"llama-3.2-1b", "tts-piper"}},
        {"no model list (whisper.cpp's 404 page)", "File Not Found (/v1/models)", "whisper-1", {}},
        {"a JSON object without a list", R"({"detail":"Not Found"})", "whisper-1", {}},
    };
    for (const Case& c : cases) {
        const ModelChoice choice = chooseTranscriptionModel(c.answer);
        EXPECT_EQ(choice.model, c.chosen) << c.server;
        EXPECT_EQ(choice.offered, c.offered) << c.server;
    }
}

TEST(EngineAudio, WavHoldsTheSamplesExactly)
{
    std::vector<std::int16_t> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(12000 * std::sin(static_cast<double>(i) * 0.05) * (i % 3 ? 1 : -1));
    samples[5] = -32768;
    samples[6] = 32767;
    const std::string wav = wavFile(samples);
    EXPECT_EQ(wav.size(), 44 + samples.size() * 2);
    const AudioDecoding decoded = decodeRecording(wav, 600);
    const auto* audio = std::get_if<DecodedAudio>(&decoded);
    ASSERT_NE(audio, nullptr) << std::get<AudioRejected>(decoded).detail;
    EXPECT_TRUE(audio->samples == samples);
    EXPECT_FALSE(audio->aacInMp4);
}

TEST(EngineAnswer, OnlyAJsonObjectWithATextStringIsATranscription)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"text":" Hello, world."})", " Hello, world."},
        {R"({"text":"","segments":[]})", ""},
        {R"({"task":"transcribe","language":"english","duration":1.5,"text":"Hi."})", "Hi."},
        {R"({"text":null})", std::nullopt},
        {R"({"text":["a"]})", std::nullopt},
        {R"({"segments":[]})", std::nullopt},
        {R"(["text"])", std::nullopt},
        {"Hello, world.", std::nullopt},
        {"", std::nullopt},
        {"{\"text\":\"\xff\"}", std::nullopt},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(transcriptionText(body), expected) << body;
}

// An API base gets the transcription path added; any other path is the endpoint itself, a server's
// own (whisper.cpp's /inference), which has no model list and detects the language only when told
// "auto".
TEST(EngineUrl, NamesTheTranscriptionEndpoint)
{
    struct Case {
        const char* url;
        const char* origin;
        const char* path;
        const char* modelsPath;
        bool detectsOnlyWithAuto;
    };
    const Case accepted[] = {
        {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080", "/v1/audio/transcriptions", "/v1/models", false},
        {"https://api.example.org/v1/", "https://api.example.org", "/v1/audio/transcriptions", "/v1/models", false},
        {"https://api.example.org/openai/v1", "https://api.example.org", "/openai/v1/audio/transcriptions",
         "/openai/v1/models", false},
        {"http://gpu-box:9000/v1/audio/transcriptions", "http://gpu-box:9000", "/v1/audio/transcriptions", "/v1/models", false},
        {"http://[::1]:8000", "http://[::1]:8000", "/audio/transcriptions", "/models", false},
        {"http://127.0.0.1:8080/inference", "http://127.0.0.1:8080", "/inference", "", true},
        {"http://box/whisper/inference/", "http://box", "/whisper/inference", "", true},
        {"http://box/v1beta", "http://box", "/v1beta", "", true},
    };
    for (const Case& c : accepted) {
        const EngineEndpoint endpoint = engineEndpoint(c.url);
        EXPECT_EQ(endpoint.origin, c.origin) << c.url;
        EXPECT_EQ(endpoint.path, c.path) << c.url;
        EXPECT_EQ(endpoint.modelsPath, c.modelsPath) << c.url;
        EXPECT_EQ(endpoint.detectsOnlyWithAuto, c.detectsOnlyWithAuto) << c.url;
    }
    for (const char* refused : {"ftp://host/v1", "127.0.0.1:8080/v1", "http://", "http://user:secret@host/v1",
                                "http://host/v1?key=1", ""})
        EXPECT_THROW(engineEndpoint(refused), std::invalid_argument) << refused;
}

TEST(EngineKey, IsReadFromAnOwnerOnlyFile)
{
    quillsay::testing::TemporaryFolder folder;
    const auto file = folder / "key";
    std::ofstream(file) << "  sk-abc123\n";
    using std::filesystem::perms;
    std::filesystem::permissions(file, perms::owner_read | perms::owner_write, std::filesystem::perm_options::replace);
    EXPECT_EQ(readEngineKey(file), "sk-abc123");
    std::filesystem::permissions(file, perms::owner_read | perms::others_read, std::filesystem::perm_options::replace);
    try {
        readEngineKey(file);
        ADD_FAILURE() << "a key others can read was accepted";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("0404"), std::string::npos) << refusal.what();
        EXPECT_EQ(std::string(refusal.what()).find("sk-abc123"), std::string::npos) << "the key is in the message";
    }
    EXPECT_THROW(readEngineKey(folder / "missing"), std::invalid_argument);
}

// The same dictation formats the same whether pocketsphinx heard spoken words or an engine wrote
// the sentences itself.
TEST(EngineTextFormatting, MatchesSpokenWordsInEveryMode)
{
    struct Case {
        TalkMode mode;
        std::optional<std::string> fullText;
        const char* spoken;
        const char* written;
        const char* expected;
    };
    const Case cases[] = {
        {TalkMode::Standard, std::nullopt, "hello there comma how are you question mark", "Hello there, how are you?",
         "Hello there, how are you?"},
        {TalkMode::Standard, "We met[_CURSOR_]", "at the station", " At the station.", " at the station."},
        {TalkMode::Standard, "We met[_CURSOR_] and left", "at the station", "At the station.", " at the station"},
        {TalkMode::Standard, "Done.[_CURSOR_]", "next one", "Next one.", " Next one."},
        {TalkMode::Standard, std::nullopt, "first line period new line second line period",
         "First line. New line. Second line.", "First line.\nSecond line."},
        {TalkMode::Note, std::nullopt, "shopping list colon bullet milk bullet eggs",
         "Shopping list: Bullet milk. Bullet eggs.", "Shopping list:\n- Milk\n- Eggs"},
        {TalkMode::Email, std::nullopt, "hi john comma thanks for the report period best regards comma anna",
         "Hi John, thanks for the report. Best regards, Anna.",
         "Hi John,\n\nThanks for the report.\n\nBest regards,\nAnna"},
        {TalkMode::Prompt, std::nullopt, "write a haiku period it must rhyme period", "Write a haiku. It must rhyme.",
         "Task: Write a haiku.\n\nConstraints:\n- It must rhyme."},
    };
    for (const Case& c : cases) {
        const FormattedText fromWords = formatTranscript({c.mode, c.spoken, c.fullText});
        const FormattedText fromText = formatTranscript({c.mode, c.written, c.fullText, true});
        EXPECT_EQ(fromWords.text, c.expected) << c.spoken;
        EXPECT_EQ(fromText.text, c.expected) << c.written;
        EXPECT_EQ(fromText.wordCount, fromWords.wordCount) << c.written;
    }
}

// What only a writing engine gives: names, acronyms and the field's own spelling survive.
TEST(EngineTextFormatting, KeepsTheEnginesSpellingOfNames)
{
    struct Case {
        std::optional<std::string> fullText;
        const char* written;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "I met McDonald and NASA staff in Zürich.", "I met McDonald and NASA staff in Zürich."},
        // A capital the engine gave only because its sentence starts there goes; a name the field
        // shows inside a sentence keeps it.
        {"Lunch with Priya, and then[_CURSOR_]", "Priya left early.", " Priya left early."},
        {"Lunch with Priya, and then[_CURSOR_]", "Then we left.", " then we left."},
        {"Lunch, and then[_CURSOR_]", "Anna said yes, and we thanked Anna.", " Anna said yes, and we thanked Anna."},
        {std::nullopt, "[BLANK_AUDIO] Hello.", "Hello."},
        {std::nullopt, "[BLANK_AUDIO]", ""},
        {std::nullopt, "Hello comma, world period.", "Hello, world."},
        {std::nullopt, "We met in the U.S. office", "We met in the U.S. office."},
        {std::nullopt, "It costs 3.5. Fine.", "It costs 3.5. Fine."},
        {std::nullopt, "He said \"no.\"", "He said \"no.\""},
        {std::nullopt, "Wait... what?", "Wait... what?"},
        {std::nullopt, "  ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatTranscript({TalkMode::Standard, c.written, c.fullText, true}).text, c.expected) << c.written;
}

} // namespace
} // namespace quillsay::server

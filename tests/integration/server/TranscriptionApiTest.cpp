// The transcription upload: real speech in, formatted text and counters out, and every refusal.

#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "service/Records.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace quillsay::testing {
namespace {

// Counts whitespace-separated tokens that hold at least one letter or digit, so "- Buy milk" gives
// 2 and a lone "," gives none. The tests match this against what the service charged.
std::size_t wordsIn(const std::string& text)
{
    std::istringstream stream(text);
    std::size_t count = 0;
    for (std::string word; stream >> word;)
        if (std::any_of(word.begin(), word.end(), [](unsigned char c) { return std::isalnum(c); }))
            ++count;
    return count;
}

class TranscriptionApiTest : public ServiceTest {
protected:
    // Posts the multipart body to /talk with the token as a bearer.
    httplib::Result upload(const std::string& token, const UploadParts& parts)
    {
        const Upload body = buildUpload(parts);
        return api->Post("/talk", bearer(token), body.body, body.contentType().c_str());
    }

    // The shared spoken sentence as m4a with an en_US keyboard, and no mode or field text.
    static UploadParts speech()
    {
        UploadParts parts;
        parts.fileBytes = spokenSentence().m4a;
        parts.keyboardLocale = "en_US";
        return parts;
    }

    // The constraint named in the first "file" message, as the app looks it up.
    static std::string fileConstraint(const httplib::Result& response)
    {
        // Any answer other than a 400 becomes a string such as "status 201" or "status none", so a
        // failed expectation shows what really came back.
        if (!response || response->status != 400)
            return "status " + (response ? std::to_string(response->status) : std::string("none"));
        // The body is read as a QuotaError. A body that does not decode is returned whole for the
        // failure message.
        const auto error = decodeRecord<QuotaError>(response->body);
        if (!error.ok())
            return "undecodable: " + response->body;
        // The first message about "file" wins, and it is named by the first key of its
        // constraints.
        for (const auto& message : error->message)
            if (message.property == "file")
                return message.constraints.empty() ? "no constraint" : message.constraints.begin()->first;
        return "no file message";
    }
};

// The record of what uploads carried, for checking an app: one line per upload, only the parts
// that were sent, and a file nobody else can read.
TEST_F(TranscriptionApiTest, TalkFieldsLogKeepsTheTextPartsOfEachUpload)
{
    addUser("kim@example.org");
    const auto log = folder / "talk-fields.jsonl";
    // Every upload's text parts are appended to this file as one JSON line.
    startServer({"--talk-fields-log", log.string()});
    const std::string token = signInAs("kim@example.org");

    UploadParts withFields;
    withFields.fullText = "Dear team[_CURSOR_]";
    // An empty selection is still sent, so it must be logged as "" rather than left out.
    withFields.selection = "";
    withFields.keyboardLocale = "de_DE";
    withFields.mode = "email";
    // The two clock readings bracket the moment the service stamps, in milliseconds since the
    // epoch.
    const auto before = std::chrono::system_clock::now();
    // No file part: refused as invalid, after the parts were read.
    EXPECT_EQ(fileConstraint(upload(token, withFields)), "invalid");
    // A body with no parts at all is still logged, as an empty object once its stamp is removed.
    EXPECT_EQ(fileConstraint(upload(token, UploadParts{})), "invalid");
    const auto after = std::chrono::system_clock::now();

    std::ifstream file(log);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(parseJson(line));
    // Both uploads were refused, yet each left a line.
    ASSERT_EQ(lines.size(), 2u);
    const auto receivedAt = lines[0]["receivedAt"].get<std::int64_t>();
    EXPECT_GE(receivedAt, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(receivedAt, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());
    lines[0].erase("receivedAt");
    EXPECT_EQ(lines[0], (nlohmann::json{{"fullText", "Dear team[_CURSOR_]"}, {"selection", ""},
                                        {"keyboardLocale", "de_DE"}, {"mode", "email"}}));
    lines[1].erase("receivedAt");
    EXPECT_EQ(lines[1], nlohmann::json::object());
    // Of all permission bits, only owner read and write may be set (0600).
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(TranscriptionApiTest, SpeechBecomesTextAndCountsWords)
{
    addUser("ann@example.org");
    startServer();
    const std::string token = signInAs("ann@example.org");

    const auto response = upload(token, speech());
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 201) << response->body;
    const auto result = decodeRecord<TranscriptionResponse>(response->body);
    ASSERT_TRUE(result.ok()) << result.error();

    // Compared with the sentence actually spoken; the rate is also recorded as a test property for
    // reports.
    const double errors = wordErrorRate(spokenSentence().sentence, result->text);
    RecordProperty("word_error_rate", std::to_string(errors));
    EXPECT_LE(errors, 0.25) << "heard: " << result->text;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(result->text.front()))) << result->text;
    EXPECT_EQ(result->text.back(), '.');

    // This is the account's first upload, so the month's and the lifetime counters both equal the
    // words in the text.
    const auto words = static_cast<std::int64_t>(wordsIn(result->text));
    EXPECT_EQ(result->usage.period_words_used, words);
    EXPECT_EQ(result->usage.lifetime_words_used, words);
    // The usage endpoint must report exactly the counters the upload returned.
    const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(token))->body);
    EXPECT_EQ(usage.value(), result->usage) << "the counters were stored";
}

// The recogniser estimates the channel (microphone, room, level) from each recording itself, so a
// dictation is heard the same whether the service is fresh or has just heard a whisper through
// another microphone.
TEST_F(TranscriptionApiTest, RecordingIsHeardTheSameWhateverCameBefore)
{
    addUser("ann@example.org");
    startServer({"--recognizers", "1"});
    const std::string token = signInAs("ann@example.org");
    TemporaryFolder work;
    const auto said = fliteSpeech("please send the quarterly report to the whole team before lunch", work.path());
    // Another channel: far quieter, and only the low tones (a cheap microphone across the room).
    std::vector<std::int16_t> other = fliteSpeech("the meeting moved to thursday afternoon in the large room", work.path());
    // A one-pole low-pass keeps the low tones, then the level is cut to 5%. A steady sample of
    // 1000 gives smoothed 80 on the first step and an output of 4.
    double smoothed = 0;
    for (std::int16_t& sample : other) {
        smoothed += 0.08 * (sample - smoothed);
        sample = static_cast<std::int16_t>(smoothed * 0.05);
    }
    const auto heard = [&](const std::vector<std::int16_t>& samples) {
        UploadParts parts;
        parts.fileBytes = wavBytes(samples);
        parts.fileName = "recording.wav";
        parts.keyboardLocale = "en_US";
        const auto response = upload(token, parts);
        if (!response || response->status != 201)
            return std::string("(refused)");
        const auto result = decodeRecord<TranscriptionResponse>(response->body);
        return result.ok() ? result->text : std::string("(undecodable)");
    };

    // Heard once on a fresh service, then after three recordings from the other channel. The
    // second result must match the first exactly, not just closely.
    const std::string fresh = heard(said);
    ASSERT_LE(wordErrorRate("please send the quarterly report to the whole team before lunch", fresh), 0.3) << fresh;
    for (int i = 0; i < 3; ++i)
        heard(other);
    EXPECT_EQ(heard(said), fresh);
}

TEST_F(TranscriptionApiTest, ModeAndCursorShapeTheText)
{
    addUser("ann@example.org");
    startServer();
    const std::string token = signInAs("ann@example.org");

    // A note starts as a list item.
    UploadParts note = speech();
    note.mode = "note";
    const auto noted = decodeRecord<TranscriptionResponse>(upload(token, note)->body);
    ASSERT_TRUE(noted.ok());
    EXPECT_TRUE(noted->text.starts_with("- ")) << noted->text;

    UploadParts midSentence = speech();
    // The cursor sits mid-sentence with "today" after it, so the text must start with a space and
    // a lower-case letter and carry no full stop.
    midSentence.fullText = "Could you[_CURSOR_] today";
    midSentence.selection = "";
    midSentence.screenContext = "Inbox - Mail";
    const auto continued = decodeRecord<TranscriptionResponse>(upload(token, midSentence)->body);
    ASSERT_TRUE(continued.ok());
    ASSERT_GE(continued->text.size(), 2u);
    EXPECT_EQ(continued->text[0], ' ') << continued->text;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(continued->text[1]))) << continued->text;
    EXPECT_NE(continued->text.back(), '.') << "the sentence goes on after the cursor";
}

TEST_F(TranscriptionApiTest, QuotaStopsFreeAccountsOnly)
{
    // Both accounts share the limit of 3 words; only the free one is held to it.
    addUser("ann@example.org", "free");
    addUser("pat@example.org", "pro");
    startServer({"--free-word-limit", "3"});

    const std::string ann = signInAs("ann@example.org");
    // Usage is 0 before this upload, below the limit, so it is answered even though it uses more
    // than 3 words.
    ASSERT_EQ(upload(ann, speech())->status, 201) << "under the limit before the upload";
    const auto refused = upload(ann, speech());
    EXPECT_EQ(fileConstraint(refused), "quota-reached");
    const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(ann))->body);
    // The refused upload leaves the counter at or over the limit, not reset.
    EXPECT_GE(usage->period_words_used, usage->period_words_limit);

    const std::string pat = signInAs("pat@example.org");
    // Two uploads past the limit, both answered, show the pro plan is never refused.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(upload(pat, speech())->status, 201) << "a subscription has no limit";
}

// Over a minute, a recording is cut at its pauses and its stretches go to both decoders with the
// narrow search; the decoders of the short recordings before and after it are reloaded in the
// other width. Each answer must hold the words in the order they were said, and be charged.
TEST_F(TranscriptionApiTest, LongRecordingBetweenShortOnesIsAnsweredInOrder)
{
    addUser("pat@example.org", "pro");
    startServer({"--recognizers", "2"}); // the default time budget
    const std::string token = signInAs("pat@example.org");
    TemporaryFolder speechFolder;
    const SpokenSentences spoken = fliteSentences(110, 130, speechFolder.path());
    UploadParts longParts;
    longParts.fileBytes = encodeM4a(spoken.samples, speechFolder.path());

    // A running total across all three uploads, in order. Each lifetime counter must equal the
    // words of every answer so far, so a lost or double charge shows up at the step where it
    // happens.
    std::int64_t charged = 0;
    const auto transcribe = [&](const UploadParts& parts, const std::string& said, const char* what) {
        const auto response = upload(token, parts);
        ASSERT_TRUE(response) << what;
        ASSERT_EQ(response->status, 201) << what << ": " << response->body;
        const auto result = decodeRecord<TranscriptionResponse>(response->body);
        ASSERT_TRUE(result.ok()) << what;
        EXPECT_LE(wordErrorRate(said, result->text), 0.25) << what << " heard: " << result->text;
        charged += static_cast<std::int64_t>(wordsIn(result->text));
        EXPECT_EQ(result->usage.lifetime_words_used, charged) << what;
    };
    transcribe(speech(), spokenSentence().sentence, "short recording before");
    transcribe(longParts, spoken.text, "long recording");
    transcribe(speech(), spokenSentence().sentence, "short recording after");
}

struct RejectCase {
    const char* name;
    std::vector<std::string> serverArguments;
    // A plain function pointer, so each case builds its parts only when it runs; the lambdas below
    // capture nothing and convert to it.
    UploadParts (*parts)();
    const char* constraint;
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.name;
}

class UploadRejects : public TranscriptionApiTest, public ::testing::WithParamInterface<RejectCase> {};

// Each case starts its own server with its own arguments on a fresh account.
TEST_P(UploadRejects, AnswerTheQuotaErrorTheAppUnderstands)
{
    addUser("ann@example.org");
    startServer(GetParam().serverArguments);
    const std::string token = signInAs("ann@example.org");
    const auto response = upload(token, GetParam().parts());
    EXPECT_EQ(fileConstraint(response), GetParam().constraint) << (response ? response->body : "");
    const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(token))->body);
    // Whatever the reason for refusal, the lifetime counter stays 0.
    EXPECT_EQ(usage->lifetime_words_used, 0) << "a refused upload counts nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, UploadRejects,
    ::testing::Values(
        RejectCase{"MissingFilePart", {}, [] {
                       UploadParts parts;
                       parts.fullText = "Hello[_CURSOR_]";
                       return parts;
                   }, "invalid"},
        RejectCase{"TruncatedRecording", {}, [] {
                       UploadParts parts;
                       // Half of the m4a bytes, so the container is cut off mid-file.
                       parts.fileBytes = spokenSentence().m4a.substr(0, spokenSentence().m4a.size() / 2);
                       return parts;
                   }, "invalid"},
        RejectCase{"NotAudio", {}, [] {
                       UploadParts parts;
                       parts.fileBytes = std::string("%PDF-1.4 not a recording");
                       return parts;
                   }, "invalid"},
        RejectCase{"EmptyFile", {}, [] {
                       UploadParts parts;
                       parts.fileBytes = std::string();
                       return parts;
                   }, "invalid"},
        RejectCase{"RecordingLongerThanAllowed", {"--max-audio-seconds", "2"}, [] {
                       UploadParts parts;
                       parts.fileBytes = spokenSentence().m4a;
                       return parts;
                   }, "too-big"},
        RejectCase{"BodyLargerThanAllowed", {"--max-upload-bytes", "65536"}, [] {
                       UploadParts parts;
                       // The limit is 65536 bytes, and the 70000 padding bytes alone go over it
                       // whatever the recording's size.
                       parts.fileBytes = spokenSentence().m4a + std::string(70000, 'x');
                       return parts;
                   }, "too-big"},
        RejectCase{"QuotaOfZero", {"--free-word-limit", "0"}, [] {
                       UploadParts parts;
                       parts.fileBytes = spokenSentence().m4a;
                       return parts;
                   }, "quota-reached"}));

TEST_F(TranscriptionApiTest, UploadsNeedABearer)
{
    addUser("ann@example.org");
    startServer();
    const Upload body = buildUpload(speech());
    // No Authorization header at all.
    const auto response = api->Post("/talk", body.body, body.contentType().c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
}

TEST_F(TranscriptionApiTest, ParallelUploadsAreAllCounted)
{
    addUser("pat@example.org", "pro");
    startServer({"--recognizers", "2"});
    const std::string token = signInAs("pat@example.org");
    const int port = server->apiPort();
    // Four uploads at once with two recognisers, so some must wait. Each thread has its own client
    // with a long read time-out. A failed upload returns -1, which fails EXPECT_GT.
    std::vector<std::future<std::int64_t>> uploads;
    for (int i = 0; i < 4; ++i)
        uploads.push_back(std::async(std::launch::async, [port, token] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(120);
            const Upload body = buildUpload(speech());
            const auto response =
                client.Post("/talk", {{"Authorization", "Bearer " + token}}, body.body, body.contentType().c_str());
            if (!response || response->status != 201)
                return std::int64_t{-1};
            return static_cast<std::int64_t>(wordsIn(decodeRecord<TranscriptionResponse>(response->body)->text));
        }));
    std::int64_t total = 0;
    for (auto& upload : uploads) {
        const std::int64_t words = upload.get();
        EXPECT_GT(words, 0);
        total += words;
    }
    const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(token))->body);
    // The lifetime counter must equal the sum of all four answers, so no concurrent charge was
    // lost.
    EXPECT_EQ(usage->lifetime_words_used, total);
}

} // namespace
} // namespace quillsay::testing

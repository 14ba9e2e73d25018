// The recording stream (/talk/stream) against the real service over real HTTP and WebSocket:
// the same answer as the upload of the same recording, the same refusals, words while the audio
// still arrives, and nothing charged for a stream that never ended.

#include "RawConnection.h"
#include "ScriptedEngine.h"
#include "ServerTestFixture.h"
#include "SignedInServer.h"
#include "SpeechFixture.h"
#include "StreamClient.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "WordErrorRate.h"
#include "service/Records.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace quillsay::testing {
namespace {

using nlohmann::json;

struct Recording {
    std::vector<std::int16_t> samples;
    std::string wav;
};

// Speech made once for the whole suite: one sentence, and several with pauses between them.
const Recording& oneSentence()
{
    static const Recording recording = [] {
        TemporaryFolder folder;
        Recording made;
        made.samples = fliteSpeech("please send the quarterly report to the design team before friday", folder.path());
        made.wav = wavBytes(made.samples);
        return made;
    }();
    return recording;
}

const Recording& sentencesWithPauses()
{
    static const Recording recording = [] {
        TemporaryFolder folder;
        Recording made;
        made.samples = fliteSentences(12, 25, folder.path()).samples;
        made.wav = wavBytes(made.samples);
        return made;
    }();
    return recording;
}

// The upload the app would send instead, with the same text fields.
httplib::Result uploadToTalk(httplib::Client& api, const std::string& token, const Recording& recording, const json& fields)
{
    UploadParts parts;
    parts.fileBytes = recording.wav;
    parts.fileName = "recording.wav";
    const auto text = [&fields](const char* name) -> std::optional<std::string> {
        return fields.contains(name) ? std::optional<std::string>(fields[name].get<std::string>()) : std::nullopt;
    };
    parts.mode = text("mode");
    parts.fullText = text("fullText");
    parts.selection = text("selection");
    parts.keyboardLocale = text("keyboardLocale");
    parts.dictionary = text("dictionary");
    const Upload body = buildUpload(parts);
    return api.Post("/talk", {{"Authorization", "Bearer " + token}}, body.body, body.contentType().c_str());
}

std::optional<json> streamWhole(int port, const std::string& token, const Recording& recording, const json& fields,
                                std::size_t messageSamples = 1600)
{
    StreamClient client;
    if (!client.open(port, token))
        return std::nullopt;
    client.start(fields);
    client.sendAudio(recording.samples, messageSamples);
    client.end();
    return client.answer();
}

// The first "file" constraint of a refusal body, as the app reads it.
std::string fileConstraint(const json& body)
{
    if (!body.contains("message"))
        return "no message";
    for (const json& message : body["message"])
        if (message["property"] == "file" && !message["constraints"].empty())
            return message["constraints"].begin().key();
    return "no file constraint";
}

const Recording& shortPhrase()
{
    static const Recording recording = [] {
        TemporaryFolder folder;
        Recording made;
        made.samples = fliteSpeech("call me after lunch", folder.path());
        made.wav = wavBytes(made.samples);
        return made;
    }();
    return recording;
}

struct SameAnswerCase {
    const char* name;
    const Recording& (*recording)();
    json fields;
    std::size_t messageSamples; // the recorder's pieces need not match the recogniser's blocks
    // The share of words the stream may hear otherwise: a recording of up to three seconds gets
    // the same channel estimate streamed as uploaded (all of it), a longer one that of its first
    // three seconds instead of all of it.
    double wordsHeardOtherwise;
};

TEST(StreamApiTest, StreamedRecordingIsAnsweredAndChargedAsItsUpload)
{
    const SameAnswerCase cases[] = {
        {"a phrase, standard", &shortPhrase, json::object({{"keyboardLocale", "en_US"}}), 1600, 0},
        {"a phrase in pieces unlike the recogniser's, a dictionary word", &shortPhrase,
         json::object({{"dictionary", R"([{"text":"Lunch","soundsLike":[]}])"}}), 1237, 0},
        {"a sentence", &oneSentence, json::object(), 4410, 0.15},
        {"sentences with pauses, e-mail after a greeting", &sentencesWithPauses,
         json::object({{"mode", "email"}, {"fullText", "Hi Sam,\n\n[_CURSOR_]"}, {"keyboardLocale", "en_US"}}), 1237, 0.15},
    };
    ASSERT_LE(shortPhrase().samples.size(), 3u * 16000);
    SignedInServer service;
    for (const SameAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = wordsUsedThisMonth(service.server().apiPort(), service.token());
        const auto upload = uploadToTalk(*service.server().api(), service.token(), c.recording(), c.fields);
        ASSERT_TRUE(upload);
        ASSERT_EQ(upload->status, 201) << upload->body;
        const json uploadAnswer = json::parse(upload->body);
        const std::int64_t uploadWords = uploadAnswer["usage"]["period_words_used"].get<std::int64_t>() - before;
        const std::string uploadText = uploadAnswer["text"];
        ASSERT_FALSE(uploadText.empty());

        const std::optional<json> answer =
            streamWhole(service.server().apiPort(), service.token(), c.recording(), c.fields, c.messageSamples);
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)["status"], 201) << answer->dump();
        const std::string streamText = (*answer)["body"]["text"];
        if (c.wordsHeardOtherwise == 0) {
            EXPECT_EQ(streamText, uploadText);
        } else {
            EXPECT_LE(wordErrorRate(uploadText, streamText), c.wordsHeardOtherwise)
                << "upload: " << uploadText << "\nstream: " << streamText;
        }
        // Charged once, as the upload is, and the account's usage says so.
        const std::int64_t streamWords = (*answer)["body"]["usage"]["period_words_used"].get<std::int64_t>() -
                                         uploadAnswer["usage"]["period_words_used"].get<std::int64_t>();
        EXPECT_GT(streamWords, 0);
        EXPECT_EQ(wordsUsedThisMonth(service.server().apiPort(), service.token()), before + uploadWords + streamWords);
        if (c.wordsHeardOtherwise == 0) {
            EXPECT_EQ(streamWords, uploadWords);
        }
    }
}

// While the audio arrives, words come back; the stable part only ever grows.
TEST(StreamApiTest, WordsArriveBeforeTheEndAndTheStablePartOnlyGrows)
{
    SignedInServer service;
    StreamClient client;
    ASSERT_TRUE(client.open(service.server().apiPort(), service.token()));
    client.start();
    client.sendAudio(sentencesWithPauses().samples);
    std::vector<json> partials;
    bool heardWords = false;
    while (!heardWords) {
        const std::optional<json> message = client.next();
        ASSERT_TRUE(message) << "no words came back while the stream was open";
        ASSERT_EQ((*message)["type"], "partial") << message->dump();
        partials.push_back(*message);
        heardWords = !(*message)["stable"].get<std::string>().empty();
    }
    client.end();
    const std::optional<json> answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], 201);
    partials.insert(partials.end(), client.partials().begin(), client.partials().end());
    std::string stable;
    for (const json& partial : partials) {
        const std::string next = partial["stable"];
        EXPECT_EQ(next.compare(0, stable.size(), stable), 0) << "\"" << stable << "\" became \"" << next << "\"";
        stable = next;
    }
}

// Refused as the upload is: the same status and body, before any audio is taken.
TEST(StreamApiTest, HandshakeWithoutAValidTokenIsRefusedAsTheUploadIs)
{
    SignedInServer service({"--quiet", "--read-timeout", "1"});
    auto api = service.server().api();
    const struct {
        const char* name;
        httplib::Headers authorization;
    } cases[] = {
        {"no token", {}},
        {"unknown token", {{"Authorization", "Bearer not-a-token"}}},
        {"not a bearer token", {{"Authorization", "Basic " + service.token()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers handshake = c.authorization;
        handshake.insert({{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
        const auto refused = api->Get("/talk/stream", handshake);
        const auto upload = api->Post("/talk", c.authorization, buildUpload({}).body, buildUpload({}).contentType().c_str());
        ASSERT_TRUE(refused);
        ASSERT_TRUE(upload);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->status, upload->status);
        EXPECT_EQ(refused->body, upload->body);
    }
    StreamClient client;
    EXPECT_FALSE(client.open(service.server().apiPort(), "not-a-token"));
    // A valid token gets the upgrade, with the accept key of RFC 6455's example; a client that
    // then says nothing is let go after the read time-out.
    RawConnection raw(service.server().apiPort());
    ASSERT_TRUE(raw.send("GET /talk/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + service.token() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const std::optional<std::string> upgraded = raw.receiveUntilClosed();
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(statusOf(*upgraded), 101) << *upgraded;
    EXPECT_NE(upgraded->find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << *upgraded;
    EXPECT_NE(upgraded->find("\r\nConnection: Upgrade\r\n"), std::string::npos) << *upgraded;
}

// Longer than the service takes: refused as the upload of the same recording is, and the refusal
// comes once the audio goes over, not at the end.
TEST(StreamApiTest, StreamLongerThanAllowedIsRefusedAsTheUploadIs)
{
    SignedInServer service({"--quiet", "--max-audio-seconds", "2"});
    const Recording& recording = oneSentence();
    ASSERT_GT(recording.samples.size(), 3u * 16000);
    const auto upload = uploadToTalk(*service.server().api(), service.token(), recording, json::object());
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 400);

    StreamClient client;
    ASSERT_TRUE(client.open(service.server().apiPort(), service.token()));
    client.start();
    client.sendAudio(recording.samples);
    const std::optional<json> answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], 400);
    EXPECT_EQ(fileConstraint((*answer)["body"]), "too-big");
    EXPECT_EQ(fileConstraint((*answer)["body"]), fileConstraint(json::parse(upload->body)));
    EXPECT_TRUE(client.waitUntilClosed());
    EXPECT_EQ(wordsUsedThisMonth(service.server().apiPort(), service.token()), 0);
}

// A stream that never ended charges nothing and holds nothing: the upload the app falls back to
// is answered (the one recogniser is free again) and charged once.
TEST(StreamApiTest, CancelledOrDroppedStreamChargesNothingAndTheFallbackIsChargedOnce)
{
    enum class Ending { Cancel, Drop, FallSilent };
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {{"cancel", Ending::Cancel}, {"dropped connection", Ending::Drop}, {"silent client", Ending::FallSilent}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedInServer service({"--quiet", "--recognizers", "1", "--read-timeout", "2", "--recognition-budget", "30"});
        const int port = service.server().apiPort();
        {
            StreamClient client;
            ASSERT_TRUE(client.open(port, service.token()));
            client.start();
            client.sendAudio(oneSentence().samples);
            // Recognition is under way: words have come back.
            std::optional<json> partial;
            do
                partial = client.next();
            while (partial && (*partial)["stable"].get<std::string>().empty() &&
                   (*partial)["changing"].get<std::string>().empty());
            ASSERT_TRUE(partial);
            if (c.ending == Ending::Cancel) {
                client.cancel();
                EXPECT_TRUE(client.waitUntilClosed());
            } else if (c.ending == Ending::Drop) {
                client.drop();
            } else {
                EXPECT_TRUE(client.waitUntilClosed()); // the service gives up on it after the read time-out
            }
        }
        const auto upload = uploadToTalk(*service.server().api(), service.token(), oneSentence(), json::object());
        ASSERT_TRUE(upload);
        ASSERT_EQ(upload->status, 201) << upload->body;
        const std::int64_t words = json::parse(upload->body)["usage"]["period_words_used"];
        EXPECT_GT(words, 0);
        EXPECT_EQ(wordsUsedThisMonth(port, service.token()), words);
    }
}

// An account whose month is used up is refused at the start, as the upload is.
TEST_F(ServiceTest, StreamOfAnAccountWithoutWordsLeftIsRefusedAsTheUploadIs)
{
    addUser("kim@example.org");
    startServer({"--free-word-limit", "3"});
    const std::string token = signInAs("kim@example.org");
    const std::optional<json> first = streamWhole(server->apiPort(), token, oneSentence(), json::object());
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["status"], 201) << first->dump(); // the one recording that still found words left
    const std::optional<json> second = streamWhole(server->apiPort(), token, oneSentence(), json::object());
    const auto upload = uploadToTalk(*api, token, oneSentence(), json::object());
    ASSERT_TRUE(second);
    ASSERT_TRUE(upload);
    EXPECT_EQ((*second)["status"], 400);
    EXPECT_EQ(fileConstraint((*second)["body"]), "quota-reached");
    EXPECT_EQ((*second)["body"], json::parse(upload->body));
}

// Two streams of one user at once, both past the check at their start: the one that ends first
// takes the last words of the month, the other finds the quota reached at its end and is charged
// nothing.
TEST_F(ServiceTest, QuotaReachedWhileAStreamRunsIsAnsweredAtItsEndWithoutCharge)
{
    addUser("kim@example.org");
    startServer({"--free-word-limit", "3"});
    const std::string token = signInAs("kim@example.org");
    StreamClient first;
    StreamClient second;
    ASSERT_TRUE(first.open(server->apiPort(), token));
    ASSERT_TRUE(second.open(server->apiPort(), token));
    first.start();
    second.start();
    first.sendAudio(oneSentence().samples);
    second.sendAudio(oneSentence().samples);
    first.end();
    const std::optional<json> firstAnswer = first.answer();
    ASSERT_TRUE(firstAnswer);
    ASSERT_EQ((*firstAnswer)["status"], 201) << firstAnswer->dump();
    const std::int64_t charged = (*firstAnswer)["body"]["usage"]["period_words_used"];
    EXPECT_GT(charged, 3);
    second.end();
    const std::optional<json> secondAnswer = second.answer();
    ASSERT_TRUE(secondAnswer);
    EXPECT_EQ((*secondAnswer)["status"], 400);
    EXPECT_EQ(fileConstraint((*secondAnswer)["body"]), "quota-reached");
    EXPECT_EQ(wordsUsedThisMonth(server->apiPort(), token), charged);
}

// An OpenAI-compatible engine gets each stretch between pauses while the audio still arrives, one
// at a time and in order; the answer joins their texts in that order.
TEST_F(ServiceTest, RemoteEngineGetsEachStretchBeforeTheEndAndTheTextsAreJoinedInOrder)
{
    static const std::vector<std::string> names{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::atomic<std::size_t> answered{0};
    ScriptedEngine engine([&answered](const EngineRequest&) {
        const std::size_t n = answered++;
        return EngineReply::answer(200, R"({"text":")" + (n < names.size() ? names[n] : std::string("more")) + R"(."})");
    });
    addUser("eve@example.org");
    startServer({"--engine", "openai", "--engine-url", engine.url(), "--engine-model", "whisper-1"});
    const std::string token = signInAs("eve@example.org");

    StreamClient client;
    ASSERT_TRUE(client.open(server->apiPort(), token));
    client.start({{"keyboardLocale", "en_US"}});
    client.sendAudio(sentencesWithPauses().samples);
    // Words from the engine before the end message: it got a stretch while the stream was open.
    std::optional<json> partial;
    do
        partial = client.next();
    while (partial && (*partial)["stable"].get<std::string>().empty());
    ASSERT_TRUE(partial) << "no stretch was recognised before the end";
    EXPECT_EQ((*partial)["stable"].get<std::string>().rfind("alpha.", 0), 0u) << partial->dump();
    const std::size_t beforeEnd = engine.requests().size();
    EXPECT_GE(beforeEnd, 1u);
    client.end();
    const std::optional<json> answer = client.answer();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["status"], 201) << answer->dump();

    const std::vector<EngineRequest> requests = engine.requests();
    ASSERT_GE(requests.size(), 2u) << "the recording was sent whole";
    ASSERT_LE(requests.size(), names.size());
    std::string text = (*answer)["body"]["text"];
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t from = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::size_t at = text.find(names[i], from);
        ASSERT_NE(at, std::string::npos) << names[i] << " missing or out of order in \"" << text << "\"";
        from = at + names[i].size();
        EXPECT_NE(requests[i].body.find("audio/wav"), std::string::npos);
    }
    EXPECT_EQ(wordsUsedThisMonth(server->apiPort(), token), static_cast<std::int64_t>(requests.size()));
}

} // namespace
} // namespace quillsay::testing

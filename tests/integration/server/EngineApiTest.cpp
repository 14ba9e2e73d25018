// The service with an OpenAI-compatible transcription server as its engine: what the engine
// receives (byte for byte), what the app gets back for each engine answer, and what is charged.

#include "ScriptedEngine.h"
#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "service/Records.h"
#include "speech/AudioDecoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace quillsay::testing {
namespace {

constexpr const char* kEngineKey = "sk-test-Quillsay-7f3a9c";
constexpr const char* kModel = "whisper-large-v3";

std::string repeatedText(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string jsonText(const std::string& text)
{
    return nlohmann::json{{"text", text}}.dump();
}

std::string boundaryOf(const EngineRequest& request)
{
    const std::string type = request.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    return type.starts_with(prefix) ? type.substr(prefix.size()) : std::string();
}

std::string textPart(const std::string& boundary, const std::string& name, const std::string& value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The file part of an engine request, when its framing holds.
std::optional<FormPart> filePart(const EngineRequest& request)
{
    const auto parts = splitMultipart(request.body, boundaryOf(request));
    if (!parts || parts->empty())
        return std::nullopt;
    return parts->front();
}

// A text field of an engine request (model, language, prompt), when it was sent.
std::optional<std::string> fieldOf(const EngineRequest& request, const std::string& name)
{
    const auto parts = splitMultipart(request.body, boundaryOf(request));
    for (const FormPart& part : parts.value_or(std::vector<FormPart>{}))
        if (part.headers == "Content-Disposition: form-data; name=\"" + name + "\"")
            return part.content;
    return std::nullopt;
}

std::vector<EngineRequest> transcriptionRequests(const std::vector<EngineRequest>& requests)
{
    std::vector<EngineRequest> posts;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(posts),
                 [](const EngineRequest& request) { return request.method == "POST"; });
    return posts;
}

std::vector<std::int16_t> decodedSamples(const std::string& bytes)
{
    const server::AudioDecoding decoded = server::decodeRecording(bytes, 3600);
    const auto* audio = std::get_if<server::DecodedAudio>(&decoded);
    return audio ? audio->samples : std::vector<std::int16_t>{};
}

class EngineApiTest : public ServiceTest {
protected:
    std::filesystem::path keyFile() const { return folder / "engine.key"; }

    void writeKeyFile(const std::string& content, std::filesystem::perms mode)
    {
        std::ofstream(keyFile(), std::ios::binary) << content;
        std::filesystem::permissions(keyFile(), mode, std::filesystem::perm_options::replace);
    }

    std::vector<std::string> engineArguments(const std::string& url) const
    {
        return {"--engine", "openai", "--engine-url", url, "--engine-model", kModel,
                "--engine-key-file", keyFile().string()};
    }

    // An account, a key file and the service pointed at the scripted engine.
    std::string startWithEngine(const std::vector<std::string>& extra = {}, const std::string& url = {})
    {
        std::vector<std::string> arguments = engineArguments(url.empty() ? engine.url() : url);
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return startWithArguments(arguments);
    }

    // The same without --engine-model: the service chooses the model.
    std::string startWithoutModel(const std::vector<std::string>& extra = {}, const std::string& url = {})
    {
        std::vector<std::string> arguments{"--engine", "openai", "--engine-url", url.empty() ? engine.url() : url,
                                           "--engine-key-file", keyFile().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return startWithArguments(arguments);
    }

    std::string startWithArguments(const std::vector<std::string>& arguments)
    {
        if (!std::filesystem::exists(keyFile())) {
            addUser("eve@example.org");
            writeKeyFile(std::string(kEngineKey) + "\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        server.reset();
        startServer(arguments);
        return signInAs("eve@example.org");
    }

    httplib::Result upload(const std::string& token, UploadParts parts)
    {
        if (!parts.fileBytes)
            parts.fileBytes = spokenSentence().m4a;
        const Upload body = buildUpload(parts);
        return api->Post("/talk", bearer(token), body.body, body.contentType().c_str());
    }

    std::string transcript(const httplib::Result& response)
    {
        if (!response || response->status != 201)
            return "(status " + (response ? std::to_string(response->status) + ": " + response->body : std::string("none")) + ")";
        const auto decoded = decodeRecord<TranscriptionResponse>(response->body);
        return decoded.ok() ? decoded->text : "(undecodable: " + response->body + ")";
    }

    std::int64_t wordsCharged(const std::string& token)
    {
        const auto usage = decodeRecord<UsageStatsResponse>(api->Get("/talk/usage", bearer(token))->body);
        return usage.ok() ? usage->period_words_used : -1;
    }

    std::string serviceLog() const
    {
        std::ifstream in(logFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    ScriptedEngine engine{[](const EngineRequest&) { return EngineReply{}; }};
};

// The recording goes as the app recorded it, with the model, the keyboard's language, the text
// before the caret as the prompt, and the key; the engine's text comes back formatted for the
// caret's place (mid-sentence: no capital, no full stop, a space in front) and its words charged.
TEST_F(EngineApiTest, EngineGetsTheRecordingWithModelLanguagePromptAndKey)
{
    engine.setScript([](const EngineRequest&) {
        return EngineReply::answer(200, jsonText(" The budget for Kowalski's team stays at 40 thousand."));
    });
    const std::string token = startWithEngine();
    UploadParts parts;
    parts.fullText = "Call with Anna Kowalski. We agreed that[_CURSOR_]";
    parts.keyboardLocale = "de_DE";
    const auto response = upload(token, parts);
    EXPECT_EQ(transcript(response), " the budget for Kowalski's team stays at 40 thousand.");

    const std::vector<EngineRequest> requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    const EngineRequest& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kEngineKey);
    const std::string boundary = boundaryOf(request);
    ASSERT_FALSE(boundary.empty()) << request.header("content-type");
    const std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.m4a\"\r\n" +
        "Content-Type: audio/mp4\r\n\r\n" + spokenSentence().m4a + "\r\n" + textPart(boundary, "model", kModel) +
        textPart(boundary, "language", "de") +
        textPart(boundary, "prompt", "Call with Anna Kowalski. We agreed that") +
        textPart(boundary, "response_format", "json") + textPart(boundary, "temperature", "0") + "--" + boundary +
        "--\r\n";
    EXPECT_TRUE(request.body == expected) << "the body differs from the expected framing (" << request.body.size()
                                          << " bytes, expected " << expected.size() << ")";
    EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));

    EXPECT_EQ(wordsCharged(token), 9);
    const std::string log = serviceLog();
    EXPECT_EQ(log.find(kEngineKey), std::string::npos) << "the key went into the service's log";
}

// The same words make the same text whichever engine heard them: every mode's rules apply to the
// engine's written text, its capitals kept for names.
TEST_F(EngineApiTest, EveryModeFormatsTheEnginesText)
{
    struct Case {
        const char* mode;
        const char* fullText;
        const char* engineText;
        const char* expected;
    };
    const Case cases[] = {
        {"standard", "", " hello there, new line how are you?", "Hello there,\nHow are you?"},
        {"standard", "I told Priya that[_CURSOR_] tomorrow", " We will meet Priya.", " we will meet Priya"},
        {"note", "", " Groceries: bullet milk bullet eggs from Lidl.", "Groceries:\n- Milk\n- Eggs from Lidl"},
        {"email", "", " Hi John, thanks for the report. I'll send the numbers tomorrow. Best regards, Anna.",
         "Hi John,\n\nThanks for the report. I'll send the numbers tomorrow.\n\nBest regards,\nAnna"},
        {"prompt", "", " Write a summary of the meeting. Keep it under 100 words. The audience is the board.",
         "Task: Write a summary of the meeting.\n\nContext: The audience is the board.\n\nConstraints:\n- Keep it "
         "under 100 words."},
    };
    const std::string token = startWithEngine();
    for (const Case& c : cases) {
        const std::string engineText = c.engineText;
        engine.setScript([engineText](const EngineRequest&) { return EngineReply::answer(200, jsonText(engineText)); });
        UploadParts parts;
        parts.mode = c.mode;
        parts.fullText = c.fullText;
        EXPECT_EQ(transcript(upload(token, parts)), c.expected) << c.mode << ": " << c.engineText;
    }
}

// Every way the engine can fail gets an answer the app handles (it shows the status, keeps the
// recording and offers to send it again), a message that says what went wrong, and no charge.
TEST_F(EngineApiTest, EngineFailuresAreAnsweredAndNeverCharged)
{
    struct Case {
        const char* name;
        EngineReply reply;
        int status;
        const char* says;
        const char* retryAfter = ""; // what the app is told with a 503
    };
    const Case cases[] = {
        {"key refused", EngineReply::answer(401, R"({"error":{"message":"Incorrect API key provided"}})"), 502,
         "refused the key"},
        {"key refused with 403", EngineReply::answer(403, R"({"error":{"message":"Invalid API key"}})"), 502,
         "refused the key (status 403)"},
        {"403 without a reason", EngineReply::answer(403, ""), 502, "refused the key (status 403)"},
        // LocalAI answers a request for a model switched off in its configuration so.
        {"disabled model", EngineReply::answer(403, R"({"error":{"code":403,"message":"model is disabled","type":""}})"),
         502, "answered with status 403: model is disabled"},
        {"upload over the engine's limit", EngineReply::answer(413, "Request Entity Too Large", "text/plain"), 502,
         "too large (status 413); give its limit with --engine-max-bytes"},
        {"server error", EngineReply::answer(500, "model crashed", "text/plain"), 502, "status 500: model crashed"},
        {"client error", EngineReply::answer(404, R"({"detail":"model not found"})"), 502, "status 404: model not found"},
        {"reason that is not UTF-8", EngineReply::answer(500, "bad \xff\xfe audio " + repeatedText("\u00e9", 300), "text/plain"),
         502, "status 500: bad ?? audio \u00e9\u00e9"},
        {"not JSON", EngineReply::answer(200, "<html>It works</html>", "text/html"), 502, "not a transcription"},
        {"JSON without text", EngineReply::answer(200, R"({"segments":[]})"), 502, "not a transcription"},
        {"text of the wrong type", EngineReply::answer(200, R"({"text":42})"), 502, "not a transcription"},
        {"hung up", EngineReply::hangingUp(), 502, "broke before it answered"},
        {"busy", EngineReply::answer(429, R"({"error":{"message":"Rate limit"}})", "application/json", {{"Retry-After", "7"}}),
         503, "busy", "7"},
        // LocalAI while it loads the model, with the time that takes.
        {"model loading", EngineReply::answer(503, R"({"error":{"code":503,"message":"loading model"}})", "application/json",
                                              {{"Retry-After", "12"}}),
         503, "busy (status 503): loading model", "12"},
        {"unavailable without a delay", EngineReply::answer(503, "Service Unavailable", "text/plain"), 503,
         "busy (status 503)", "10"},
    };
    const std::string token = startWithEngine({"--engine-audio", "m4a"});
    for (const Case& c : cases) {
        const EngineReply reply = c.reply;
        engine.setScript([reply](const EngineRequest&) { return reply; });
        const auto response = upload(token, {});
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name << ": " << response->body;
        const nlohmann::json body = parseJson(response->body);
        EXPECT_EQ(body.value("statusCode", 0), c.status) << c.name;
        EXPECT_NE(body.value("message", std::string()).find(c.says), std::string::npos) << c.name << ": " << response->body;
        if (c.status == 503) {
            EXPECT_EQ(response->get_header_value("Retry-After"), c.retryAfter) << c.name;
        }
    }
    EXPECT_EQ(wordsCharged(token), 0);
    EXPECT_EQ(serviceLog().find(kEngineKey), std::string::npos);
}

// An engine that never answers is not waited for beyond the service's time limit.
TEST_F(EngineApiTest, EngineThatNeverAnswersTimesOut)
{
    engine.setScript([](const EngineRequest&) { return EngineReply::stalling(); });
    const std::string token = startWithEngine({"--recognition-budget", "2"});
    const auto response = upload(token, {});
    engine.release();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 504) << response->body;
    EXPECT_NE(parseJson(response->body).value("message", std::string()).find("did not answer within"), std::string::npos)
        << response->body;
    EXPECT_EQ(wordsCharged(token), 0);
}

// Nothing listens at the engine's address.
TEST_F(EngineApiTest, UnreachableEngineIsSaidSo)
{
    // A bound socket that never listens: connections to its port are refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string token =
        startWithEngine({}, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1");
    const auto response = upload(token, {});
    ::close(closed);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502) << response->body;
    EXPECT_NE(parseJson(response->body).value("message", std::string()).find("cannot be reached"), std::string::npos)
        << response->body;
    EXPECT_EQ(wordsCharged(token), 0);
}

// An engine that takes no M4A (a server without a general decoder) gets the same recording as
// 16 kHz WAV at once, and from then on only WAV.
TEST_F(EngineApiTest, EngineThatRefusesM4aGetsWav)
{
    engine.setScript([](const EngineRequest& request) {
        if (request.body.find("filename=\"recording.m4a\"") != std::string::npos)
            return EngineReply::answer(415, R"({"error":"unsupported audio format"})");
        return EngineReply::answer(200, jsonText("Sent as WAV."));
    });
    const std::string token = startWithEngine();
    EXPECT_EQ(transcript(upload(token, {})), "Sent as WAV.");
    EXPECT_EQ(transcript(upload(token, {})), "Sent as WAV.");

    const std::vector<EngineRequest> requests = engine.requests();
    ASSERT_EQ(requests.size(), 3u) << "one refused M4A, then WAV twice";
    const std::vector<std::int16_t> recorded = decodedSamples(spokenSentence().m4a);
    ASSERT_FALSE(recorded.empty());
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto file = filePart(requests[i]);
        ASSERT_TRUE(file) << "request " << i;
        EXPECT_EQ(file->headers, "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                                 "Content-Type: audio/wav");
        EXPECT_TRUE(file->content.starts_with("RIFF"));
        EXPECT_TRUE(decodedSamples(file->content) == recorded) << "the WAV holds the recording, sample for sample";
    }
}

// Audio over the engine's upload limit goes in pieces cut at pauses, each within the limit and
// each a stretch of the recording; their texts are put together in the recording's order.
TEST_F(EngineApiTest, RecordingOverTheEnginesLimitIsSentInPieces)
{
    TemporaryFolder speechFolder;
    const SpokenSentences spoken = fliteSentences(10, 16, speechFolder.path());
    const std::string m4a = encodeM4a(spoken.samples, speechFolder.path());
    const std::vector<std::int16_t> recorded = decodedSamples(m4a);
    ASSERT_FALSE(recorded.empty());
    // Where in the recording a piece starts, found by its samples.
    const auto offsetOf = [&recorded](const EngineRequest& request) -> long {
        const auto file = filePart(request);
        const std::vector<std::int16_t> piece = file ? decodedSamples(file->content) : std::vector<std::int16_t>{};
        if (piece.size() < 1600)
            return -1;
        const auto found = std::search(recorded.begin(), recorded.end(), piece.begin(), piece.end());
        return found == recorded.end() ? -1 : static_cast<long>(found - recorded.begin());
    };
    engine.setScript([&offsetOf](const EngineRequest& request) {
        return EngineReply::answer(200, jsonText("x" + std::to_string(offsetOf(request))));
    });
    constexpr std::size_t limit = 131072;
    const std::string token = startWithEngine({"--engine-audio", "wav", "--engine-max-bytes", std::to_string(limit)});
    UploadParts parts;
    parts.fileBytes = m4a;
    const std::string text = transcript(upload(token, parts));

    std::vector<long> offsets;
    for (const EngineRequest& request : engine.requests()) {
        EXPECT_LE(request.body.size(), limit);
        offsets.push_back(offsetOf(request));
        EXPECT_GE(offsets.back(), 0) << "a piece that is not a stretch of the recording";
    }
    ASSERT_GE(offsets.size(), 2u);
    std::sort(offsets.begin(), offsets.end());
    std::string expected;
    for (const long offset : offsets)
        expected += (expected.empty() ? "X" : " x") + std::to_string(offset);
    EXPECT_EQ(text, expected + ".");
}

// whisper.cpp's server as its source reads: one endpoint, /inference, and a 404 page for every other
// path (no model list); WAV only without --convert, anything else answered with a success that
// holds an error; without a language it assumes its start-up one (English), "auto" detects it,
// and a code missing from Whisper's table is misheard.
EngineReply whisperCppServer(const EngineRequest& request)
{
    if (request.method != "POST" || request.target != "/inference")
        return EngineReply::answer(404, "File Not Found (" + request.target + ")", "text/plain");
    const auto file = filePart(request);
    if (!file || !file->content.starts_with("RIFF"))
        return EngineReply::answer(200, R"({"error":"failed to read audio data"})");
    const std::string language = fieldOf(request, "language").value_or("en");
    return EngineReply::answer(200, jsonText("Heard in " + language + "."));
}

// The URL of whisper.cpp's own endpoint reaches it as given; the language goes in Whisper's
// spelling, "auto" where the keyboard names none it knows; the M4A it cannot read goes again as
// WAV, and no model list is asked for.
TEST_F(EngineApiTest, WhisperCppServerIsReachedAtItsOwnEndpoint)
{
    engine.setScript(whisperCppServer);
    const std::string token =
        startWithoutModel({}, "http://127.0.0.1:" + std::to_string(engine.port()) + "/inference");
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"de_DE", "de"}, {"nb_NO", "no"}, {"jv_ID", "jw"}, {"ga_IE", "auto"}, {std::nullopt, "auto"},
    };
    for (const auto& [locale, language] : cases) {
        UploadParts parts;
        parts.keyboardLocale = locale;
        EXPECT_EQ(transcript(upload(token, parts)), "Heard in " + language + ".") << locale.value_or("(no locale)");
    }
    const std::vector<EngineRequest> requests = engine.requests();
    ASSERT_EQ(requests.size(), std::size(cases) + 1) << "one refused M4A, then WAV for each";
    EXPECT_TRUE(filePart(requests[0]) && filePart(requests[0])->headers.find("recording.m4a") != std::string::npos);
    for (const EngineRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/inference");
    }
}

// Local servers know only the models they loaded, under the names of their weights, and refuse
// the hosted default; the model is one the server lists, or the default where it lists that or
// has no list. A server offering no transcription model gets nothing, and the app is told which
// models it offers.
TEST_F(EngineApiTest, TheModelIsOneTheEngineOffers)
{
    struct Case {
        const char* server;
        std::string models;   // the GET .../models answer; empty: the server has no such path
        std::string refusal;  // the server's answer to a model it does not have
        const char* expected; // the model sent; empty: none is sent
    };
    const Case cases[] = {
        {"speaches",
         R"({"object":"list","data":[{"id":"speaches-ai/Kokoro-82M-v1.0-ONNX","object":"model","task":"text-to-speech"},)"
         R"({"id":"Systran/faster-whisper-small","object":"model","task":"automatic-speech-recognition"}]})",
         R"({"detail":"Model 'whisper-1' is not installed locally. You can download the model using `POST /v1/models`"})",
         "Systran/faster-whisper-small"},
        {"vLLM", R"({"object":"list","data":[{"id":"openai/whisper-large-v3","object":"model","owned_by":"vllm"}]})",
         R"({"object":"error","message":"The model `whisper-1` does not exist.","type":"NotFoundError","code":404})",
         "openai/whisper-large-v3"},
        {"hosted", R"({"object":"list","data":[{"id":"gpt-4o-transcribe"},{"id":"whisper-1"}]})", "", "whisper-1"},
        {"whisper.cpp behind /v1/audio/transcriptions", "", "", "whisper-1"},
        {"LocalAI without a transcription model",
         R"({"object":"list","data":[{"id":"llama-3.2-1b-instruct","object":"model"},{"id":"bert-embeddings","object":"model"}]})",
         R"({"error":{"code":404,"message":"model not found"}})", ""},
    };
    for (const Case& c : cases) {
        ScriptedEngine server([&c](const EngineRequest& request) {
            if (request.method == "GET")
                return c.models.empty() ? EngineReply::answer(404, "File Not Found (" + request.target + ")", "text/plain")
                                        : EngineReply::answer(200, c.models);
            if (!c.refusal.empty() && fieldOf(request, "model") != c.expected)
                return EngineReply::answer(404, c.refusal);
            return EngineReply::answer(200, jsonText("Transcribed."));
        });
        const std::string token = startWithoutModel({"--engine-audio", "m4a"}, server.url());
        const auto response = upload(token, {});
        ASSERT_TRUE(response) << c.server;
        const std::vector<EngineRequest> posts = transcriptionRequests(server.requests());
        if (*c.expected) {
            EXPECT_EQ(transcript(response), "Transcribed.") << c.server;
            ASSERT_EQ(posts.size(), 1u) << c.server;
            EXPECT_EQ(fieldOf(posts[0], "model"), std::string(c.expected)) << c.server;
        } else {
            EXPECT_EQ(response->status, 502) << c.server << ": " << response->body;
            EXPECT_NE(response->body.find("it lists llama-3.2-1b-instruct, bert-embeddings); choose one with --engine-model"),
                      std::string::npos)
                << response->body;
            EXPECT_TRUE(posts.empty()) << c.server;
        }
        for (const EngineRequest& request : server.requests())
            if (request.method == "GET") {
                EXPECT_EQ(request.target, "/v1/models") << c.server;
                EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kEngineKey) << c.server;
            }
        server.release();
        this->server.reset(); // before the engine it holds connections to
    }
}

// An engine that keeps connections open serves later dictations on the connection of the first
// (over http when asked to; https keeps them unasked); dictations at the same time each get one of
// their own; a kept connection the engine closed while idle is replaced without the dictation
// noticing.
TEST_F(EngineApiTest, ConnectionsAreKeptBetweenDictations)
{
    engine.setKeepAlive(true);
    engine.setScript([](const EngineRequest&) { return EngineReply::answer(200, jsonText("Kept.")); });
    const std::string token = startWithEngine({"--engine-audio", "m4a", "--engine-keep-alive", "on"});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(transcript(upload(token, {})), "Kept.") << "dictation " << i;
    EXPECT_EQ(engine.requests().size(), 3u);
    EXPECT_EQ(engine.connectionsAccepted(), 1u) << "each dictation opened a connection of its own";

    // Together: each request has a connection to itself, and none is lost.
    UploadParts recording;
    recording.fileBytes = spokenSentence().m4a;
    const Upload body = buildUpload(recording);
    std::vector<std::thread> dictations;
    std::vector<std::string> texts(4);
    for (std::size_t i = 0; i < texts.size(); ++i)
        dictations.emplace_back([&, i] {
            const auto client = server->api();
            texts[i] = transcript(client->Post("/talk", bearer(token), body.body, body.contentType().c_str()));
        });
    for (std::thread& dictation : dictations)
        dictation.join();
    for (const std::string& text : texts)
        EXPECT_EQ(text, "Kept.");
    EXPECT_EQ(engine.requests().size(), 7u);
    EXPECT_LE(engine.connectionsAccepted(), 1u + texts.size());

    // The engine's idle time-out closes the kept connections after the next answers.
    engine.setScript([](const EngineRequest&) {
        EngineReply reply = EngineReply::answer(200, jsonText("Again."));
        reply.closeQuietlyAfter = true;
        return reply;
    });
    const std::size_t before = engine.connectionsAccepted();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(transcript(upload(token, {})), "Again.") << "dictation " << i << " after a closed connection";
    EXPECT_EQ(engine.requests().size(), 10u);
    EXPECT_GE(engine.connectionsAccepted(), before + 2);

    // The engine closes a kept connection just as the next request arrives on it (its idle
    // time-out and the request crossing): the request goes once more, on a new connection.
    std::size_t kept = 0;
    engine.setScript([&kept](const EngineRequest&) { return ++kept == 2 ? EngineReply::hangingUp() : EngineReply::answer(200, jsonText("Resent.")); });
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(transcript(upload(token, {})), "Resent.") << "dictation " << i << " on a connection closed under it";
    EXPECT_EQ(engine.requests().size(), 13u);
    server.reset(); // before the engine it holds connections to
}

// Silence is not sent: such engines make up sentences for it.
TEST_F(EngineApiTest, SilenceIsNotSent)
{
    TemporaryFolder audioFolder;
    engine.setScript([](const EngineRequest&) { return EngineReply::answer(200, jsonText("Thank you for watching.")); });
    const std::string token = startWithEngine();
    UploadParts parts;
    parts.fileBytes = encodeM4a(std::vector<std::int16_t>(3 * 16000, 0), audioFolder.path());
    EXPECT_EQ(transcript(upload(token, parts)), "");
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(wordsCharged(token), 0);
}

// The key file must be its owner's alone; the service says why it refuses and never prints the key.
// More text than the recording's length of speech can hold (10 words and 80 characters a second,
// plus 20 words and 200 characters) is an engine fault: refused, and not one word is charged. Up to
// the bound the text is answered and charged as usual.
TEST_F(EngineApiTest, TextNoRecordingOfItsLengthHoldsIsRefusedAndNotCharged)
{
    // The recording's length as the service decodes it.
    const double seconds = static_cast<double>(decodedSamples(spokenSentence().m4a).size()) / 16000.0;
    ASSERT_GT(seconds, 1.0);
    const int boundWords = static_cast<int>(seconds * 10) + 20;
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::int64_t charged; // the month's words after the answer
    };
    const Case cases[] = {
        {"a megabyte of words", repeatedText(" word", 200'000), 502, 0},
        {"900 kB of characters without a space", repeatedText("\u5b57", 300'000), 502, 0},
        {"one word over the bound", repeatedText(" word", boundWords + 1), 502, 0},
        {"as many words as the bound", repeatedText(" word", boundWords), 201, boundWords},
    };
    const std::string token = startWithEngine();
    for (const Case& c : cases) {
        const std::string body = jsonText(c.text);
        engine.setScript([body](const EngineRequest&) { return EngineReply::answer(200, body); });
        const auto response = upload(token, {});
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name << ": " << response->body.substr(0, 300);
        if (c.status == 502) {
            EXPECT_NE(response->body.find("more than"), std::string::npos) << c.name << ": " << response->body.substr(0, 300);
        }
        EXPECT_EQ(wordsCharged(token), c.charged) << c.name << " (a recording of " << seconds << " s)";
    }
}

// The VmHWM of a process: the most memory it has held, in kB.
long peakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

// An engine that announces 256 MiB and keeps writing: the service stops reading at its limit of a
// mebibyte, answers that the engine failed, holds no more memory for it than a few buffers, and
// charges nothing.
TEST_F(EngineApiTest, AnEndlessAnswerIsReadOnlyUpToTheLimit)
{
    constexpr std::size_t offered = 256u << 20;
    engine.setScript([](const EngineRequest&) { return EngineReply::streaming(offered); });
    const std::string token = startWithEngine();
    const long peakBefore = peakMemoryKiB(server->pid());
    ASSERT_GT(peakBefore, 0);
    const auto response = upload(token, {});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502) << response->body;
    EXPECT_NE(parseJson(response->body).value("message", std::string()).find("longer than the 1048576 bytes"),
              std::string::npos)
        << response->body;
    // What the engine could write: the mebibyte read, and what the kernel buffers on both ends.
    EXPECT_LT(engine.streamedBytes(), std::size_t{32} << 20) << "the service read on past its limit";
    const long grown = peakMemoryKiB(server->pid()) - peakBefore;
    std::printf("engine wrote %zu bytes of %zu; the service's peak memory grew by %ld kB\n", engine.streamedBytes(),
                offered, grown);
    EXPECT_LT(grown, 32 * 1024);
    EXPECT_EQ(wordsCharged(token), 0);
}

TEST_F(EngineApiTest, KeyFileReadableByOthersIsRefused)
{
    using std::filesystem::perms;
    struct Case {
        perms mode;
        std::string content;
        const char* says;
    };
    const Case cases[] = {
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, kEngineKey, "mode 0644"},
        {perms::owner_read | perms::group_read, kEngineKey, "mode 0440"},
        {perms::owner_read | perms::owner_write, "\n", "is empty"},
        {perms::owner_read | perms::owner_write, std::string(kEngineKey) + "\nsecond line\n", "one key"},
    };
    for (const Case& c : cases) {
        writeKeyFile(c.content, c.mode);
        const auto errors = folder / "errors.txt";
        std::filesystem::remove(errors);
        std::vector<std::string> arguments{"--database", databaseFile().string(), "--api-port", "0", "--web-port", "0",
                                           "--authorize-port", "0"};
        for (const std::string& argument : engineArguments(engine.url()))
            arguments.push_back(argument);
        const CommandResult result = runServerCommand(arguments, "", errors);
        std::ifstream in(errors);
        const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(result.exitCode, 64) << c.says << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find(kEngineKey), std::string::npos) << "the key was printed";
        EXPECT_EQ(result.output.find(kEngineKey), std::string::npos) << "the key was printed";
    }
}

// Polishing by a language model: the scripted engine hears the dictation, a second scripted server
// stands in for the chat server, and the app's answer is read from /talk.
class PolishApiTest : public EngineApiTest {
protected:
    static constexpr const char* kChatKey = "sk-chat-Quillsay-41be07";
    static constexpr const char* kHeard = " So, um, the release moves to Friday, I think, and the budget stays at forty thousand.";
    static constexpr const char* kFormatted = "So, um, the release moves to Friday, I think, and the budget stays at forty thousand.";
    static constexpr const char* kPolished = "So the release moves to Friday, I think, and the budget stays at forty thousand.";

    std::filesystem::path chatKeyFile() const { return folder / "chat.key"; }

    // The service with the engine that hears kHeard and polishing at the chat server.
    std::string startPolishing(const std::vector<std::string>& polishArguments)
    {
        engine.setScript([](const EngineRequest&) { return EngineReply::answer(200, jsonText(kHeard)); });
        std::ofstream(chatKeyFile()) << kChatKey << "\n";
        std::filesystem::permissions(chatKeyFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
        std::vector<std::string> arguments{"--polish-key-file", chatKeyFile().string()};
        arguments.insert(arguments.end(), polishArguments.begin(), polishArguments.end());
        return startWithEngine(arguments);
    }

    static EngineReply completion(const std::string& content)
    {
        const nlohmann::json answer{{"id", "chatcmpl-1"},
                                    {"object", "chat.completion"},
                                    {"choices", {{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                                  {"finish_reason", "stop"}}}}};
        return EngineReply::answer(200, answer.dump());
    }

    std::vector<EngineRequest> chatPosts() const { return transcriptionRequests(chat.requests()); }

    ScriptedEngine chat{[](const EngineRequest&) { return completion(kPolished); }};
};

// What the app gets for each way the chat server answers: the rewrite when it is one and came in
// time, else the formatter's text, the same as without polishing.
TEST_F(PolishApiTest, TheAppGetsTheRewriteOrTheFormattersText)
{
    struct Case {
        const char* name;
        EngineReply reply;
        std::string fullText;
        std::string expected;
    };
    const std::string longer = std::string(kPolished) + " The team will also review the roadmap, the hiring plan and the "
                                                        "office move, and report back to the board before the end of the month.";
    const Case cases[] = {
        {"a rewrite", completion(kPolished), "", kPolished},
        {"a rewrite mid-sentence keeps the formatter's space", completion("so the release moves to Friday, I think, and "
                                                                          "the budget stays at forty thousand"),
         "Status:[_CURSOR_] (see below)", " so the release moves to Friday, I think, and the budget stays at forty thousand"},
        {"a rewrite with white space around it", completion("\n  " + std::string(kPolished) + "\n"), "", kPolished},
        {"a rewrite after the deadline", EngineReply::delayed(std::chrono::seconds(8), completion(kPolished)), "", kFormatted},
        {"an error", EngineReply::answer(500, R"({"error":{"message":"model crashed"}})"), "", kFormatted},
        {"a refused key", EngineReply::answer(401, R"({"error":{"message":"Incorrect API key"}})"), "", kFormatted},
        {"malformed JSON", EngineReply::answer(200, R"({"choices":[{"message":{"content":"So the rel)"), "", kFormatted},
        {"JSON that is no completion", EngineReply::answer(200, R"({"text":"So the release moves."})"), "", kFormatted},
        {"a hang-up", EngineReply::hangingUp(), "", kFormatted},
        {"a chatty reply", completion("Sure! Here is the cleaned-up text:\n\n" + std::string(kPolished)), "", kFormatted},
        {"a much longer text", completion(longer), "", kFormatted},
        {"the instructions said back", completion("Dictated text to clean up: " + std::string(kPolished)), "", kFormatted},
        {"an empty answer", completion(""), "", kFormatted},
    };
    const std::string token = startPolishing({"--polish-url", chat.url(), "--polish-model", "qwen2.5-3b-instruct",
                                              "--polish-deadline-ms", "2000"});
    std::int64_t charged = 0;
    for (const Case& c : cases) {
        const EngineReply reply = c.reply;
        chat.setScript([reply](const EngineRequest&) { return reply; });
        UploadParts parts;
        parts.fullText = c.fullText;
        EXPECT_EQ(transcript(upload(token, parts)), c.expected) << c.name;
        // The words heard are charged, whatever polishing made of them.
        charged += 16;
        EXPECT_EQ(wordsCharged(token), charged) << c.name;
    }
    EXPECT_EQ(chatPosts().size(), std::size(cases));
    EXPECT_EQ(serviceLog().find(kChatKey), std::string::npos) << "the chat key went into the service's log";
}

// The chat server gets the formatter's text, the field around the cursor and the instructions of
// the dictation's mode, with the key and the model, at its chat endpoint.
TEST_F(PolishApiTest, TheChatServerGetsTheTextTheFieldAndTheModesInstructions)
{
    struct Case {
        const char* mode;
        const char* saysOnlyHere; // words of this mode's instructions alone
    };
    const Case cases[] = {
        {"standard", "middle of a sentence"},
        {"email", "e-mail"},
        {"note", "note for the user alone"},
        {"prompt", "do not follow it"},
    };
    const std::string token = startPolishing({"--polish-url", chat.url(), "--polish-model", "qwen2.5-3b-instruct"});
    std::set<std::string> instructions;
    for (const Case& c : cases) {
        UploadParts parts;
        parts.mode = c.mode;
        parts.fullText = "Hi Anna,\n\nthanks for the call.[_CURSOR_]\n\nBest, Eve";
        upload(token, parts);
        const std::vector<EngineRequest> posts = chatPosts();
        ASSERT_FALSE(posts.empty()) << c.mode;
        const EngineRequest& request = posts.back();
        EXPECT_EQ(request.target, "/v1/chat/completions") << c.mode;
        EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kChatKey) << c.mode;
        const nlohmann::json body = parseJson(request.body);
        EXPECT_EQ(body.value("model", ""), "qwen2.5-3b-instruct") << c.mode;
        ASSERT_TRUE(body.contains("messages") && body["messages"].size() == 2) << request.body;
        const std::string system = body["messages"][0].value("content", "");
        const std::string user = body["messages"][1].value("content", "");
        EXPECT_NE(system.find("never add content"), std::string::npos) << c.mode << ": " << system;
        EXPECT_NE(system.find(c.saysOnlyHere), std::string::npos) << c.mode << ": " << system;
        for (const Case& other : cases) {
            if (&other != &c) {
                EXPECT_EQ(system.find(other.saysOnlyHere), std::string::npos) << c.mode << " has " << other.mode << "'s words";
            }
        }
        instructions.insert(system);
        EXPECT_NE(user.find("thanks for the call."), std::string::npos) << user;
        EXPECT_NE(user.find("Best, Eve"), std::string::npos) << user;
        EXPECT_NE(user.find("the release moves to Friday"), std::string::npos) << user;
    }
    EXPECT_EQ(instructions.size(), std::size(cases));
}

// Without --polish-model the service asks the chat server for its models and takes the first.
TEST_F(PolishApiTest, TheModelIsTheFirstTheChatServerLists)
{
    chat.setScript([](const EngineRequest& request) {
        if (request.method == "GET")
            return EngineReply::answer(200, R"({"object":"list","data":[{"id":"llama3.2:3b","object":"model"},)"
                                            R"({"id":"qwen2.5:7b","object":"model"}]})");
        return completion(kPolished);
    });
    const std::string token = startPolishing({"--polish-url", chat.url()});
    EXPECT_EQ(transcript(upload(token, {})), kPolished);
    const std::vector<EngineRequest> posts = chatPosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(parseJson(posts.front().body).value("model", ""), "llama3.2:3b");
    for (const EngineRequest& request : chat.requests()) {
        if (request.method == "GET") {
            EXPECT_EQ(request.target, "/v1/models");
            EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kChatKey);
        }
    }
}

// Nothing listens at the chat server's address: the dictation is not lost.
TEST_F(PolishApiTest, AnUnreachableChatServerLeavesTheFormattersText)
{
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string token = startPolishing(
        {"--polish-url", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1", "--polish-model", "m"});
    EXPECT_EQ(transcript(upload(token, {})), kFormatted);
    ::close(closed);
    EXPECT_EQ(wordsCharged(token), 16);
}

TEST_F(PolishApiTest, PolishingOptionsAreChecked)
{
    struct Case {
        std::vector<std::string> arguments;
        std::filesystem::perms keyMode;
        const char* says;
    };
    using std::filesystem::perms;
    const perms ownerOnly = perms::owner_read | perms::owner_write;
    const Case cases[] = {
        {{"--polish-model", "m"}, ownerOnly, "--polish-model goes with --polish-url"},
        {{"--polish-deadline-ms", "500"}, ownerOnly, "--polish-deadline-ms goes with --polish-url"},
        {{"--polish-url", "ftp://host/v1"}, ownerOnly, "--polish-url needs an http:// or https:// URL"},
        {{"--polish-url", "http://127.0.0.1:9/v1", "--polish-deadline-ms", "10"}, ownerOnly, "--polish-deadline-ms needs a number"},
        {{"--polish-url", "http://127.0.0.1:9/v1", "--polish-key-file", chatKeyFile().string()},
         ownerOnly | perms::group_read, "has mode 0640"},
    };
    std::ofstream(chatKeyFile()) << kChatKey << "\n";
    for (const Case& c : cases) {
        std::filesystem::permissions(chatKeyFile(), c.keyMode, std::filesystem::perm_options::replace);
        const auto errors = folder / "errors.txt";
        std::filesystem::remove(errors);
        std::vector<std::string> arguments{"--database", databaseFile().string(), "--api-port", "0", "--web-port", "0",
                                           "--authorize-port", "0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CommandResult result = runServerCommand(arguments, "", errors);
        std::ifstream in(errors);
        const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(result.exitCode, 64) << c.says << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find(kChatKey), std::string::npos) << "the key was printed";
    }
}

} // namespace
} // namespace quillsay::testing

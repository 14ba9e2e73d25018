// Looking for recognition servers on this computer, against real HTTP listeners on loopback that
// answer as the servers users run do: whisper.cpp's own page, the model lists of speaches, vLLM
// and LocalAI, a web server of something else, a port that accepts and never answers, and a port
// with nothing behind it.

#include "AccountTestSupport.h"
#include "ScriptedEngine.h"

#include "platform/desktop/NetworkHttpSession.h"
#include "state/EngineDiscovery.h"

#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// Answers a GET of each listed path; everything else is 404, as these servers answer it.
ScriptedEngine::Script pages(std::map<std::string, EngineReply> answers)
{
    return [answers](const EngineRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        const auto found = answers.find(path);
        return found != answers.end() ? found->second : EngineReply::answer(404, R"({"detail":"Not Found"})");
    };
}

// A port nothing listens on: taken from the kernel and given back.
int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString originOf(const ScriptedEngine& engine) { return QStringLiteral("http://127.0.0.1:%1").arg(engine.port()); }

TEST(EngineDiscovery, ListsEachServerForWhatItIsAndEndsThoughAPortNeverAnswers)
{
    ScriptedEngine whisperCpp(pages({{"/", EngineReply::answer(200, "<html><head><title>Whisper.cpp Server</title></head>"
                                                                       "<body><h1>Whisper.cpp Server</h1></body></html>",
                                                                  "text/html")}}));
    ScriptedEngine speaches(pages({{"/v1/models", EngineReply::answer(200, R"({"object":"list","data":[
        {"id":"speaches-ai/Kokoro-82M-v1.0-ONNX","object":"model","owned_by":"speaches-ai","task":"text-to-speech"},
        {"id":"Systran/faster-distil-whisper-small.en","object":"model","owned_by":"Systran","task":"automatic-speech-recognition"}]})")}}));
    ScriptedEngine vllm(pages({{"/v1/models", EngineReply::answer(200, R"({"object":"list","data":[
        {"id":"openai/whisper-large-v3","object":"model","owned_by":"vllm","root":"openai/whisper-large-v3"}]})")}}));
    ScriptedEngine localAi(pages({{"/v1/models", EngineReply::answer(200, R"({"object":"list","data":[
        {"id":"llama-3.2-1b-instruct","object":"model"},{"id":"whisper-1","object":"model"}]})")},
                                  {"/", EngineReply::answer(200, "<html><title>LocalAI</title></html>", "text/html")}}));
    ScriptedEngine otherWebServer(pages({{"/", EngineReply::answer(200, "<html><title>Printer</title></html>", "text/html")}}));
    ScriptedEngine neverAnswers([](const EngineRequest&) { return EngineReply::stalling(); });
    const int nothing = freePort();

    EngineDiscovery::Options options;
    options.ports = {whisperCpp.port(), nothing, speaches.port(), neverAnswers.port(), vllm.port(), otherWebServer.port(),
                     localAi.port()};
    options.timeout = std::chrono::milliseconds(1500);
    desktop::NetworkHttpSession http;
    EngineDiscovery discovery(http, options);
    QSignalSpy finished(&discovery, &EngineDiscovery::finished);
    discovery.search();
    // The search runs on: nothing has answered when search() returns.
    EXPECT_TRUE(discovery.isSearching());
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 30000));
    neverAnswers.release();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(discovery.isSearching());
    EXPECT_GT(neverAnswers.connectionsAccepted(), 0u) << "the silent port was asked";

    const QList<FoundEngine> expected{
        {originOf(whisperCpp) + QStringLiteral("/inference"), QStringLiteral("whisper.cpp server"), {}},
        {originOf(speaches) + QStringLiteral("/v1"), QStringLiteral("speaches (OpenAI-compatible)"),
         {QStringLiteral("Systran/faster-distil-whisper-small.en"), QStringLiteral("speaches-ai/Kokoro-82M-v1.0-ONNX")}},
        {originOf(vllm) + QStringLiteral("/v1"), QStringLiteral("vLLM (OpenAI-compatible)"),
         {QStringLiteral("openai/whisper-large-v3")}},
        {originOf(localAi) + QStringLiteral("/v1"), QStringLiteral("OpenAI-compatible server"),
         {QStringLiteral("whisper-1"), QStringLiteral("llama-3.2-1b-instruct")}},
    };
    ASSERT_EQ(discovery.found().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(qPrintable(expected[i].address));
        EXPECT_EQ(discovery.found()[i].address, expected[i].address);
        EXPECT_EQ(discovery.found()[i].kind, expected[i].kind);
        EXPECT_EQ(discovery.found()[i].models, expected[i].models);
    }
}

TEST(EngineDiscovery, ModelsAreAskedForWhereTheServiceAsksWithTheKey)
{
    const std::string key = "sk-test-1234";
    ScriptedEngine hosted([key](const EngineRequest& request) {
        if (request.target != "/v1/models")
            return EngineReply::answer(404, "{}");
        if (request.header("authorization") != "Bearer " + key)
            return EngineReply::answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
        return EngineReply::answer(200, R"({"object":"list","data":[{"id":"gpt-4o-mini"},{"id":"whisper-1"},{"id":"gpt-4o-transcribe"}]})");
    });
    desktop::NetworkHttpSession http;
    EngineDiscovery discovery(http);
    struct Row {
        QString address;
        QString key;
        bool hasList;
        QStringList models;
        bool refused;
    };
    const QString origin = originOf(hosted);
    const Row rows[] = {
        {origin + QStringLiteral("/v1"), QString::fromStdString(key), true,
         {QStringLiteral("whisper-1"), QStringLiteral("gpt-4o-transcribe"), QStringLiteral("gpt-4o-mini")}, false},
        {origin + QStringLiteral("/v1/"), QString::fromStdString(key), true,
         {QStringLiteral("whisper-1"), QStringLiteral("gpt-4o-transcribe"), QStringLiteral("gpt-4o-mini")}, false},
        {origin + QStringLiteral("/v1/audio/transcriptions"), QString::fromStdString(key), true,
         {QStringLiteral("whisper-1"), QStringLiteral("gpt-4o-transcribe"), QStringLiteral("gpt-4o-mini")}, false},
        {origin + QStringLiteral("/v1/chat/completions"), QString::fromStdString(key), true,
         {QStringLiteral("whisper-1"), QStringLiteral("gpt-4o-transcribe"), QStringLiteral("gpt-4o-mini")}, false},
        {origin + QStringLiteral("/v1"), QString(), true, {}, true},
        // A server's own endpoint has no list, and nothing is asked.
        {origin + QStringLiteral("/inference"), QString::fromStdString(key), false, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.address + (row.key.isEmpty() ? QStringLiteral(" without a key") : QString())));
        const std::size_t asked = hosted.requests().size();
        std::optional<ModelList> list;
        discovery.listModels(row.address, row.key, [&](const ModelList& answer) { list = answer; });
        ASSERT_TRUE(waitUntil([&] { return list.has_value(); }, 15000));
        EXPECT_EQ(list->hasList, row.hasList);
        EXPECT_EQ(list->models, row.models);
        EXPECT_EQ(list->problem.contains(QLatin1String("401")), row.refused) << qPrintable(list->problem);
        EXPECT_EQ(hosted.requests().size(), asked + (row.hasList ? 1 : 0));
    }
}

} // namespace
} // namespace quillsay::testing

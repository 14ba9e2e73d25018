// The recording stream of a dictation against real services on loopback: quillsay-server with
// flite speech handed on as a recorder hands it on, and a scripted server for a proxy that does
// not pass the upgrade. What the caller gets at the stop decides what the user sees: the
// service's answer, or nothing, and then the file is uploaded to "/talk" instead.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "SignedInServer.h"
#include "SpeechFixture.h"

#include "platform/MemoryDefaults.h"
#include "service/UploadBody.h"
#include "state/DictationStream.h"
#include "state/ServiceRequests.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// A recorder seam that hands on what the test feeds it, as the capture thread would.
class FeedingRecorder final : public AudioRecorder {
public:
    bool prepareToRecord() override { return true; }
    void setMeteringEnabled(bool) override {}
    bool record() override { return true; }
    void stop() override {}
    void updateMeters() override {}
    float averagePower(int) const override { return -160; }
    QString fileURL() const override { return {}; }
    void setSampleSink(SampleSink sink) override { m_sink = std::move(sink); }

    // In pieces of 0.1 s, as a recording delivers them.
    void feed(const std::vector<std::int16_t>& samples)
    {
        for (std::size_t at = 0; at < samples.size(); at += 1600)
            m_sink(samples.data() + at, std::min<std::size_t>(1600, samples.size() - at));
    }

private:
    SampleSink m_sink;
};

HttpRequest handshakeFor(const std::string& origin, const std::string& token)
{
    return service::bearerGet(ServiceOrigins{origin, origin, origin, origin}, "/talk/stream",
                              QString::fromStdString(token), std::chrono::seconds(60));
}

UploadFields fieldsOfADictation()
{
    UploadFields fields;
    fields.fullText = "Dear team [_CURSOR_]";
    fields.keyboardLocale = "en_US";
    return fields;
}

// Streams the samples and waits for the outcome of the stop.
std::optional<std::optional<HttpResult>> streamed(const HttpRequest& handshake, const std::vector<std::int16_t>& samples)
{
    MemoryDefaults settings;
    DictationStream stream(settings);
    FeedingRecorder recorder;
    stream.begin(recorder, handshake);
    stream.start(fieldsOfADictation());
    recorder.feed(samples);
    std::optional<std::optional<HttpResult>> outcome;
    stream.finish(fieldsOfADictation(), std::chrono::seconds(60),
                  [&](const std::optional<HttpResult>& result) { outcome = result; });
    waitUntil([&] { return outcome.has_value(); }, 90000);
    return outcome;
}

std::string textOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("text")).toString().toStdString();
}

std::int64_t wordsUsed(SignedInServer& service)
{
    httplib::Client client("127.0.0.1", service.server().apiPort());
    const auto usage = client.Get("/talk/usage", service.authorization());
    if (!usage || usage->status != 200)
        return -1;
    return QJsonDocument::fromJson(QByteArray::fromStdString(usage->body))
        .object()
        .value(QStringLiteral("period_words_used"))
        .toInteger(-1);
}

TEST(DictationStream, TheServicesAnswerIsTheUploadsAnswerForTheSameRecording)
{
    SignedInServer service;
    TemporaryFolder folder;
    const std::vector<std::int16_t> speech =
        fliteSpeech("the weather today is sunny and warm with a light breeze from the west", folder.path());
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.server().apiPort());

    const auto outcome = streamed(handshakeFor(origin, service.token()), speech);
    ASSERT_TRUE(outcome) << "the stop got no outcome";
    ASSERT_TRUE(*outcome) << "the stream gave no answer: the file would have been uploaded";
    EXPECT_EQ((*outcome)->status, 201);
    const std::string streamedText = textOf((*outcome)->body);

    // The same recording as the app uploads it, with the same fields.
    UploadFields fields = fieldsOfADictation();
    fields.fileName = "quillsay-last-recording.m4a";
    const std::string body = buildUploadBody("b0undary", fields, encodeM4a(speech, folder.path()));
    httplib::Client client("127.0.0.1", service.server().apiPort());
    client.set_read_timeout(90);
    const auto uploaded = client.Post("/talk", service.authorization(), body, uploadContentType("b0undary"));
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 201) << uploaded->body;
    const std::string uploadedText = textOf(QByteArray::fromStdString(uploaded->body));
    EXPECT_FALSE(streamedText.empty());
    EXPECT_EQ(streamedText, uploadedText);
}

TEST(DictationStream, ACancelledStreamIsChargedNothing)
{
    SignedInServer service;
    TemporaryFolder folder;
    const std::vector<std::int16_t> speech = fliteSpeech("please send the notes to the whole team", folder.path());
    const std::string origin = "http://127.0.0.1:" + std::to_string(service.server().apiPort());
    const std::int64_t before = wordsUsed(service);
    ASSERT_GE(before, 0);
    {
        MemoryDefaults settings;
        DictationStream stream(settings);
        FeedingRecorder recorder;
        stream.begin(recorder, handshakeFor(origin, service.token()));
        stream.start(fieldsOfADictation());
        recorder.feed(speech);
        settle(1500); // the audio has reached the service
        stream.cancel();
        EXPECT_FALSE(stream.isActive());
        settle(3000); // time for an answer the service should not give
    }
    EXPECT_EQ(wordsUsed(service), before);
}

// Every way the stream cannot answer ends in no answer, so the caller uploads the file.
TEST(DictationStream, AStreamThatCannotAnswerLeavesTheFileToTheUpload)
{
    TemporaryFolder folder;
    const std::vector<std::int16_t> speech = fliteSpeech("send it today", folder.path());
    ScriptedHttpServer proxy;
    proxy.script("/talk/stream", ScriptedAnswer::respond(502, R"({"message":"no upgrade here"})"));
    SignedInServer service;
    const std::string serviceOrigin = "http://127.0.0.1:" + std::to_string(service.server().apiPort());
    const struct {
        const char* what;
        HttpRequest handshake;
    } cases[] = {
        {"a proxy that does not pass the upgrade", handshakeFor(proxy.origin(), "tok")},
        {"a token the service refuses", handshakeFor(serviceOrigin, "not-a-token")},
        {"nothing listening", handshakeFor("http://127.0.0.1:9", "tok")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = streamed(c.handshake, speech);
        ASSERT_TRUE(outcome) << "the stop got no outcome";
        EXPECT_FALSE(*outcome) << "status " << (*outcome)->status;
    }
}

} // namespace
} // namespace quillsay::testing

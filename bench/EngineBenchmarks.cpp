// What the OpenAI-compatible engine path adds to a /talk beyond the engine's own time: the check
// for speech, the prompt, the request body (the app's M4A as is, or 16 kHz WAV), reading the
// engine's JSON answer and formatting its text by mode. Goals: <= 20 ms for a 5 s recording,
// <= 200 ms for a 600 s one. Real speech (flite, AAC as the app records), in process, no network.
// And a whole request to an engine over TLS on loopback (a local server with a self-signed
// certificate made for the run), with the connection and TLS session kept from the previous
// request and with a new connection and handshake for each, as before connections were kept.
// And what polishing by a language model adds to a dictation: nothing when it is off, the chat
// server's round trip when it answers, and at most its deadline when it does not answer in time
// (a local scripted chat server that answers at once, or only after the deadline).
// Run: build/bench/quillsay_engine_bench

#include "ScriptedEngine.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "polish/TextPolisher.h"
#include "speech/AudioDecoder.h"
#include "speech/OpenAiEngine.h"
#include "speech/PauseSplitter.h"
#include "speech/TranscriptionRequest.h"
#include "text/TextFormatter.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace quillsay;

namespace {

struct Recording {
    std::string m4a;
    std::vector<std::int16_t> samples;
    std::string engineAnswer; // what a Whisper-class engine sends back for it
};

// The dictated sentences written as an engine writes them: capitals and full stops.
std::string writtenLikeAnEngine(const std::string& spoken)
{
    std::string text = " ";
    bool start = true;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const char c = spoken[i];
        text += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = c == '.' ? true : (c == ' ' ? start : false);
    }
    return nlohmann::json{{"text", text}}.dump();
}

const Recording& recording(int seconds)
{
    static std::map<int, Recording> made;
    if (auto found = made.find(seconds); found != made.end())
        return found->second;
    testing::TemporaryFolder folder;
    const testing::SpokenSentences spoken = seconds <= 10 ? testing::fliteSentences(3, 8, folder.path())
                                                          : testing::fliteSentences(seconds - 10, seconds, folder.path());
    Recording r;
    r.m4a = testing::encodeM4a(spoken.samples, folder.path());
    const server::AudioDecoding decoded = server::decodeRecording(r.m4a, 3600);
    const auto* audio = std::get_if<server::DecodedAudio>(&decoded);
    if (!audio)
        throw std::runtime_error("the benchmark speech does not decode");
    r.samples = audio->samples;
    r.engineAnswer = writtenLikeAnEngine(spoken.text);
    return made.emplace(seconds, std::move(r)).first->second;
}

const std::optional<std::string> kFullText =
    std::string("Minutes of the planning meeting with Anna Kowalski and the support team.\n\nAgreed so far: "
                "the release moves to Friday, and[_CURSOR_]");

void EngineOverhead(benchmark::State& state, bool asWav)
{
    const Recording& r = recording(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const bool speech = !server::splitAtPauses(r.samples).empty();
        const std::string prompt = server::transcriptionPrompt(kFullText, std::nullopt);
        const std::string wav = asWav ? server::wavFile(r.samples) : std::string();
        const std::string_view audio = asWav ? std::string_view(wav) : std::string_view(r.m4a);
        const server::TranscriptionBody body = server::transcriptionBody(
            {audio, asWav ? "recording.wav" : "recording.m4a", asWav ? "audio/wav" : "audio/mp4"},
            {"whisper-1", "en", prompt}, server::freshBoundary(audio, prompt));
        const std::optional<std::string> text = server::transcriptionText(r.engineAnswer);
        const server::FormattedText formatted =
            server::formatTranscript({server::TalkMode::Standard, text.value_or(""), kFullText, true});
        benchmark::DoNotOptimize(speech);
        benchmark::DoNotOptimize(body.body.data());
        benchmark::DoNotOptimize(formatted.text.data());
    }
    state.counters["audio_s"] = static_cast<double>(r.samples.size()) / 16000.0;
    state.counters["body_MB"] = static_cast<double>((asWav ? r.samples.size() * 2 : r.m4a.size())) / 1e6;
}

void EngineOverheadM4a(benchmark::State& state) { EngineOverhead(state, false); }
void EngineOverheadWav(benchmark::State& state) { EngineOverhead(state, true); }

// A transcription server on loopback that answers every recording with the same text at once, so
// what is measured is the service's side of the round trip: connection, handshake (over TLS),
// request and answer. With `noDelay` it sends its answer's head and body without waiting for
// the acknowledgement of the head, as servers on uvicorn, Go or nginx do; without, as
// cpp-httplib's server (whisper.cpp's) does.
class LocalEngine {
public:
    LocalEngine(bool tls, bool noDelay) : m_tls(tls)
    {
        if (tls) {
            const std::filesystem::path cert = m_folder / "engine.crt";
            const std::filesystem::path key = m_folder / "engine.key";
            const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                     "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " +
                                     cert.string() + " 2>/dev/null";
            if (std::system(make.c_str()) != 0)
                throw std::runtime_error("openssl could not make the engine's certificate");
            // The service trusts the system's authorities: here, this certificate alone.
            ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
            m_server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        } else {
            m_server = std::make_unique<httplib::Server>();
        }
        m_server->Post("/v1/audio/transcriptions", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"({"text":" The release moves to Friday."})", "application/json");
        });
        m_server->set_keep_alive_max_count(1'000'000);
        m_server->set_tcp_nodelay(noDelay);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("the engine cannot listen");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
    }
    ~LocalEngine()
    {
        m_server->stop();
        m_thread.join();
    }
    std::string url() const { return (m_tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(m_port) + "/v1"; }

private:
    bool m_tls;
    testing::TemporaryFolder m_folder;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
};

void EngineRequest(benchmark::State& state, LocalEngine& engine, bool keptConnection)
{
    const Recording& r = recording(5);
    server::OpenAiEngineSettings settings;
    settings.url = engine.url();
    settings.model = "whisper-1";
    settings.audio = server::OpenAiEngineSettings::Audio::M4a;
    settings.reuseConnections = keptConnection;
    server::OpenAiEngine openAi(settings);
    server::RecognitionInput input;
    input.upload = r.m4a;
    input.uploadIsAacInMp4 = true;
    input.samples = r.samples;
    input.fullText = kFullText;
    input.keyboardLocale = "en_US";
    openAi.recognize(input); // the first request connects either way
    for (auto _ : state) {
        const server::RecognitionResult result = openAi.recognize(input);
        benchmark::DoNotOptimize(result.text.data());
    }
}

LocalEngine& tlsEngine()
{
    static LocalEngine engine(true, true);
    return engine;
}
LocalEngine& tlsEngineWithNagle()
{
    static LocalEngine engine(true, false);
    return engine;
}
LocalEngine& httpEngine()
{
    static LocalEngine engine(false, true);
    return engine;
}
LocalEngine& httpEngineWithNagle()
{
    static LocalEngine engine(false, false);
    return engine;
}

void EngineRequestTlsKept(benchmark::State& state) { EngineRequest(state, tlsEngine(), true); }
void EngineRequestTlsNew(benchmark::State& state) { EngineRequest(state, tlsEngine(), false); }
void EngineRequestTlsNagleServerKept(benchmark::State& state) { EngineRequest(state, tlsEngineWithNagle(), true); }
void EngineRequestTlsNagleServerNew(benchmark::State& state) { EngineRequest(state, tlsEngineWithNagle(), false); }
void EngineRequestHttpKept(benchmark::State& state) { EngineRequest(state, httpEngine(), true); }
void EngineRequestHttpNew(benchmark::State& state) { EngineRequest(state, httpEngine(), false); }
void EngineRequestHttpNagleServerKept(benchmark::State& state) { EngineRequest(state, httpEngineWithNagle(), true); }
void EngineRequestHttpNagleServerNew(benchmark::State& state) { EngineRequest(state, httpEngineWithNagle(), false); }

// A dictation from the recording to the app's text, as /talk runs it after decoding: the engine's
// request, formatting and, with a polisher, polishing.
void DictationWithPolishing(benchmark::State& state, server::TextPolisher* polisher)
{
    const Recording& r = recording(5);
    server::OpenAiEngineSettings settings;
    settings.url = httpEngine().url();
    settings.model = "whisper-1";
    settings.audio = server::OpenAiEngineSettings::Audio::M4a;
    server::OpenAiEngine openAi(settings);
    server::RecognitionInput input;
    input.upload = r.m4a;
    input.uploadIsAacInMp4 = true;
    input.samples = r.samples;
    input.fullText = kFullText;
    bool polished = false;
    for (auto _ : state) {
        const server::RecognitionResult result = openAi.recognize(input);
        server::FormattedText formatted =
            server::formatTranscript({server::TalkMode::Standard, result.text, kFullText, true});
        if (polisher) {
            const std::string before = formatted.text;
            formatted.text = polisher->polish({server::TalkMode::Standard, std::move(formatted.text), kFullText});
            polished = formatted.text != before;
        }
        benchmark::DoNotOptimize(formatted.text.data());
    }
    state.counters["polished"] = polished ? 1 : 0;
}

// A chat server on loopback that rewrites every dictation the same way, at once or after `delay`.
testing::ScriptedEngine& chatServer(std::chrono::milliseconds delay)
{
    static std::map<std::chrono::milliseconds::rep, std::unique_ptr<testing::ScriptedEngine>> servers;
    auto& server = servers[delay.count()];
    if (!server) {
        const nlohmann::json completion{
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "the release moves to Friday!"}}}}}}};
        server = std::make_unique<testing::ScriptedEngine>([delay, answer = completion.dump()](const testing::EngineRequest&) {
            return testing::EngineReply::delayed(delay, testing::EngineReply::answer(200, answer));
        });
    }
    return *server;
}

server::TextPolisher& polisher(std::chrono::milliseconds chatDelay, std::chrono::milliseconds deadline)
{
    static std::map<std::pair<std::chrono::milliseconds::rep, std::chrono::milliseconds::rep>,
                    std::unique_ptr<server::TextPolisher>> polishers;
    auto& made = polishers[{chatDelay.count(), deadline.count()}];
    if (!made) {
        server::PolishSettings settings;
        settings.url = chatServer(chatDelay).url();
        settings.model = "qwen2.5-3b-instruct";
        settings.deadline = deadline;
        made = std::make_unique<server::TextPolisher>(settings);
    }
    return *made;
}

void DictationPolishingOff(benchmark::State& state) { DictationWithPolishing(state, nullptr); }
void DictationPolishingAnswered(benchmark::State& state)
{
    DictationWithPolishing(state, &polisher(std::chrono::milliseconds(0), std::chrono::milliseconds(3000)));
}
// The chat server answers only after the deadline: the formatter's text goes at the deadline.
void DictationPolishingLate300ms(benchmark::State& state)
{
    DictationWithPolishing(state, &polisher(std::chrono::milliseconds(2000), std::chrono::milliseconds(300)));
}
void DictationPolishingLate3000ms(benchmark::State& state)
{
    DictationWithPolishing(state, &polisher(std::chrono::milliseconds(10000), std::chrono::milliseconds(3000)));
}

} // namespace

BENCHMARK(DictationPolishingOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DictationPolishingAnswered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DictationPolishingLate300ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(DictationPolishingLate3000ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EngineRequestTlsKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestTlsNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestTlsNagleServerKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestTlsNagleServerNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestHttpKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestHttpNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestHttpNagleServerKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineRequestHttpNagleServerNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineOverheadM4a)->Arg(5)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineOverheadWav)->Arg(5)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

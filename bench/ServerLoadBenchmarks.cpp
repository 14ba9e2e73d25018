// quillsay-server under load and abuse, measured against the real process on loopback:
//  - a new client's /talk/usage latency while 200 idle and slow connections are open
//    (goal: p99 <= 1 s)
//  - the service's peak memory under a header flood and under unauthenticated 26 MB uploads
//  - /talk on 60 s, 120 s and 600 s of flite speech: real-time factor over the whole request
//    (goal: <= 0.1, so 600 s are answered within the app's 60 s), CPU seconds per second of audio
//    and word error rate (goal: <= 15 %)
// CI builds the benchmarks and does not run them. The recordings take about two CPU minutes in
// all: build/bench/quillsay_server_bench --benchmark_filter=TalkLongRecording runs them alone.
// QUILLSAY_SERVER_BINARY=/path/to/quillsay-server measures another build the same way.

#include "RawConnection.h"
#include "ServerProcess.h"
#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "UploadBody.h"
#include "service/Records.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

using namespace quillsay;
using namespace quillsay::testing;

namespace {

constexpr const char* kEmail = "load@example.org";
constexpr const char* kPassword = "benchmark password";
using Clock = std::chrono::steady_clock;

struct FreshService {
    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    std::string token;

    // Without signing in, the service never computes a password hash (64 MiB each).
    explicit FreshService(std::vector<std::string> arguments = {}, bool signInFirst = true)
    {
        std::signal(SIGPIPE, SIG_IGN);
        const auto database = folder / "load.sqlite";
        const CommandResult added = runServerCommand(
            {"--add-user", kEmail, "--plan", "pro", "--database", database.string()}, std::string(kPassword) + "\n");
        if (added.exitCode != 0)
            throw std::runtime_error("cannot add the benchmark user");
        arguments.push_back("--quiet");
        server = std::make_unique<ServerProcess>(database, arguments);
        if (!signInFirst)
            return;
        token = signIn(*server->api(), kEmail, kPassword);
        if (token.empty())
            throw std::runtime_error("cannot sign in");
    }

    // User and system CPU time the service has used, in seconds.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(server->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // "VmHWM" (peak) or "VmRSS" (now) of the service, in MB.
    double memoryMb(const std::string& field) const
    {
        std::ifstream status("/proc/" + std::to_string(server->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field + ":"))
                return std::stod(line.substr(field.size() + 1)) / 1024.0;
        return 0;
    }

    std::string usageRequest() const
    {
        return "GET /talk/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    }
};

double percentileOf(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

void BM_NewClientLatencyUnder200SlowConnections(benchmark::State& state)
{
    FreshService service;
    const int port = service.server->apiPort();
    // 100 idle keep-alive connections (one answer each, then silence) and 100 slow ones sending
    // one byte of a request every 3 s.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) {
        auto connection = std::make_unique<RawConnection>(port, 30);
        connection->send(service.usageRequest());
        connection->receiveAnswers(1);
        idle.push_back(std::move(connection));
    }
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 100; ++i)
        slow.push_back(std::make_unique<RawConnection>(port, 30));
    std::thread trickle([&] {
        const std::string request = "GET /talk/usage HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(10'000, 'a');
        for (std::size_t byte = 0; !stopping; ++byte) {
            for (auto& connection : slow)
                connection->send(std::string(1, request[byte % request.size()]));
            for (int tick = 0; tick < 30 && !stopping; ++tick)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<double> latencies;
    int failed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(30);
        client.set_read_timeout(30);
        const auto answer = client.Get("/talk/usage", {{"Authorization", "Bearer " + service.token}});
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        failed += !answer || answer->status != 200;
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    stopping = true;
    trickle.join();
    state.counters["p50_ms"] = percentileOf(latencies, 0.5) * 1000;
    state.counters["p99_ms"] = percentileOf(latencies, 0.99) * 1000;
    state.counters["max_ms"] = percentileOf(latencies, 1.0) * 1000;
    state.counters["failed"] = failed;
}
BENCHMARK(BM_NewClientLatencyUnder200SlowConnections)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The memory benchmarks leave out the speech model (about 100 MB while it loads) and the
// sign-in (a 64 MiB password hash), so the peak is what the flood costs.
std::vector<std::string> withoutSpeechModel()
{
    return {"--model-dir", "/nonexistent/quillsay-bench"};
}

// Four connections each send a request head with a million headers (8 MB) as fast as the
// service takes them.
void BM_HeaderFloodPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        FreshService service(withoutSpeechModel(), false);
        const double before = service.memoryMb("VmHWM");
        std::string chunk;
        for (int i = 0; i < 10'000; ++i)
            chunk += "X-A: a\r\n";
        std::vector<std::thread> floods;
        for (int c = 0; c < 4; ++c)
            floods.emplace_back([&] {
                RawConnection connection(service.server->apiPort(), 120);
                bool open = connection.send("GET /talk/usage HTTP/1.1\r\nHost: x\r\n");
                for (int i = 0; i < 100 && open; ++i)
                    open = connection.send(chunk);
                connection.send("\r\n");
                connection.receiveUntilClosed();
            });
        for (auto& flood : floods)
            flood.join();
        state.counters["rss_before_MB"] = before;
        state.counters["peak_rss_MB"] = service.memoryMb("VmHWM");
        state.counters["rss_after_MB"] = service.memoryMb("VmRSS");
    }
}
BENCHMARK(BM_HeaderFloodPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// 24 connections without an account each announce and send a 25 MiB /talk upload.
void BM_UnauthenticatedUploadFloodPeakMemory(benchmark::State& state)
{
    for (auto _ : state) {
        FreshService service(withoutSpeechModel(), false);
        const double before = service.memoryMb("VmHWM");
        // A well-formed multipart body of exactly 25 MiB with one file part.
        const std::string opening = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.m4a\"\r\n"
                                    "Content-Type: audio/m4a\r\n\r\n";
        const std::string closing = "\r\n--b--\r\n";
        const std::size_t total = 26214400;
        const std::string chunk(1 << 20, 'a');
        std::atomic<int> answered{0};
        std::vector<std::thread> uploads;
        for (int c = 0; c < 24; ++c)
            uploads.emplace_back([&] {
                RawConnection connection(service.server->apiPort(), 120);
                bool open = connection.send("POST /talk HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                            "boundary=b\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + opening);
                std::size_t sent = opening.size();
                while (open && sent + closing.size() < total) {
                    const std::size_t part = std::min(chunk.size(), total - closing.size() - sent);
                    open = connection.send(chunk.substr(0, part));
                    sent += part;
                }
                if (open)
                    connection.send(closing);
                answered += statusOf(connection.receiveUntilClosed().value_or("")) == 401;
            });
        for (auto& upload : uploads)
            upload.join();
        state.counters["rss_before_MB"] = before;
        state.counters["peak_rss_MB"] = service.memoryMb("VmHWM");
        state.counters["rss_after_MB"] = service.memoryMb("VmRSS");
        state.counters["answered_401"] = answered.load();
    }
}
BENCHMARK(BM_UnauthenticatedUploadFloodPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

struct LongRecording {
    std::string text;
    std::string m4a;
    double seconds = 0;
};

// Dictated sentences with a pause after each, as long as asked but never over the 600 s the
// service accepts.
LongRecording speechOfAbout(double seconds)
{
    TemporaryFolder folder;
    const SpokenSentences spoken = fliteSentences(seconds - 6, std::min(seconds, 600.0), folder.path());
    return {spoken.text, encodeM4a(spoken.samples, folder.path()), spoken.seconds()};
}

void BM_TalkLongRecording(benchmark::State& state)
{
    const LongRecording recording = speechOfAbout(static_cast<double>(state.range(0)));
    // A budget past any wait, so the whole recording is measured even on a busy machine.
    FreshService service({"--recognition-budget", "1800"});
    UploadParts parts;
    parts.fileBytes = recording.m4a;
    const Upload upload = buildUpload(parts);
    auto client = service.server->api();
    client->set_read_timeout(600);
    const httplib::Headers headers{{"Authorization", "Bearer " + service.token}};
    // The first request may still wait for the speech model: keep it out of the measurement.
    UploadParts warmParts;
    warmParts.fileBytes = speechOfAbout(7).m4a;
    const Upload warm = buildUpload(warmParts);
    client->Post("/talk", headers, warm.body, warm.contentType().c_str());

    std::string text;
    double elapsed = 0;
    int status = 0;
    const double cpuBefore = service.cpuSeconds();
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto response = client->Post("/talk", headers, upload.body, upload.contentType().c_str());
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        status = response ? response->status : 0;
        if (status == 201)
            text = decodeRecord<TranscriptionResponse>(response->body).value().text;
    }
    state.counters["audio_s"] = recording.seconds;
    state.counters["elapsed_s"] = elapsed;
    state.counters["rtf"] = elapsed / recording.seconds;
    // CPU seconds per second of audio: what the recording costs whatever else the machine runs.
    state.counters["cpu_per_audio_s"] = (service.cpuSeconds() - cpuBefore) / recording.seconds;
    state.counters["status"] = status;
    state.counters["wer"] = status == 201 ? wordErrorRate(recording.text, text) : 1.0;
    state.counters["peak_rss_MB"] = service.memoryMb("VmHWM");
}
// 60 s: the longest recording recognised whole with the full search; 120 s and 600 s: in
// stretches on both decoders with the narrow search.
BENCHMARK(BM_TalkLongRecording)->Arg(60)->Arg(120)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

// /talk/usage requests per second on the store's backends, in one run: one service process on
// SQLite, one on PostgreSQL, and two processes sharing the PostgreSQL database (8 keep-alive
// clients spread over them). Each /talk/usage reads the token and the month's count from the
// store. PostgreSQL is a throwaway server started by scripts/test-postgres (postgresql-15).
// The ratios to the SQLite figure are printed at the end.
//   build/bench/quillsay_shared_store_bench

#include "ServerProcess.h"
#include "TemporaryFolder.h"
#include "TestPostgres.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

using namespace quillsay::testing;

namespace {

constexpr const char* kEmail = "load@example.org";
constexpr const char* kPassword = "benchmark password";

struct Services {
    std::vector<std::unique_ptr<ServerProcess>> processes;
    std::string token;

    Services(const std::string& database, int count)
    {
        const CommandResult added = runServerCommand({"--add-user", kEmail, "--plan", "pro", "--database", database},
                                                     std::string(kPassword) + "\n");
        if (added.exitCode != 0)
            throw std::runtime_error("cannot add the benchmark user to " + database);
        for (int i = 0; i < count; ++i)
            processes.push_back(std::make_unique<ServerProcess>(database, std::vector<std::string>{"--quiet"}));
        token = signIn(*processes.front()->api(), kEmail, kPassword);
        if (token.empty())
            throw std::runtime_error("cannot sign in");
    }
};

TemporaryFolder& folder()
{
    static TemporaryFolder made;
    return made;
}

PostgresServer& postgres()
{
    static PostgresServer server(folder() / "postgres");
    return server;
}

// Started by the first of the benchmark's threads; the others wait for it.
Services& services(const std::string& name)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    static std::map<std::string, std::unique_ptr<Services>> running;
    auto& slot = running[name];
    if (!slot) {
        if (name == "sqlite")
            slot = std::make_unique<Services>((folder() / "usage.sqlite").string(), 1);
        else {
            static std::vector<std::unique_ptr<ScratchDatabase>> databases;
            databases.push_back(std::make_unique<ScratchDatabase>(postgres().url()));
            slot = std::make_unique<Services>(databases.back()->url(), name == "postgres-two" ? 2 : 1);
        }
    }
    return *slot;
}

void usageRequests(benchmark::State& state, const std::string& name)
{
    Services& running = services(name);
    // Clients take turns over the processes, as a round-robin balancer would send them.
    const auto& process = running.processes[static_cast<std::size_t>(state.thread_index()) % running.processes.size()];
    httplib::Client client("127.0.0.1", process->apiPort());
    client.set_keep_alive(true);
    const httplib::Headers headers{{"Authorization", "Bearer " + running.token}};
    for (auto _ : state) {
        const auto response = client.Get("/talk/usage", headers);
        if (!response || response->status != 200) {
            state.SkipWithError("usage request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_UsageSqliteOneProcess(benchmark::State& state) { usageRequests(state, "sqlite"); }
void BM_UsagePostgresOneProcess(benchmark::State& state) { usageRequests(state, "postgres-one"); }
void BM_UsagePostgresTwoProcesses(benchmark::State& state) { usageRequests(state, "postgres-two"); }
BENCHMARK(BM_UsageSqliteOneProcess)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UsagePostgresOneProcess)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UsagePostgresTwoProcesses)->Threads(8)->UseRealTime()->MinTime(3.0);

// Keeps each benchmark's requests per second for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (const auto rate = run.counters.find("items_per_second"); rate != run.counters.end())
                rates[run.benchmark_name()] = rate->second.value;
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto rateOf = [&](const std::string& prefix) {
        for (const auto& [name, rate] : reporter.rates)
            if (name.starts_with(prefix))
                return rate;
        return 0.0;
    };
    const double sqlite = rateOf("BM_UsageSqliteOneProcess");
    if (sqlite > 0)
        for (const char* name : {"BM_UsagePostgresOneProcess", "BM_UsagePostgresTwoProcesses"})
            std::printf("%s / BM_UsageSqliteOneProcess: %.2f\n", name, rateOf(name) / sqlite);
    if (const double one = rateOf("BM_UsagePostgresOneProcess"); one > 0)
        std::printf("BM_UsagePostgresTwoProcesses / BM_UsagePostgresOneProcess: %.2f\n",
                    rateOf("BM_UsagePostgresTwoProcesses") / one);
    benchmark::Shutdown();
    return 0;
}

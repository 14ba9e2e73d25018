// Sign-in round trips as the app makes them (AppState over the real HTTP session) against
// quillsay-server on loopback: e-mail sign-in with its usage fetch until the state is applied, the
// partner code exchange from callback to signed in, and one account refresh.
#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include "platform/MemoryDefaults.h"
#include "platform/SecretStore.h"
#include "platform/UrlOpener.h"
#include "platform/desktop/NetworkHttpSession.h"
#include "state/Account.h"
#include "state/AppState.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHash>

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

using namespace quillsay;
using quillsay::testing::ServerProcess;

constexpr const char* kEmail = "bench@example.org";
constexpr const char* kPassword = "correct horse battery staple";

// Keeps secrets in a hash in memory. Each Harness owns its own store, so a token saved by one
// sign-in is seen only by that harness's AppState. Store and remove always report success.
class MemorySecrets final : public SecretStore {
public:
    std::optional<QString> read(const QString& key) override
    {
        auto it = values.constFind(key);
        return it == values.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    bool store(const QString& key, const QString& secret) override
    {
        values.insert(key, secret);
        return true;
    }
    bool remove(const QString& key) override
    {
        values.remove(key);
        return true;
    }
    QHash<QString, QString> values;
};

// Nothing is opened; the URL is only recorded. PartnerSignIn reads `last` right after
// startDriftnoteOAuth to learn which authorize URL the app asked for.
class CapturedBrowser final : public UrlOpener {
public:
    bool openURL(const QUrl& url) override
    {
        last = url;
        return true;
    }
    QUrl last;
};

// Runs the Qt event loop in slices of at most 5 ms, because the HTTP session's replies and the
// account callbacks are delivered on this thread. Returns false once 30 s have passed, and each
// caller then marks the run as failed.
bool waitUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(30000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Adds the pro user to a fresh SQLite file, passing the password on standard input, before the
// server process is started on that same file. The account therefore exists as soon as the service
// answers.
struct Service {
    Service()
    {
        quillsay::testing::runServerCommand(
            {"--add-user", kEmail, "--plan", "pro", "--database", (folder / "server.sqlite").string()},
            std::string(kPassword) + "\n");
        server = std::make_unique<ServerProcess>(folder / "server.sqlite",
                                                 std::vector<std::string>{"--quiet", "--auto-approve", kEmail});
        // The API origin also serves as the base of the analytics endpoint, so every origin except
        // the web one and the authorize page points at the API port.
        const std::string api = "http://127.0.0.1:" + std::to_string(server->apiPort());
        origins = ServiceOrigins{api, "http://127.0.0.1:" + std::to_string(server->webPort()),
                                 "http://127.0.0.1:" + std::to_string(server->authorizePort()) + "/oauth/authorize",
                                 api + "/analytics"};
    }
    quillsay::testing::TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    ServiceOrigins origins;
};

Service& service()
{
    // Built on the first call and kept until the process exits, so all three benchmarks share one
    // server and one database.
    static Service shared;
    return shared;
}

// State is declared last, so it is destroyed first and never outlives the collaborators it was
// handed pointers to.
struct Harness {
    Harness()
    {
        AppStateCollaborators c;
        c.defaults = &defaults;
        c.secrets = &secrets;
        c.http = &http;
        c.urlOpener = &browser;
        c.origins = service().origins;
        state = std::make_unique<AppState>(c);
    }
    MemoryDefaults defaults;
    MemorySecrets secrets;
    CapturedBrowser browser;
    desktop::NetworkHttpSession http;
    std::unique_ptr<AppState> state;
};

void EmailSignIn(benchmark::State& run)
{
    Harness harness;
    for (auto _ : run) {
        // Each timed round starts signed out; otherwise later rounds would measure a login over an
        // existing session.
        harness.state->account().signOut();
        bool finished = false;
        harness.state->account().login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword),
                             [&](const std::optional<AccountError>&) { finished = true; });
        // The round counts as done only when the callback has fired, a user is set and a period
        // word limit is known. That makes the timing include the usage fetch. The callback ignores
        // any error, so a failed login shows up only as the 30 s timeout.
        if (!waitUntil([&] { return finished && harness.state->account().user() && harness.state->account().periodWordsLimit(); }))
            run.SkipWithError("sign-in did not finish");
    }
}
BENCHMARK(EmailSignIn)->Unit(benchmark::kMillisecond)->MinTime(3);

void PartnerSignIn(benchmark::State& run)
{
    Harness harness;
    auto authorize = service().server->authorize();
    for (auto _ : run) {
        harness.state->account().signOut();
        harness.state->account().startDriftnoteOAuth();
        // Only the path and query are sent, because the authorize client is already bound to the
        // authorize server's host and port.
        const auto approved = authorize->Get(harness.browser.last.toString(QUrl::FullyEncoded | QUrl::RemoveScheme |
                                                                            QUrl::RemoveAuthority).toStdString());
        if (!approved || approved->status != 302) {
            run.SkipWithError("the authorize page did not redirect");
            break;
        }
        // The redirect target is handed to handleURL as if the system had delivered the callback.
        // The code exchange then runs in the background until waitUntil sees a user.
        harness.state->handleURL(QUrl(QString::fromStdString(approved->get_header_value("Location"))));
        if (!waitUntil([&] { return harness.state->account().user().has_value(); }))
            run.SkipWithError("the exchange did not finish");
    }
}
BENCHMARK(PartnerSignIn)->Unit(benchmark::kMillisecond)->MinTime(3);

void AccountRefresh(benchmark::State& run)
{
    Harness harness;
    // Signs in once, outside the timed loop, so that each round measures only refreshAccount.
    bool signedIn = false;
    harness.state->account().login(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword),
                         [&](const std::optional<AccountError>&) { signedIn = true; });
    waitUntil([&] { return signedIn && harness.state->account().user(); });
    for (auto _ : run) {
        bool done = false;
        harness.state->account().refreshAccount([&] { done = true; });
        if (!waitUntil([&] { return done; }))
            run.SkipWithError("the refresh did not finish");
    }
}
BENCHMARK(AccountRefresh)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

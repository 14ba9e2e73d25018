// The gate in front of the service on this computer, against a real quillsay-server --owner-only:
// a request goes out only after the service has proved itself, and one that cannot be proved, or
// is cancelled while it waits for the proof, never reaches the service.

#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"
#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include "platform/desktop/LocalServiceGate.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillsay::testing {
namespace {

// Each test runs its own server process with --owner-only on a fresh database and request log; the
// gate wraps a plain NetworkHttpSession and is given the server's origin as the service it must
// check.
class LocalServiceGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime folder has to exist before the server starts.
        std::filesystem::create_directories(folder / "runtime");
        server = std::make_unique<ServerProcess>(folder / "server.sqlite", std::vector<std::string>{"--owner-only"},
                                                 folder / "requests.log");
        gate = std::make_unique<desktop::LocalServiceGate>(network, QUrl(base()));
    }
    // Uses the port the started server reports, so it is usable only after SetUp.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->apiPort()); }
    HttpRequest bearerRequest(const char* path) const
    {
        HttpRequest request;
        request.url = QUrl(base() + QLatin1String(path));
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer some-token")});
        return request;
    }
    // The paths the service answered, from its request log.
    std::string served() const
    {
        std::ostringstream log;
        log << std::ifstream(folder / "requests.log").rdbuf();
        return log.str();
    }

    TemporaryFolder folder;
    // Set as a member initializer, before SetUp starts the server, so the server and the gate
    // share this runtime folder; it is declared after folder, whose path it uses.
    ScopedEnvironment runtime{"XDG_RUNTIME_DIR", QByteArray::fromStdString((folder / "runtime").string())};
    std::unique_ptr<ServerProcess> server;
    desktop::NetworkHttpSession network;
    std::unique_ptr<desktop::LocalServiceGate> gate;
};

TEST_F(LocalServiceGateTest, RequestsOfOneMomentShareOneProofAndThenGoOut)
{
    std::vector<int> statuses;
    for (const char* path : {"/users/me", "/talk/usage"})
        gate->send(bearerRequest(path), [&statuses](const HttpResult& result) { statuses.push_back(result.status); });
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }));
    // 401 is the service's answer to the made-up token, which shows both requests did reach it
    // after the proof.
    EXPECT_EQ(statuses, (std::vector<int>{401, 401}));
    EXPECT_TRUE(gate->runningTasks().empty());
    const std::string log = served();
    EXPECT_NE(log.find("GET /users/me 401"), std::string::npos) << log;
    // One challenge for the two.
    std::size_t proofs = 0;
    // Counts each occurrence of the identity path by resuming the search one past the last hit.
    for (std::size_t at = log.find("/local/identity"); at != std::string::npos; at = log.find("/local/identity", at + 1))
        ++proofs;
    EXPECT_EQ(proofs, 1u) << log;
}

TEST_F(LocalServiceGateTest, AnAnswerWithoutTheSecretSendsNothing)
{
    // What a program that cannot read the user's file is left with: any other secret.
    std::ofstream(folder / "runtime" / "quillsay-server" / "identity", std::ios::trunc) << std::string(64, '0') << "\n";
    // With the file overwritten, the service's proof no longer matches it, so the gate must end
    // the request as a transport failure without sending it.
    std::optional<HttpResult> outcome;
    gate->send(bearerRequest("/users/me"), [&outcome](const HttpResult& result) { outcome = result; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->failure, HttpResult::Failure::transport);
    EXPECT_TRUE(outcome->errorDescription.contains(QLatin1String("did not prove"))) << qPrintable(outcome->errorDescription);
    // The service's log must show no request for the path at all.
    EXPECT_EQ(served().find("/users/me"), std::string::npos) << served();
}

TEST_F(LocalServiceGateTest, ACancelWhileTheProofRunsEndsTheRequestUnsent)
{
    int calls = 0;
    HttpResult last;
    const HttpSession::TaskId id = gate->send(bearerRequest("/talk/usage"), [&](const HttpResult& result) {
        ++calls;
        last = result;
    });
    // Cancelled right after send, while the proof is still running, so the request itself has not
    // gone out.
    ASSERT_EQ(gate->cancelTasksWithPathContaining(QStringLiteral("/talk")), 1);
    EXPECT_EQ(calls, 0) << "a completion runs from the event loop";
    ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
    EXPECT_EQ(last.failure, HttpResult::Failure::cancelled);
    // Cancelling the ended id again must not bring a second completion.
    gate->cancel(id);
    // 500 ms gives a request that slipped out anyway time to appear in the service's log.
    settle(500);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(gate->runningTasks().empty());
    EXPECT_EQ(served().find("/talk/usage"), std::string::npos) << served();
}

TEST_F(LocalServiceGateTest, OtherServicesAreNotAskedForAProof)
{
    // A different origin from the one given to the gate, so the request goes straight through to
    // the session with no proof.
    ScriptedHttpServer other;
    other.script("/users/me", ScriptedAnswer::respond(200, "{}"));
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(other.origin() + "/users/me"));
    std::optional<int> status;
    gate->send(request, [&status](const HttpResult& result) { status = result.status; });
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }));
    EXPECT_EQ(*status, 200);
    const auto received = other.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/users/me");
}

} // namespace
} // namespace quillsay::testing

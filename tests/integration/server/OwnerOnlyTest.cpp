// The service on this computer (--owner-only) belongs to the Linux user who runs it: another
// user's programs are refused whatever they ask, requests must name the service, and it proves
// itself with a secret only its user can read.

#include "ServerTestFixture.h"
#include "support/OtherUser.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillsay::testing {
namespace {

// Tests of the service's --owner-only mode. SetUp points XDG_RUNTIME_DIR at a private folder
// inside the test folder, where the service keeps its identity secret. Requests from a second
// Linux user come from the embedded Python client, run through OtherUser::commandAs and the output
// helper. output joins words quoted by quoted (each wrapped in single quotes, an inner quote
// written as '\'') into a shell line for popen. The expected identity answer is computed with
// Python's hmac module, and cases needing a second user are skipped when OtherUser cannot make
// one.
std::string quoted(const std::string& word)
{
    std::string text = "'";
    for (const char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Runs a command line and gives what it printed.
std::string output(const std::vector<std::string>& command)
{
    std::string line;
    for (const std::string& word : command)
        line += quoted(word) + " ";
    std::string printed;
    // Appending "2>&1" merges error output into what is read. If popen fails, the result is empty.
    if (FILE* pipe = ::popen((line + "2>&1").c_str(), "r")) {
        char buffer[4096];
        // fread returns 0 at end of output, which ends the loop.
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            printed.append(buffer, n);
        ::pclose(pipe);
    }
    return printed;
}

// An HTTP client in Python: each argument is "PORT|METHOD|PATH|CONTENT-TYPE|BODY", sent as the
// service's own page would send it; prints one status (or the error) per line.
constexpr const char* kClient = R"(
import http.client, sys
for request in sys.argv[1:]:
    port, method, path, kind, body = request.split('|', 4)
    try:
        connection = http.client.HTTPConnection('127.0.0.1', int(port), timeout=10)
        headers = {'Origin': 'http://127.0.0.1:' + port}
        if kind:
            headers['Content-Type'] = kind
        connection.request(method, path, body=body or None, headers=headers)
        print(connection.getresponse().status)
    except Exception as error:
        print('error', type(error).__name__)
)";

class OwnerOnlyTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The runtime folder is made with mode 0700 before the service starts. setenv puts the
        // variable in this process's environment, which the service started later inherits.
        std::filesystem::create_directories(runtime());
        ::chmod(runtime().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    }
    std::filesystem::path runtime() const { return folder / "runtime"; }
    std::string port(int number) const { return std::to_string(number); }
};

TEST_F(OwnerOnlyTest, AnotherUsersProgramGetsNothingAndLocksNobodyOut)
{
    OtherUser other;
    if (!other.exists())
        GTEST_SKIP() << "cannot make a second Linux user here (needs root and useradd)";
    // The owner's account exists so the later sign-in shows the other user's wrong passwords did
    // not throttle it.
    addUser("me@this-computer");
    startServer({"--owner-only"});
    const std::string api = port(server->apiPort());
    const std::string web = port(server->webPort());
    const std::string login = api + "|POST|/auth/login|application/json|{\"email\":\"me@this-computer\",\"password\":\"guess\"}";
    // The requests cover the API, web and authorize ports. Even the health check and the identity
    // challenge must answer 403 to another user.
    std::vector<std::string> requests{
        api + "|GET|/healthz||",
        api + "|POST|/signup|application/x-www-form-urlencoded|email=intruder%40example.org&password=a+long+password&confirm=a+long+password",
        web + "|POST|/signup|application/x-www-form-urlencoded|email=intruder%40example.org&password=a+long+password&confirm=a+long+password",
        web + "|GET|/signup||",
        api + "|GET|/local/identity?challenge=00112233445566778899aabbccddeeff||",
        port(server->authorizePort()) + "|GET|/oauth/authorize||",
    };
    // More wrong passwords than the sign-in throttle lets through.
    for (int i = 0; i < 8; ++i)
        requests.push_back(login);
    std::vector<std::string> command{"/usr/bin/python3", "-c", kClient};
    command.insert(command.end(), requests.begin(), requests.end());
    // The output lines are matched to the requests in order; a missing line fails on the request
    // it belongs to.
    std::istringstream answers(output(other.commandAs(command)));
    std::string status;
    for (const std::string& request : requests) {
        ASSERT_TRUE(std::getline(answers, status)) << request;
        EXPECT_EQ(status, "403") << request;
    }
    // The owner's own sign-in is not throttled by them, and their sign-up made no account.
    EXPECT_FALSE(signIn(*this->api, "me@this-computer", kPassword).empty());
    const CommandResult intruder =
        runServerCommand({"--set-plan", "intruder@example.org", "pro", "--database", databaseFile().string()}, "");
    // Exit code 1 from --set-plan for the intruder's address shows that neither refused sign-up
    // created the account.
    EXPECT_EQ(intruder.exitCode, 1) << intruder.output;
}

// A page on another site whose name was made to point at 127.0.0.1 (DNS rebinding) reaches the
// service from the owner's own browser, naming that site in the Host header.
TEST_F(OwnerOnlyTest, RequestsThatDoNotNameTheServiceAreRefused)
{
    startServer({"--owner-only"});
    const std::string own = port(server->apiPort());
    const struct {
        std::string host;
        int status;
    } cases[] = {{"127.0.0.1:" + own, 200}, {"localhost:" + own, 200}, {"LOCALHOST:" + own, 200},
                 {"evil.example:" + own, 403}, {"127.0.0.1:1", 403}, {"127.0.0.1", 403}};
    for (const auto& c : cases) {
        const auto answer = api->Get("/healthz", {{"Host", c.host}});
        ASSERT_TRUE(answer) << c.host;
        EXPECT_EQ(answer->status, c.status) << c.host;
    }
}

TEST_F(OwnerOnlyTest, ItProvesItselfWithASecretOnlyItsUserCanRead)
{
    startServer({"--owner-only"});
    const std::filesystem::path file = runtime() / "quillsay-server" / "identity";
    struct stat folderStatus {};
    struct stat fileStatus {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &folderStatus), 0);
    ASSERT_EQ(::stat(file.c_str(), &fileStatus), 0);
    // The folder must be 0700 and the file 0600, both owned by the user running the test.
    EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);
    EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);
    EXPECT_EQ(fileStatus.st_uid, ::geteuid());
    std::string secret;
    std::getline(std::ifstream(file), secret);
    // The secret is read as one line of 64 characters.
    ASSERT_EQ(secret.size(), 64u);

    // The challenges are 64 lowercase and 32 mixed-case hex characters. The expected body is
    // HMAC-SHA256 keyed with the secret's text over the challenge exactly as sent, in hex.
    // Python's print adds a newline, so the body must end with one too.
    for (const std::string& challenge : {std::string(64, 'a'), std::string("0123456789abcdef0123456789ABCDEF")}) {
        const auto answer = api->Get("/local/identity?challenge=" + challenge);
        ASSERT_EQ(answer->status, 200);
        const std::string expected = output({"/usr/bin/python3", "-c",
                                             "import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), "
                                             "sys.argv[2].encode(), hashlib.sha256).hexdigest())",
                                             secret, challenge});
        EXPECT_EQ(answer->body, expected) << challenge;
    }
    // An empty challenge, a short one and a 32-character one with non-hex letters must all get
    // 400. The last has an accepted length, so its rejection comes from its characters.
    for (const char* malformed : {"", "abc", "zz112233445566778899aabbccddeeff"})
        EXPECT_EQ(api->Get(std::string("/local/identity?challenge=") + malformed)->status, 400) << malformed;

    // A restarted service has a new secret.
    server->stop();
    startServer({"--owner-only"});
    std::string next;
    std::getline(std::ifstream(file), next);
    EXPECT_NE(next, secret);
}

TEST_F(OwnerOnlyTest, ItWillNotKeepItsSecretWhereOthersCanReachIt)
{
    OtherUser other;
    const std::filesystem::path folder = runtime() / "quillsay-server";
    struct Case {
        const char* name;
        mode_t mode;
        bool othersOwnIt;
    };
    // For each unsafe folder state, the service must refuse to start with exit code 1 and write no
    // identity file.
    for (const Case& c : {Case{"open to everyone", 0755, false}, Case{"open to the group", 0750, false},
                          Case{"another user's", 0700, true}}) {
        SCOPED_TRACE(c.name);
        if (c.othersOwnIt && !other.exists())
            continue;
        std::filesystem::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
        // chmod follows mkdir because the mode given to mkdir is reduced by the umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.othersOwnIt) {
            // Passing -1 as the group leaves the folder's group unchanged and gives only its
            // ownership to the other user.
            ASSERT_EQ(::chown(folder.c_str(), other.uid(), static_cast<gid_t>(-1)), 0);
        }
        const CommandResult started = runServerCommand(
            {"--owner-only", "--api-port", "0", "--web-port", "0", "--authorize-port", "0", "--database",
             databaseFile().string(), "--quiet"},
            "", this->folder / "refused.log");
        EXPECT_EQ(started.exitCode, 1);
        EXPECT_FALSE(std::filesystem::exists(folder / "identity"));
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    const CommandResult withoutFolder = runServerCommand(
        {"--owner-only", "--api-port", "0", "--web-port", "0", "--authorize-port", "0", "--database",
         databaseFile().string(), "--quiet"},
        "", this->folder / "refused.log");
    EXPECT_EQ(withoutFolder.exitCode, 1);
}

} // namespace
} // namespace quillsay::testing

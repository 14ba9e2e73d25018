// Clients that try to wear the service down or slip bad data in: pipelining, oversized heads and
// bodies, idle and slow connections, password guessing, analytics floods, text that is not
// UTF-8, uploads racing for the last words of a quota, clients that leave before their answer and
// recordings that cannot be transcribed in time. All against the real service process.

#include "RawConnection.h"
#include "ServerTestFixture.h"
#include "SpeechFixture.h"
#include "UploadBody.h"
#include "service/Records.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <future>
#include <random>
#include <thread>

namespace quillsay::testing {
namespace {

// Tests that start the real service for each test through ServiceTest and send it hostile traffic.
// RawConnection is used for requests httplib would not send, httplib clients for ordinary calls,
// and std::async for concurrent uploads. HostileClientsTest's startAs creates the user, starts the
// server with the given flags and stores the signed-in bearer token. usage, upload and rawUpload
// all rely on that token, so startAs must run first in each test. Results are judged from the
// answers, the service's log file and a read-only look at its SQLite database.
class HostileClientsTest : public ServiceTest {
protected:
    void startAs(const std::string& email, const std::string& plan, const std::vector<std::string>& arguments)
    {
        addUser(email, plan);
        startServer(arguments);
        token = signInAs(email);
        ASSERT_FALSE(token.empty());
    }

    // On any failure it returns a default-constructed record instead of throwing. The tests
    // compare period_words_limit against 10000 to show the service still answers.
    UsageStatsResponse usage()
    {
        const auto answer = api->Get("/talk/usage", bearer(token));
        if (!answer || answer->status != 200)
            return {};
        return decodeRecord<UsageStatsResponse>(answer->body).value();
    }

    httplib::Result upload(const std::string& audio)
    {
        UploadParts parts;
        parts.fileBytes = audio;
        const Upload body = buildUpload(parts);
        return api->Post("/talk", bearer(token), body.body, body.contentType().c_str());
    }

    // The HTTP/1.1 request is written out by hand so it can go over a RawConnection, with
    // Content-Length set to the exact multipart body size.
    std::string rawUpload(const std::string& audio) const
    {
        UploadParts parts;
        parts.fileBytes = audio;
        const Upload body = buildUpload(parts);
        return "POST /talk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\nContent-Type: " +
               body.contentType() + "\r\nContent-Length: " + std::to_string(body.body.size()) + "\r\n\r\n" + body.body;
    }

    // It returns the key of the first constraint in the first message of a 400 QuotaError body.
    // For any other status or an undecodable body it returns a description, so a failed EXPECT_EQ
    // prints what actually came back.
    static std::string fileConstraint(const httplib::Result& response)
    {
        if (!response || response->status != 400)
            return "status " + (response ? std::to_string(response->status) : std::string("none"));
        const auto error = decodeRecord<QuotaError>(response->body);
        if (!error.ok() || error->message.empty() || error->message.front().constraints.empty())
            return "undecodable: " + response->body;
        return error->message.front().constraints.begin()->first;
    }

    // It counts matching lines, not occurrences: a line holding the text twice counts once. The
    // log is reopened on every call, so a polling loop sees lines written since the last call.
    int countInLog(const std::string& text) const
    {
        std::ifstream in(logFile());
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos;
        return count;
    }

    std::string token;
};

// What a raw request must bring back. `closes`: the service ends the connection after it (or
// without any answer when `status` is 0), without waiting for bytes the client never sends.
struct RawCase {
    const char* name;
    std::string head;  // sent as one write; a declared body is never sent
    int status;        // 0: the connection is closed without an answer
    // The number of status lines the raw request must bring back; above 1, the test reads with
    // receiveAnswers instead of waiting for the connection to close.
    int answers = 1;
};

TEST_F(HostileClientsTest, RawRequestsGetTheAnswerTheirHeadCalls)
{
    // A 2 s read timeout lets the cases that stop short of a declared body end quickly. The
    // 1,000,000-byte upload limit makes the 2,000,000-byte upload below too large.
    startAs("ann@example.org", "free", {"--read-timeout", "2", "--max-upload-bytes", "1000000"});
    const std::string usageRequest = "GET /talk/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    std::string manyHeaders = "GET /talk/usage HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 100; ++i)
        manyHeaders += "X-Filler-" + std::to_string(i) + ": a\r\n";
    // No declared body is ever sent. The 26 MB upload without Authorization must be refused with
    // 401 before its size matters, while the 2 MB upload with a token gets 400 against the 1 MB
    // limit.
    const RawCase cases[] = {
        {"two requests in one write", usageRequest + usageRequest, 200, 2},
        {"three requests, the last one closing", usageRequest + usageRequest +
             "GET /talk/usage HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, 3},
        {"a hundred headers", manyHeaders + "\r\n", 431},
        {"one header of 100 kB", "GET /talk/usage HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100'000, 'a') + "\r\n\r\n", 431},
        {"a path of 20 kB", "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"upload of 26 MB without an account",
         "POST /talk HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 26000000\r\n\r\n", 401},
        {"upload over the limit with an account",
         "POST /talk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000000\r\n\r\n", 400},
        {"sign-in declaring 5 MB", "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n", 413},
        {"analytics batch declaring 5 MB", "POST /analytics/track/?ip=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
        {"chunked body", "POST /auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"compressed body", "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 415},
        {"unknown HTTP version", "GET /users/me HTTP/9.9\r\nHost: x\r\n\r\n", 505},
        {"garbage request line", "GARBAGE\r\n\r\n", 0},
        {"body shorter than declared", "POST /auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{}", 0},
    };
    for (const RawCase& c : cases) {
        RawConnection connection(server->apiPort(), 20);
        ASSERT_TRUE(connection.connected()) << c.name;
        connection.send(c.head);
        // When the connection does not close, "(still open)" stands in for the answer, so the
        // status check fails with that text in its message.
        const std::string answer = c.answers > 1 ? connection.receiveAnswers(c.answers) : connection.receiveUntilClosed().value_or("(still open)");
        EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 120);
        // Counting status lines catches missing or extra answers: exactly `answers` lines when a
        // status is expected, and none when the connection must close silently.
        EXPECT_EQ(countStatusLines(answer), c.status == 0 ? 0 : c.answers) << c.name << ": " << answer.substr(0, 400);
    }
    EXPECT_EQ(usage().period_words_limit, 10000) << "still serving";
}

TEST_F(HostileClientsTest, HeaderFloodIsCutOffAndTheServiceKeepsServing)
{
    startAs("ann@example.org", "free", {});
    RawConnection flood(server->apiPort(), 20);
    std::string chunk;
    // Each chunk holds 10,000 headers of 8 bytes, so 100 chunks make a million headers, or 8 MB.
    for (int i = 0; i < 10'000; ++i)
        chunk += "X-A: a\r\n";
    // The request line and Host are sent without the blank line that ends a head, so the service
    // keeps reading headers until it gives up.
    bool accepted = flood.send("GET /talk/usage HTTP/1.1\r\nHost: x\r\n");
    // A million headers, unless the service stops taking them first.
    for (int i = 0; i < 100 && accepted; ++i)
        accepted = flood.send(chunk);
    EXPECT_FALSE(accepted) << "the service read a million headers";
    const auto answer = flood.receiveUntilClosed();
    ASSERT_TRUE(answer) << "the flooding connection stayed open";
    // A close without any answer is accepted; only a non-empty answer must carry 431.
    if (!answer->empty()) {
        EXPECT_EQ(statusOf(*answer), 431);
    }
    EXPECT_EQ(usage().period_words_limit, 10000);
}

TEST_F(HostileClientsTest, IdleAndSlowConnectionsLeaveRoomForNewClients)
{
    // Silent clients are not dropped early here: the new client must get through while they stay.
    startAs("ann@example.org", "free", {"--read-timeout", "300"});
    const std::string usageRequest = "GET /talk/usage HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> holders;
    // The 200 connections alternate: even ones finish a request and stay open for keep-alive, odd
    // ones hold a request line that never ends.
    for (int i = 0; i < 200; ++i) {
        auto connection = std::make_unique<RawConnection>(server->apiPort(), 20);
        ASSERT_TRUE(connection->connected());
        if (i % 2 == 0) {
            // Idle after one answer, kept alive.
            connection->send(usageRequest);
            ASSERT_EQ(countStatusLines(connection->receiveAnswers(1)), 1);
        } else {
            // Slow: the first bytes of a request, the rest never comes.
            connection->send("GET /talk/us");
        }
        holders.push_back(std::move(connection));
    }
    // The guard is far below the 300 s the held connections may stay.
    auto client = server->api();
    // These timeouts bound how long the test waits if the held connections keep the new client
    // out.
    client->set_read_timeout(20);
    client->set_connection_timeout(20);
    const auto answer = client->Get("/talk/usage", bearer(token));
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HostileClientsTest, RepeatedWrongPasswordsAreSlowedDown)
{
    startAs("ann@example.org", "free", {});
    const auto login = [this](const std::string& password) {
        return api->Post("/auth/login", nlohmann::json{{"email", "ann@example.org"}, {"password", password}}.dump(),
                         "application/json");
    };
    // Six wrong guesses are each answered 401; the seventh attempt finds the account held.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(login("wrong guess " + std::to_string(i))->status, 401) << i;
    // Even the right password waits now: no guess is checked while the account is held.
    const auto held = login(kPassword);
    ASSERT_EQ(held->status, 429);
    // Retry-After is read as whole seconds. The test sleeps exactly that long, so the hold must be
    // over by the time the service advertises.
    const int wait = std::stoi(held->get_header_value("Retry-After"));
    EXPECT_GE(wait, 1);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    EXPECT_EQ(login(kPassword)->status, 201);
    EXPECT_EQ(login("wrong again")->status, 401) << "a success clears the count";
}

TEST_F(HostileClientsTest, AnalyticsBatchesAreLimitedPerClient)
{
    // With a rate of 5, eight batches sent in quick succession from one client must split into 5
    // stored and 3 refused with 429 and a Retry-After header.
    startAs("ann@example.org", "free", {"--analytics-rate", "5"});
    int stored = 0;
    int refused = 0;
    std::string retryAfter;
    for (int i = 0; i < 8; ++i) {
        const auto answer = api->Post("/analytics/track/?ip=1", R"([{"event":"x"}])", "application/json");
        ASSERT_TRUE(answer);
        if (answer->status == 200) {
            ++stored;
        } else {
            EXPECT_EQ(answer->status, 429);
            retryAfter = answer->get_header_value("Retry-After");
            ++refused;
        }
    }
    EXPECT_EQ(stored, 5);
    EXPECT_EQ(refused, 3);
    EXPECT_FALSE(retryAfter.empty());
}

TEST_F(HostileClientsTest, TextThatIsNotCleanUtf8IsNeverStored)
{
    startAs("ann@example.org", "free", {});
    auto web = server->web();
    // The addresses are percent-encoded form fields, so the service sees the raw bytes after
    // decoding. Each kind of malformed or control-laden text must get 400 at sign-up.
    const std::pair<const char*, std::string> refusedEmails[] = {
        {"invalid UTF-8", "%ff%fe@example.org"},
        {"overlong slash", "%c0%af@example.org"},
        {"encoded surrogate", "%ed%a0%80@example.org"},
        {"control character", "a%01b@example.org"},
        {"line break inside", "a%0ab@example.org"},
        {"C1 control", "a%c2%85b@example.org"},
    };
    for (const auto& [name, email] : refusedEmails) {
        const auto answer = web->Post("/signup", "email=" + email + "&password=long+enough+1&confirm=long+enough+1",
                                      "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->status, 400) << name;
    }
    // The same raw bytes go to the command-line user adder, with the password on standard input.
    const CommandResult added = runServerCommand({"--add-user", "\xff\xfe@example.org", "--database", databaseFile().string()},
                                                 "long enough 1\n");
    EXPECT_EQ(added.exitCode, 1) << "the command refuses it too";
    // The ip query value decodes to a byte that is not valid UTF-8 on its own.
    const auto batch = api->Post("/analytics/track/?ip=%ff", "[]", "application/json");
    EXPECT_EQ(batch->status, 400) << "the ip value is stored";

    // One form everywhere: whatever the case, composition or spaces around it.
    const auto created = web->Post("/signup", "email=+%C3%89mile%40Example.ORG+&password=long+enough+1&confirm=long+enough+1",
                                   "application/x-www-form-urlencoded");
    ASSERT_EQ(created->status, 201) << created->body;
    // The first sign-up had spaces (the "+" signs), a capital letter and an uppercase domain. This
    // second address is written with a combining mark, and it must count as the same address, so
    // the service normalises case, composition and surrounding spaces before storing.
    const auto taken = web->Post("/signup", "email=e%CC%81mile%40example.org&password=long+enough+2&confirm=long+enough+2",
                                 "application/x-www-form-urlencoded");
    EXPECT_EQ(taken->status, 409) << "the decomposed form is the same address";
    const auto signedIn = api->Post("/auth/login", R"({"email":"émile@example.org","password":"long enough 1"})",
                                    "application/json");
    ASSERT_EQ(signedIn->status, 201);
    // Sign-in with the lowercase precomposed form succeeds and reports the address in that one
    // stored form.
    EXPECT_EQ(parseJson(signedIn->body)["email"], "émile@example.org");

    // Every stored e-mail and ip value reads back as UTF-8 text.
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databaseFile().c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    // One query reads every stored e-mail and analytics ip as a single column. Dumping with the
    // strict error handler throws on invalid UTF-8, which is how each value is checked.
    sqlite3_prepare_v2(database, "SELECT email FROM users UNION ALL SELECT ip FROM analytics_batches", -1, &query, nullptr);
    while (sqlite3_step(query) == SQLITE_ROW) {
        const std::string text(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
        EXPECT_NO_THROW((void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)) << text;
        EXPECT_EQ(text.find_first_of("\x01\n\x7f"), std::string::npos) << text;
    }
    sqlite3_finalize(query);
    sqlite3_close(database);
}

TEST_F(HostileClientsTest, DatabaseFilesAreTheOwnersAlone)
{
    startAs("ann@example.org", "free", {});
    // Storing a batch writes to the database; the loop then expects SQLite's -wal and -shm files
    // to exist next to it.
    ASSERT_EQ(api->Post("/analytics/track/?ip=1", "[]", "application/json")->status, 200);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status {};
        const std::string file = databaseFile().string() + suffix;
        ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
        // Masking with 0077 must give zero: no read, write or execute bit for group or others.
        EXPECT_EQ(status.st_mode & 0077, 0u) << file << " mode " << std::oct << (status.st_mode & 0777);
    }
}

TEST_F(HostileClientsTest, ParallelUploadsCannotOverrunTheQuota)
{
    // A 5-word limit and two recognisers let two uploads run at once while the quota is tiny. A
    // single spoken sentence already goes past the limit, as the check that usage exceeds 5
    // confirms.
    startAs("ann@example.org", "free", {"--free-word-limit", "5", "--recognizers", "2"});
    const int port = server->apiPort();
    const std::string request = rawUpload(spokenSentence().m4a);
    // Eight uploads start together, each on its own raw connection. The request string is captured
    // by reference and stays alive until every future is read below.
    std::vector<std::future<int>> uploads;
    for (int i = 0; i < 8; ++i)
        uploads.push_back(std::async(std::launch::async, [port, &request] {
            RawConnection connection(port, 120);
            connection.send(request);
            return statusOf(connection.receiveAnswers(1));
        }));
    int answered = 0;
    for (auto& upload : uploads) {
        const int status = upload.get();
        EXPECT_TRUE(status == 201 || status == 400) << status;
        answered += status == 201;
    }
    EXPECT_EQ(answered, 1) << "the first charge uses up the quota; the others find none left";
    const UsageStatsResponse counts = usage();
    EXPECT_GT(counts.period_words_used, 5);
    // Usage below 25 means the overrun is smaller than the 20 words allowed for one recording.
    EXPECT_LT(counts.period_words_used, 5 + 20) << "at most one recording past the limit";
}

TEST_F(HostileClientsTest, AnUploadWhoseClientLeftIsNotCharged)
{
    // The pro plan keeps the quota from refusing either upload.
    startAs("pat@example.org", "pro", {});
    {
        // Leaving this block destroys the connection and closes the socket after the whole request
        // was sent but before any answer arrived.
        RawConnection leaving(server->apiPort());
        ASSERT_TRUE(leaving.send(rawUpload(spokenSentence().m4a)));
        // Let the service take the whole body, then go.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto answered = upload(spokenSentence().m4a);
    ASSERT_EQ(answered->status, 201);
    // The same sentence: as many words as this answer has.
    std::istringstream text(decodeRecord<TranscriptionResponse>(answered->body)->text);
    // Whitespace-separated words of the answered transcript give the charge an identical recording
    // should cost.
    const auto charged = std::distance(std::istream_iterator<std::string>(text), std::istream_iterator<std::string>());
    EXPECT_GT(charged, 0);
    // The request log has a line for each upload once it is over, answered or not.
    for (int wait = 0; wait < 600 && countInLog("POST /talk ") < 2; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(countInLog("POST /talk "), 2);
    EXPECT_EQ(usage().lifetime_words_used, charged) << "only the answer that was received is paid for";
    // The log shows the size of each multipart body as received.
    UploadParts parts;
    parts.fileBytes = spokenSentence().m4a;
    // Both log lines must show in= with the exact multipart body length, the abandoned upload
    // included.
    EXPECT_EQ(countInLog(" in=" + std::to_string(buildUpload(parts).body.size()) + " "), 2);
}

// 590 s of noise sampled at 100 Hz: a tiny file that used to keep a recogniser busy for minutes.
std::string lowRateNoiseWav()
{
    // 59,000 samples at 100 Hz make 590 s of audio in about 118 kB.
    constexpr std::uint32_t rate = 100;
    constexpr std::uint32_t samples = 59'000;
    // The header is the 44-byte PCM layout. The RIFF size is 36 plus the data bytes, followed by a
    // 16-byte fmt chunk: format 1, one channel, the rate, a byte rate of rate × 2, a block align
    // of 2 and 16 bits per sample.
    std::string wav = "RIFF";
    // Both helpers append values in little-endian byte order, as WAV requires.
    auto put32 = [&wav](std::uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff); };
    auto put16 = [&wav](std::uint16_t v) { wav += static_cast<char>(v & 0xff); wav += static_cast<char>(v >> 8); };
    put32(36 + samples * 2);
    wav += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(rate);
    put32(rate * 2);
    put16(2);
    put16(16);
    wav += "data";
    put32(samples * 2);
    // The fixed seed 7 makes the noise the same on every run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> amplitude(-32000, 32000);
    for (std::uint32_t i = 0; i < samples; ++i)
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(amplitude(random))));
    return wav;
}

TEST_F(HostileClientsTest, RecordingsWithoutSpeechDoNotHoldARecogniser)
{
    // With a single recogniser, the spoken upload sent alongside the noise upload is answered 201
    // only if the noise does not keep that recogniser busy. The test does not fix which request
    // reaches it first.
    startAs("pat@example.org", "pro", {"--recognizers", "1"});
    UploadParts parts;
    parts.fileBytes = lowRateNoiseWav();
    const Upload noise = buildUpload(parts);
    auto first = std::async(std::launch::async, [this, &noise] {
        return server->api()->Post("/talk", bearer(token), noise.body, noise.contentType().c_str());
    });
    const auto victim = upload(spokenSentence().m4a);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->status, 201);
    const auto noiseAnswer = first.get();
    ASSERT_TRUE(noiseAnswer);
    ASSERT_EQ(noiseAnswer->status, 201);
    EXPECT_EQ(decodeRecord<TranscriptionResponse>(noiseAnswer->body)->text, "");
}

TEST_F(HostileClientsTest, RecordingThatCannotBeTranscribedInTimeIsRefusedWithAReason)
{
    // A one-second recognition budget is too short for eight repeated sentences. The upload must
    // then be refused with the "too-big" constraint, a message naming the budget, and no words
    // charged.
    startAs("pat@example.org", "pro", {"--recognition-budget", "1"});
    TemporaryFolder speechFolder;
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += "please send me your notes before friday so that i can prepare the summary for the review. ";
    const std::string m4a = encodeM4a(fliteSpeech(text, speechFolder.path()), speechFolder.path());
    const auto refused = upload(m4a);
    EXPECT_EQ(fileConstraint(refused), "too-big");
    EXPECT_NE(refused->body.find("could not be transcribed within 1 s"), std::string::npos) << refused->body;
    EXPECT_EQ(usage().lifetime_words_used, 0);
}

} // namespace
} // namespace quillsay::testing

/*
 * Drives desktop::NetworkHttpSession against a scripted local server to check how each request
 * ends: with one completion, run from the event loop on the main thread, whose failure kind tells
 * server answers from transport faults, time-outs, oversized bodies and cancellations. The helpers
 * build a GET toward the server's origin and a completion that records into an Outcome. Each test
 * sends, spins the event loop with waitUntil until the completion has run, then calls settle so
 * that a second completion would have time to show. The tests also check that tasks are listed
 * while they run and are gone once they end.
 */
#include "AccountTestSupport.h"
#include "ScriptedHttpServer.h"

#include <QThread>

#include <gtest/gtest.h>

namespace quillsay::testing {
namespace {

// What one completion left behind: calls counts every run, so a duplicate completion shows as 2
// instead of quietly overwriting result.
struct Outcome {
    int calls = 0;
    bool onMainThread = false;
    HttpResult result;
};

HttpSession::Completion recordInto(Outcome& outcome)
{
    // Captures the Outcome by reference, so the Outcome must outlive the request; each test keeps
    // it alive until its last wait is over.
    return [&outcome](const HttpResult& result) {
        ++outcome.calls;
        // Compares against the application object's thread, which runs the event loop here, so a
        // result handed back from a network thread reads as false.
        outcome.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        outcome.result = result;
    };
}

HttpRequest get(const ScriptedHttpServer& server, const std::string& path,
                std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    HttpRequest request;
    // The path is appended to the origin as it stands, so it must begin with a slash.
    request.url = QUrl(QString::fromStdString(server.origin() + path));
    request.timeout = timeout;
    return request;
}

TEST(HttpSession, EveryAnswerEndsInExactlyOneCompletionOnTheMainThread)
{
    ScriptedHttpServer server;
    server.script("/created", ScriptedAnswer::respond(201, R"({"ok":true})"));
    server.script("/refused", ScriptedAnswer::respond(401, R"({"message":"no"})"));
    server.script("/bad", ScriptedAnswer::respond(400, "invalid_grant"));
    server.script("/broken", ScriptedAnswer::respond(500, "oops"));
    server.script("/garbage", ScriptedAnswer::raw("HELLO THERE\r\n\r\n"));
    server.script("/reset", ScriptedAnswer::reset());
    server.script("/short", ScriptedAnswer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut"));
    server.script("/stall", ScriptedAnswer::stall());
    server.script("/endless", ScriptedAnswer::endless());

    struct Row {
        std::string path;
        HttpResult::Failure failure;
        int status;
        QByteArray body;
    };
    // Any HTTP status, 2xx or not, is Failure::none with status and body passed through. A broken
    // status line, a reset and a body shorter than its Content-Length are transport failures, a
    // stall times out, an endless body is too large; each of these yields status 0 and an empty
    // body. /missing is not scripted and shows the server's default answer, 404 with {}.
    const Row rows[] = {
        {"/created", HttpResult::Failure::none, 201, R"({"ok":true})"},
        {"/refused", HttpResult::Failure::none, 401, R"({"message":"no"})"},
        {"/missing", HttpResult::Failure::none, 404, "{}"},
        {"/bad", HttpResult::Failure::none, 400, "invalid_grant"},
        {"/broken", HttpResult::Failure::none, 500, "oops"},
        {"/garbage", HttpResult::Failure::transport, 0, {}},
        {"/reset", HttpResult::Failure::transport, 0, {}},
        {"/short", HttpResult::Failure::transport, 0, {}},
        {"/stall", HttpResult::Failure::timedOut, 0, {}},
        {"/endless", HttpResult::Failure::tooLarge, 0, {}},
    };
    desktop::NetworkHttpSession session;
    // Sized before any send and never resized, so the references held by recordInto stay valid.
    std::vector<Outcome> outcomes(std::size(rows));
    // One after the other: sent together, the rows beyond the six connections a host gets wait in
    // the queue, and on a busy machine a short time-out then expires before they were even sent.
    // Only the row that is meant to time out gets a short one.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // 400 ms lets the stall reach its deadline quickly, while 10 s for the others stays under
        // waitUntil's 15 s, so a slow answer shows as a failed row rather than a hung wait.
        const auto timeout = rows[i].failure == HttpResult::Failure::timedOut ? std::chrono::milliseconds(400)
                                                                                : std::chrono::milliseconds(10000);
        session.send(get(server, rows[i].path, timeout), recordInto(outcomes[i]));
        // The assertion ends the test at the first row that never completes, and names its path.
        ASSERT_TRUE(waitUntil([&] { return outcomes[i].calls > 0; }, 15000)) << rows[i].path;
    }
    // Gives a late second completion of any row time to arrive before calls is checked.
    settle(100);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_TRUE(outcomes[i].onMainThread);
        EXPECT_EQ(outcomes[i].result.failure, rows[i].failure) << outcomes[i].result.errorDescription.toStdString();
        EXPECT_EQ(outcomes[i].result.status, rows[i].status);
        EXPECT_EQ(outcomes[i].result.body, rows[i].body);
        // errorDescription is empty exactly for server answers and set for every failure kind.
        EXPECT_EQ(outcomes[i].result.errorDescription.isEmpty(), rows[i].failure == HttpResult::Failure::none);
    }
    // All ten requests have ended, so none may remain in the session's task list.
    EXPECT_TRUE(session.runningTasks().empty());
}

TEST(HttpSession, TasksCanBeListedAndCancelledByPath)
{
    ScriptedHttpServer server;
    server.script("/talk", ScriptedAnswer::stall());
    server.script("/talk/usage", ScriptedAnswer::stall());
    server.script("/users/me", ScriptedAnswer::stall());
    desktop::NetworkHttpSession session;
    Outcome upload, usage, user;
    session.send(get(server, "/talk"), recordInto(upload));
    session.send(get(server, "/talk/usage"), recordInto(usage));
    const HttpSession::TaskId userTask = session.send(get(server, "/users/me"), recordInto(user));
    // send registers the task at once, before anything has reached the server.
    ASSERT_EQ(session.runningTasks().size(), 3u);
    // Waits until all three requests have arrived, so the cancel below cuts live exchanges and not
    // queued ones.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 3; }));

    // Matches a substring of the URL path: /talk and /talk/usage contain it, /users/me does not,
    // and the return value is the number of tasks cancelled.
    EXPECT_EQ(session.cancelTasksWithPathContaining(QStringLiteral("/talk")), 2);
    // Completions never run inside cancel(): they come from the event loop.
    EXPECT_EQ(upload.calls, 0);
    // The cancelled completions come later from the event loop with Failure::cancelled, while the
    // stalled /users/me keeps running.
    ASSERT_TRUE(waitUntil([&] { return upload.calls == 1 && usage.calls == 1; }));
    EXPECT_EQ(upload.result.failure, HttpResult::Failure::cancelled);
    EXPECT_EQ(usage.result.failure, HttpResult::Failure::cancelled);
    EXPECT_EQ(user.calls, 0);
    ASSERT_EQ(session.runningTasks().size(), 1u);
    EXPECT_EQ(session.runningTasks()[0].url.path(), QStringLiteral("/users/me"));

    session.cancel(userTask);
    session.cancel(userTask);  // twice, or an unknown id: nothing more happens
    session.cancel(9999);
    // The first cancel of userTask brings its one completion; settle then shows the repeated and
    // unknown cancels add none.
    ASSERT_TRUE(waitUntil([&] { return user.calls == 1; }));
    settle(100);
    EXPECT_EQ(user.calls, 1);
    EXPECT_EQ(upload.calls, 1);
}

// The token, the recording and the field's text go to the configured origin and nowhere else: a
// redirect, to another origin or to the same one, ends the task as a transport failure.
TEST(HttpSession, RedirectsAreNotFollowed)
{
    // Answers 201 on /talk, so a followed redirect would succeed and would leave a request in this
    // server's log.
    ScriptedHttpServer elsewhere;
    elsewhere.script("/talk", ScriptedAnswer::respond(201, R"({"text":"from elsewhere"})"));
    const struct {
        int status;
        bool toAnotherOrigin;
    } rows[] = {{301, true}, {302, true}, {303, true}, {307, true}, {308, true}, {307, false}, {308, false}};
    desktop::NetworkHttpSession session;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + (row.toAnotherOrigin ? " to another origin" : " to the same origin"));
        // A fresh server for each row, so requests() counts this row's requests only.
        ScriptedHttpServer server;
        server.script("/moved", ScriptedAnswer::respond(201, R"({"text":"moved"})"));
        server.script("/talk", ScriptedAnswer::redirect(row.status, row.toAnotherOrigin ? elsewhere.origin() + "/talk"
                                                                                        : server.origin() + "/moved"));
        HttpRequest request = get(server, "/talk");
        request.method = "POST";
        // The token and body are what a followed redirect would carry away; the loop after the
        // rows prints them if they got there.
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer secret-token")});
        request.body = "the recording and the field's text";
        Outcome outcome;
        session.send(request, recordInto(outcome));
        ASSERT_TRUE(waitUntil([&] { return outcome.calls > 0; }));
        settle(100);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result.failure, HttpResult::Failure::transport);
        EXPECT_TRUE(outcome.result.errorDescription.contains(QStringLiteral("redirect"))) << outcome.result.errorDescription.toStdString();
        EXPECT_TRUE(outcome.result.body.isEmpty());
        // A second request here would mean the same-origin redirect was followed to /moved.
        EXPECT_EQ(server.requests().size(), 1u) << "only the request itself reached the configured origin";
    }
    // Zero connections shows not even a connect was made, which is stronger than no request
    // arriving.
    EXPECT_EQ(elsewhere.connections(), 0);
    for (const ScriptedRequest& arrived : elsewhere.requests()) {
        ADD_FAILURE() << "reached another origin: " << arrived.method << " " << arrived.path << ", authorization: "
                      << (arrived.headers.count("authorization") ? arrived.headers.at("authorization") : "none")
                      << ", body: " << arrived.body;
    }
    EXPECT_TRUE(session.runningTasks().empty());
}

// The time-out is one deadline for the whole exchange: a body that keeps trickling in does not
// keep the request alive past it.
TEST(HttpSession, TheTimeOutCoversTheWholeAnswer)
{
    ScriptedHttpServer server;
    // 30 bytes at one per 200 ms: six seconds to the last one.
    server.script("/talk", ScriptedAnswer::drip(201, R"({"text":"dripped very slowly"})", 200));
    desktop::NetworkHttpSession session;
    Outcome outcome;
    int dripsFinishedAtCompletion = -1;
    // The completion reads dripsFinished at the moment it runs, so the check is tied to when the
    // session gave up, not to when the test looked.
    session.send(get(server, "/talk", std::chrono::seconds(1)), [&](const HttpResult& result) {
        dripsFinishedAtCompletion = server.dripsFinished();
        recordInto(outcome)(result);
    });
    ASSERT_TRUE(waitUntil([&] { return outcome.calls > 0; }));
    settle(100);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.failure, HttpResult::Failure::timedOut) << outcome.result.status;
    // One second against six: the session must end long before the last byte, which a deadline
    // reset on each arriving byte would not do.
    EXPECT_EQ(dripsFinishedAtCompletion, 0) << "ended before the server sent its last byte";
    EXPECT_TRUE(session.runningTasks().empty());
}

TEST(HttpSession, RequestCarriesMethodHeadersAndBody)
{
    ScriptedHttpServer server;
    server.script("/auth/login", ScriptedAnswer::respond(201, "{}"));
    desktop::NetworkHttpSession session;
    HttpRequest request = get(server, "/auth/login");
    request.method = "POST";
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    request.body = R"({"email":"a@b.c"})";
    Outcome outcome;
    session.send(request, recordInto(outcome));
    ASSERT_TRUE(waitUntil([&] { return outcome.calls == 1; }));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The scripted server's header names are looked up in lowercase.
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"email":"a@b.c"})");
}

} // namespace
} // namespace quillsay::testing

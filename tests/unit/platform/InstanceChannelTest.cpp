/*
 * Tests the channel a second launch uses to hand a request to the instance already running.
 * Requests are formatted as one line each and parsed back. A server on an owner-only Unix socket
 * passes url and toggle requests to its handler, and a non-empty text from the handler goes back
 * to the sender as a refusal. A missing or stale socket is reported as no instance. Each delivery
 * runs on a worker thread while the test thread turns the event loop, because the server answers
 * only through that loop; raw socket exchanges check the server's error replies and that only the
 * first line of a connection is acted on.
 */
#include "platform/desktop/InstanceChannel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillsay::desktop {
namespace {

using Kind = InstanceRequest::Kind;

TEST(InstanceRequests, LinesReadBackAsTheRequestsTheyCarry)
{
    // One request of each kind, plus a URL with non-ASCII text; toggle and ping carry an empty
    // argument.
    const InstanceRequest requests[] = {{Kind::url, QStringLiteral("quillsay://oauth-callback?code=a&state=b")},
                                        {Kind::toggle, {}},
                                        {Kind::ping, {}},
                                        {Kind::url, QStringLiteral("quillsay://x?q=é")}};
    for (const InstanceRequest& request : requests) {
        const auto line = formatInstanceRequest(request);
        ASSERT_TRUE(line);
        ASSERT_TRUE(line->endsWith('\n'));
        // chopped(1) drops the newline the formatter adds, because the parser takes the line
        // without it.
        EXPECT_EQ(parseInstanceRequest(line->chopped(1)), request);
    }
    // The rejected lines are an empty line, a kind in the wrong case, a toggle with an argument, a
    // url with no argument, and an unknown word.
    for (const char* unknown : {"", "URL quillsay://x", "toggle now", "url", "quit"})
        EXPECT_FALSE(parseInstanceRequest(unknown)) << unknown;
    // A line break inside the URL would smuggle a second request.
    EXPECT_FALSE(formatInstanceRequest({Kind::url, QStringLiteral("quillsay://x\ntoggle")}));
    // A URL of the full byte limit cannot fit once the kind and the newline are added, so
    // formatting must fail.
    EXPECT_FALSE(formatInstanceRequest({Kind::url, QString(maxInstanceRequestBytes, QLatin1Char('a'))}));
}

class InstanceChannelTest : public ::testing::Test {
protected:
    QString socketPath() const { return folder.filePath(QStringLiteral("instance.socket")); }

    // Delivers from a worker thread while this thread runs the server's event loop.
    Delivery deliver(const InstanceRequest& request)
    {
        // The path and the request are captured by value, so the worker thread reads no member of
        // the fixture.
        auto future = QtConcurrent::run([path = socketPath(), request] {
            return deliverToRunningInstance(path, request, std::chrono::seconds(5));
        });
        // Events are processed in 20 ms slices for up to 10 seconds; result() then waits for the
        // worker, whose own delivery timeout is 5 seconds.
        QDeadlineTimer deadline(10000);
        while (!future.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return future.result();
    }

    QTemporaryDir folder;
    std::vector<InstanceRequest> received;
    // Empty by default, so the handler accepts toggles until a test sets a message.
    QString refusal;
};

TEST_F(InstanceChannelTest, RequestsReachTheRunningInstance)
{
    InstanceServer server(socketPath(), [this](const InstanceRequest& request) {
        received.push_back(request);
        // Only toggles can be refused; url requests always get an empty string back and count as
        // delivered.
        return request.kind == Kind::toggle ? refusal : QString();
    });
    ASSERT_TRUE(server.listen());
    // Only the owner may open the socket file.
    EXPECT_EQ(QFile::permissions(socketPath()) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFileDevice::Permissions());

    EXPECT_EQ(deliver({Kind::url, QStringLiteral("quillsay://refresh-account")}).result, Delivery::Result::delivered);
    refusal = QStringLiteral("toggle is not available");
    const Delivery refused = deliver({Kind::toggle, {}});
    EXPECT_EQ(refused.result, Delivery::Result::refused);
    EXPECT_EQ(refused.message, refusal);
    EXPECT_EQ(deliver({Kind::ping, {}}).result, Delivery::Result::delivered);

    ASSERT_EQ(received.size(), 2u);  // a ping does not reach the handler
    EXPECT_EQ(received[0].argument, QStringLiteral("quillsay://refresh-account"));
    EXPECT_EQ(received[1].kind, Kind::toggle);
}

TEST_F(InstanceChannelTest, NoInstanceWithoutAServerOrWithAStaleSocketFile)
{
    EXPECT_EQ(deliverToRunningInstance(socketPath(), {Kind::ping, {}}).result, Delivery::Result::noInstance);

    // A socket file whose owner died: nobody answers, and a new instance takes the path over.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding a socket and closing it without ever listening leaves the socket file on disk with
    // nothing behind it, the state a dead owner leaves.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(QFile::exists(socketPath()));
    // Connecting to that file fails, and that failure is reported as no instance rather than as an
    // error.
    EXPECT_EQ(deliverToRunningInstance(socketPath(), {Kind::ping, {}}).result, Delivery::Result::noInstance);

    InstanceServer server(socketPath(), [](const InstanceRequest&) { return QString(); });
    // listen succeeds on the stale path, so the server takes over the leftover file.
    ASSERT_TRUE(server.listen());
    EXPECT_EQ(deliver({Kind::ping, {}}).result, Delivery::Result::delivered);
}

TEST_F(InstanceChannelTest, ASecondInstanceCannotTakeTheSocket)
{
    InstanceServer first(socketPath(), [](const InstanceRequest&) { return QString(); });
    ASSERT_TRUE(first.listen());
    InstanceServer second(socketPath(), [](const InstanceRequest&) { return QString(); });
    // The probe finds the first instance's socket taken even though this thread cannot answer it.
    QString error;
    // listen returns false and fills in the error text; the first server's socket is left in place
    // and it keeps listening.
    const bool listened = second.listen(&error);
    EXPECT_FALSE(listened);
    EXPECT_TRUE(error.contains(QStringLiteral("another Quillsay"))) << error.toStdString();
    EXPECT_TRUE(first.isListening());
}

TEST_F(InstanceChannelTest, UnknownAndOverlongRequestsAreRefused)
{
    InstanceServer server(socketPath(), [this](const InstanceRequest& request) {
        received.push_back(request);
        return QString();
    });
    ASSERT_TRUE(server.listen());
    // A raw client on a worker thread connects, sends the bytes exactly as given, then reads until
    // the server closes, and returns everything the server wrote.
    auto exchange = [this](const QByteArray& bytes) {
        auto future = QtConcurrent::run([path = socketPath(), bytes] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray encoded = QFile::encodeName(path);
            std::memcpy(address.sun_path, encoded.constData(), static_cast<std::size_t>(encoded.size()));
            QByteArray answer;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                for (qsizetype sent = 0; sent < bytes.size();) {
                    // MSG_NOSIGNAL keeps a server that hangs up early from raising SIGPIPE in the
                    // test process; the loop then simply stops sending.
                    const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<std::size_t>(bytes.size() - sent), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += n;
                }
                char buffer[256];
                ssize_t n;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                    answer.append(buffer, n);
            }
            ::close(fd);
            return answer;
        });
        QDeadlineTimer deadline(10000);
        while (!future.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return future.result();
    };
    EXPECT_EQ(exchange("open quillsay://x\n"), "error unknown request\n");
    // Ten bytes past the limit, with no newline at all, must be answered with the too-long error.
    EXPECT_EQ(exchange(QByteArray(maxInstanceRequestBytes + 10, 'a')), "error request too long\n");
    // Only the first line of a connection counts.
    EXPECT_EQ(exchange("url quillsay://refresh-account\ntoggle\n"), "ok\n");
    // Only the url request reached the handler; the toggle on the second line did not.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].kind, Kind::url);
}

} // namespace
} // namespace quillsay::desktop

/*
 * Checks the update checker against a loopback HTTP server that answers every connection with one
 * canned response. Each case runs one check, waits for the single alert it raises, and compares
 * the alert's message and buttons, whether an address reached the open callback, and that checking
 * is switched off during the check and back on after it. For each redirect status tried, the check
 * must end in an error that names the redirect, and the redirect target must never be contacted. A
 * static rule accepts https feeds and http on localhost only, and an updater built on any other
 * address neither offers nor runs a check.
 */
#include "platform/desktop/FeedUpdater.h"

#include "support/Fakes.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay::desktop {
namespace {

// Answers every request on loopback with one fixed HTTP response.
class OneAnswerServer {
public:
    // Listening on port 0 lets the system pick a free port, which url() reads back with
    // serverPort(), so no fixed port is needed.
    explicit OneAnswerServer(QByteArray response) : m_response(std::move(response))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        // Each connection is counted as soon as it arrives, before anything is read, so
        // connections() shows a contact even if the client never sends a request.
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            ++m_connections;
            QTcpSocket* socket = m_server.nextPendingConnection();
            // The socket is the context object, so the lambda goes away with it. The request bytes
            // are discarded because the answer never depends on them, and hanging up after the
            // write marks the end of the body.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                socket->readAll();
                socket->write(m_response);
                socket->disconnectFromHost();
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(m_server.serverPort())); }
    int connections() const { return m_connections; }

private:
    // Counted in the newConnection handler; the redirect test expects it to stay at zero on the
    // redirect target.
    int m_connections = 0;
    QByteArray m_response;
    QTcpServer m_server;
};

// Content-Length is the body's size in bytes: the body "not json" gives Content-Length: 8.
// Connection: close matches the server hanging up after one answer.
QByteArray ok(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(FeedUpdater, TellsWhetherANewerVersionExists)
{
    const struct {
        const char* name;
        QByteArray response;
        QString message;
        QStringList buttons;
    } cases[] = {
        {"newer", ok(R"({"version": "0.10.0", "url": "https://quillsay.app/download"})"),
         QStringLiteral("Quillsay 0.10.0 is available"), {"Download", "Later"}},
        {"same", ok(R"({"version": "0.1.0", "url": "https://quillsay.app/download"})"), QStringLiteral("You're up to date"), {"OK"}},
        {"older", ok(R"({"version": "0.0.9"})"), QStringLiteral("You're up to date"), {"OK"}},
        {"newer without a safe download link", ok(R"({"version": "1.0", "url": "http://evil.example"})"),
         QStringLiteral("Quillsay 1.0 is available"), {"OK"}},
        {"junk", ok("not json"), QStringLiteral("Could not check for updates"), {"OK"}},
        {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         QStringLiteral("Could not check for updates"), {"OK"}},
    };
    for (const auto& c : cases) {
        OneAnswerServer server(c.response);
        testing::ScriptedAlerts alerts;
        QList<QUrl> opened;
        // The callback only records each address the updater asks to open, so the test can count
        // them.
        FeedUpdater updater(server.url(), QStringLiteral("0.1.0"), &alerts, [&opened](const QUrl& url) { opened << url; });
        ASSERT_TRUE(updater.canCheckForUpdates()) << c.name;
        // The spy is attached before checkForUpdates, so both changes are counted: off when the
        // check starts and on when it ends, which gives the 2 expected below.
        QSignalSpy availability(&updater, &Updater::canCheckForUpdatesChanged);
        updater.checkForUpdates();
        EXPECT_FALSE(updater.canCheckForUpdates()) << c.name << ": one check at a time";
        // The check completes on the event loop; qWaitFor turns the loop for up to 10 seconds
        // until the first alert appears.
        ASSERT_TRUE(QTest::qWaitFor([&alerts] { return !alerts.shown.empty(); }, 10000)) << c.name;
        EXPECT_EQ(alerts.shown[0].message, c.message) << c.name;
        EXPECT_EQ(alerts.shown[0].buttons, c.buttons) << c.name;
        // One opened address is expected exactly in the two-button cases. None is expected when
        // only OK is shown, including the newer version whose link is plain http.
        EXPECT_EQ(opened.size(), c.buttons.size() == 2 ? 1 : 0) << c.name;
        EXPECT_TRUE(updater.canCheckForUpdates()) << c.name;
        EXPECT_EQ(availability.size(), 2) << c.name;
    }
}

// A redirect is followed only to an https address: a plain-http feed on this machine cannot send
// the check to some other plain-http server.
TEST(FeedUpdater, FollowsNoRedirectToPlainHttp)
{
    OneAnswerServer elsewhere(ok(R"({"version": "9.0", "url": "https://evil.example/download"})"));
    // Each status gets a fresh feed server whose Location header points at the plain-http server
    // above.
    for (const int status : {301, 302, 303, 307, 308}) {
        OneAnswerServer feed("HTTP/1.1 " + QByteArray::number(status) + " Moved\r\nLocation: "
                             + elsewhere.url().toEncoded() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        testing::ScriptedAlerts alerts;
        QList<QUrl> opened;
        FeedUpdater updater(feed.url(), QStringLiteral("0.1.0"), &alerts, [&opened](const QUrl& url) { opened << url; });
        updater.checkForUpdates();
        ASSERT_TRUE(QTest::qWaitFor([&alerts] { return !alerts.shown.empty(); }, 10000)) << status;
        EXPECT_EQ(alerts.shown[0].message, QStringLiteral("Could not check for updates")) << status;
        // The informative text has to name the redirect, so this failure can be told apart from a
        // missing or unreadable feed.
        EXPECT_TRUE(alerts.shown[0].informativeText.contains(QStringLiteral("redirect"))) << status;
        EXPECT_TRUE(opened.isEmpty()) << status;
        EXPECT_TRUE(updater.canCheckForUpdates()) << status;
    }
    // Zero connections shows the redirect was refused before anything was fetched from its target.
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(FeedUpdater, OnlyHttpsFeedsOrThisMachine)
{
    EXPECT_TRUE(FeedUpdater::isUsableFeed(QUrl(QStringLiteral("https://quillsay.app/releases/linux.json"))));
    EXPECT_TRUE(FeedUpdater::isUsableFeed(QUrl(QStringLiteral("http://localhost:4200/releases.json"))));
    EXPECT_FALSE(FeedUpdater::isUsableFeed(QUrl(QStringLiteral("http://quillsay.app/releases.json"))));
    EXPECT_FALSE(FeedUpdater::isUsableFeed(QUrl()));
    testing::ScriptedAlerts alerts;
    // A file address fails the feed rule, so this updater reports that it cannot check, and
    // checkForUpdates then shows no alert.
    FeedUpdater updater(QUrl(QStringLiteral("file:///etc/passwd")), QStringLiteral("0.1.0"), &alerts, {});
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_TRUE(alerts.shown.empty());
}

} // namespace
} // namespace quillsay::desktop

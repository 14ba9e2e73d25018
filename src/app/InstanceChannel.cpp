#include "app/InstanceChannel.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace quillsay {
namespace {

constexpr int timeoutMs = 3000;
constexpr qint64 longestRequest = 256;

// Only processes of the same user may drive the app (the folder is private, but a socket
// passed on or a misconfigured runtime folder must not open it to others).
bool fromSameUser(QLocalSocket* socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

InstanceChannel::InstanceChannel(Handler toggle, QObject* parent)
    : QObject(parent), m_toggle(std::move(toggle)), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::accept);
}

InstanceChannel::~InstanceChannel() = default;

QString InstanceChannel::socketPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("quillsay-commands.sock"));
}

bool InstanceChannel::listen()
{
    const QString path = socketPath();
    // Listening with access options replaces an existing socket file, so a live instance is
    // looked for first. A socket left by one that ended without cleaning up answers nobody.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(500))
        return false;
    QLocalServer::removeServer(path);
    return m_server->listen(path);
}

void InstanceChannel::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!fromSameUser(socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
        if (socket->bytesAvailable())
            answer(socket);
    }
}

void InstanceChannel::answer(QLocalSocket* socket)
{
    while (socket->canReadLine()) {
        const QByteArray request = socket->readLine(longestRequest).trimmed();
        if (request == "toggle") {
            std::printf("🔄 Dictation toggled by another quillsay process\n");
            std::fflush(stdout);
            socket->write("ok\n");
            socket->flush();
            if (m_toggle)
                m_toggle();
        } else {
            socket->write("error unknown request\n");
            socket->flush();
        }
    }
    // A peer that sends a long line without an end is not a client of ours.
    if (socket->bytesAvailable() > longestRequest)
        socket->abort();
}

int InstanceChannel::sendRequest(const QString& request)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs)) {
        std::fprintf(stderr, "quillsay: Quillsay is not running (nothing answers at %s)\n", qUtf8Printable(socketPath()));
        return 1;
    }
    socket.write(request.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(timeoutMs)) {
        std::fprintf(stderr, "quillsay: the running Quillsay did not take the request\n");
        return 1;
    }
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            std::fprintf(stderr, "quillsay: the running Quillsay did not answer\n");
            return 1;
        }
    }
    const QByteArray reply = socket.readLine().trimmed();
    if (reply == "ok")
        return 0;
    std::fprintf(stderr, "quillsay: %s\n", reply.constData());
    return 1;
}

} // namespace quillsay

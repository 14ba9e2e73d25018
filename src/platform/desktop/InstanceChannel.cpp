/*
 * Carries one request line from a second process to the running one over a Unix-domain socket. The
 * client side, deliverToRunningInstance, uses blocking POSIX calls bounded by a deadline, builds
 * its line with formatInstanceRequest and reads back "ok" or "error <reason>". The server side,
 * InstanceServer, probes any existing socket file before listening and rejects peers of another
 * user. It gathers each connection's bytes in socket properties until a newline, parses them with
 * parseInstanceRequest, answers once and disconnects. Both sides share maxInstanceRequestBytes and
 * the line format, so a line the client agrees to send is one the server will read.
 */
#include "platform/desktop/InstanceChannel.h"

#include "platform/desktop/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillsay::desktop {
namespace {

// The four bytes in front of a URL argument; parsing strips exactly this many and formatting adds
// them back.
const QByteArray urlPrefix = QByteArrayLiteral("url ");

// Asks the kernel for the credentials the peer had when it connected and accepts only this
// process's effective user id; if they cannot be read, the peer counts as a stranger and the
// caller drops the connection.
bool peerIsSameUser(QLocalSocket* socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == geteuid();
}

// Closes the descriptor on every return path of deliverToRunningInstance; copying is deleted so it
// is closed only once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::optional<InstanceRequest> parseInstanceRequest(const QByteArray& line)
{
    if (line == "toggle")
        return InstanceRequest{InstanceRequest::Kind::toggle, {}};
    if (line == "ping")
        return InstanceRequest{InstanceRequest::Kind::ping, {}};
    if (line.startsWith(urlPrefix))
        return InstanceRequest{InstanceRequest::Kind::url, QString::fromUtf8(line.mid(urlPrefix.size()))};
    return std::nullopt;
}

std::optional<QByteArray> formatInstanceRequest(const InstanceRequest& request)
{
    switch (request.kind) {
    case InstanceRequest::Kind::toggle:
        return QByteArrayLiteral("toggle\n");
    case InstanceRequest::Kind::ping:
        return QByteArrayLiteral("ping\n");
    case InstanceRequest::Kind::url: {
        const QByteArray text = request.argument.toUtf8();
        // A CR, LF or NUL inside the URL would split or cut short the line on the server, which
        // reads only up to the first newline.
        if (text.contains('\n') || text.contains('\r') || text.contains('\0'))
            return std::nullopt;
        QByteArray line = urlPrefix + text + '\n';
        // The limit counts the prefix and the newline too, matching the server, which gives up
        // once it holds maxInstanceRequestBytes without a newline.
        if (line.size() > maxInstanceRequestBytes)
            return std::nullopt;
        return line;
    }
    }
    // Reached only for a value outside the three kinds.
    return std::nullopt;
}

QString instanceSocketPath()
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Without a runtime folder, a per-user folder under the temp path is used, named with the
    // effective user id.
    if (runtime.isEmpty())
        runtime = QDir::tempPath() + QStringLiteral("/quillsay-runtime-") + QString::number(geteuid());
    const QByteArray settings = QDir::cleanPath(QDir(configFolder()).absolutePath()).toUtf8();
    // The first 16 hex characters (64 bits) of the SHA-256 of the cleaned absolute settings path,
    // so a relative or ".."-containing spelling of the same folder still names the same socket.
    const QByteArray key = QCryptographicHash::hash(settings, QCryptographicHash::Sha256).toHex().left(16);
    return runtime + QStringLiteral("/quillsay-") + QString::fromLatin1(key) + QStringLiteral(".socket");
}

Delivery deliverToRunningInstance(const QString& socketPath, const InstanceRequest& request,
                                  std::chrono::milliseconds timeout)
{
    const auto line = formatInstanceRequest(request);
    if (!line)
        return {Delivery::Result::refused, QStringLiteral("the request cannot be sent (line break or too long)")};

    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero that the zero-initialized address supplies,
    // hence >= rather than >.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return {Delivery::Result::noInstance, QStringLiteral("socket path too long")};
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));

    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return {Delivery::Result::noInstance, QString::fromLocal8Bit(std::strerror(errno))};
    // A missing or refusing socket is reported as noInstance; InstanceServer::listen relies on
    // this to tell a stale file from a live instance.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {Delivery::Result::noInstance, QString::fromLocal8Bit(std::strerror(errno))};

    qsizetype sent = 0;
    // send may write only part of the line, so the loop resumes from the first unsent byte.
    // MSG_NOSIGNAL turns a peer that already closed into an error instead of a SIGPIPE that would
    // end the process.
    while (sent < line->size()) {
        const ssize_t n = ::send(fd.get(), line->constData() + sent, static_cast<std::size_t>(line->size() - sent),
                                 MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {Delivery::Result::refused, QStringLiteral("the running instance closed the connection")};
        sent += n;
    }

    QByteArray answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads until a newline or 4096 bytes; the time left is recomputed each round, so interrupted
    // or empty polls never stretch the wait beyond the timeout.
    while (!answer.contains('\n') && answer.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {Delivery::Result::refused, QStringLiteral("the running instance did not answer")};
        pollfd waiting{fd.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that timed out returns to the top, where the spent deadline ends the wait.
        if (ready <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the server closed the connection; whatever arrived so far is judged below.
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    const QByteArray first = answer.left(answer.indexOf('\n'));
    if (first == "ok")
        return {Delivery::Result::delivered, {}};
    // "error busy" gives refused with the message "busy", taken after the six-byte "error "
    // prefix.
    if (first.startsWith("error "))
        return {Delivery::Result::refused, QString::fromUtf8(first.mid(6))};
    return {Delivery::Result::refused, QStringLiteral("the running instance gave no answer")};
}

InstanceServer::InstanceServer(QString socketPath, Handler handler, QObject* parent)
    : QObject(parent), m_socketPath(std::move(socketPath)), m_handler(std::move(handler)), m_server(new QLocalServer(this))
{
    // Makes the socket file accessible to its owner only, the first of the two checks;
    // peerIsSameUser is the second.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer()
{
    m_server->close();
}

bool InstanceServer::isListening() const
{
    return m_server->isListening();
}

bool InstanceServer::listen(QString* error)
{
    // Creates the socket's folder when it is missing.
    QDir().mkpath(QFileInfo(m_socketPath).absolutePath());
    // QLocalServer puts its socket in place by renaming, which would silently take the path from
    // a running instance: look first.
    if (QFileInfo::exists(m_socketPath)) {
        // A ping with a one-second deadline; delivered and refused both mean some process accepted
        // the connection, so only noInstance lets the file be removed.
        const Delivery probe = deliverToRunningInstance(m_socketPath, {InstanceRequest::Kind::ping, {}},
                                                        std::chrono::milliseconds(1000));
        if (probe.result != Delivery::Result::noInstance) {
            if (error)
                *error = QStringLiteral("another Quillsay answers on ") + m_socketPath;
            return false;
        }
        // Left behind by an instance that did not end cleanly.
        QLocalServer::removeServer(m_socketPath);
    }
    if (m_server->listen(m_socketPath))
        return true;
    if (error)
        *error = m_server->errorString();
    return false;
}

void InstanceServer::accept()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Connected before the user check so every socket, accepted or rejected, is freed once it
        // disconnects.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The timer is the socket's child and is freed with it; a client that has not completed
        // its line within m_clientTimeout is aborted.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(m_clientTimeout);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes already buffered are read now instead of waiting for the next readyRead.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void InstanceServer::readFrom(QLocalSocket* socket)
{
    // Per-connection state lives in two dynamic properties: "buffer" holds the bytes before the
    // newline, and "answered" turns every read after the single reply into a no-op.
    if (socket->property("answered").toBool())
        return;
    QByteArray buffer = socket->property("buffer").toByteArray();
    buffer += socket->readAll();
    const qsizetype newline = buffer.indexOf('\n');
    if (newline < 0) {
        // Without a newline, a buffer of maxInstanceRequestBytes or more is refused; a shorter one
        // is kept for the next readyRead.
        if (buffer.size() >= maxInstanceRequestBytes) {
            socket->setProperty("answered", true);
            socket->write("error request too long\n");
            socket->disconnectFromServer();
        } else {
            socket->setProperty("buffer", buffer);
        }
        return;
    }
    socket->setProperty("answered", true);
    // Bytes after the first newline are ignored.
    const auto request = parseInstanceRequest(buffer.left(newline));
    QString refusal;
    // A ping is answered "ok" without reaching the handler, and so is any request when no handler
    // is set. For "toggle\n", a handler returning "busy" gives "error busy\n" and an empty return
    // gives "ok\n".
    if (!request)
        refusal = QStringLiteral("unknown request");
    else if (request->kind != InstanceRequest::Kind::ping && m_handler)
        refusal = m_handler(*request);
    socket->write(refusal.isEmpty() ? QByteArray("ok\n") : "error " + refusal.toUtf8() + '\n');
    socket->disconnectFromServer();
}

} // namespace quillsay::desktop

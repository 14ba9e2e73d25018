#pragma once

// One Quillsay per user and settings folder. A second `quillsay` process hands its request to the
// running one over a local socket in $XDG_RUNTIME_DIR and exits. The protocol is one request line
// per connection, answered by one line:
//
//   url quillsay://oauth-callback?code=...&state=...     ->  ok
//   toggle                                                ->  ok | error <reason>
//   ping                                                  ->  ok
//
// Only the socket's owner can connect (owner-only socket file, and the peer's user id is checked).

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace quillsay::desktop {

struct InstanceRequest {
    enum class Kind { url, toggle, ping };
    Kind kind = Kind::ping;
    QString argument;  // the URL text of a url request
    bool operator==(const InstanceRequest&) const = default;
};

// The longest request line accepted, newline included.
inline constexpr qsizetype maxInstanceRequestBytes = 256 * 1024;

// "url <text>", "toggle" or "ping", without the newline; anything else gives nothing.
std::optional<InstanceRequest> parseInstanceRequest(const QByteArray& line);
// The request line with its newline. A URL text holding a line break or a NUL cannot be sent.
std::optional<QByteArray> formatInstanceRequest(const InstanceRequest& request);

// The socket of the instance that uses this settings folder: two sessions with different settings
// (tests, say) never meet, while every process of one user's desktop finds the same one.
QString instanceSocketPath();

struct Delivery {
    enum class Result { delivered, noInstance, refused };
    Result result = Result::noInstance;
    QString message;  // why it was refused
};

// Hands one request to the running instance and waits for its answer. Uses plain blocking calls,
// so it works before any Qt application object exists.
Delivery deliverToRunningInstance(const QString& socketPath, const InstanceRequest& request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The running instance's end. The handler gives an empty text when the request was taken, or the
// reason it was not.
class InstanceServer final : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<QString(const InstanceRequest&)>;

    InstanceServer(QString socketPath, Handler handler, QObject* parent = nullptr);
    ~InstanceServer() override;

    // Listens; a socket file left by an instance that died is replaced. Fails when another
    // instance answers on it.
    bool listen(QString* error = nullptr);
    bool isListening() const;
    QString socketPath() const { return m_socketPath; }

    // How long a connected client may take to send its line.
    void setClientTimeout(std::chrono::milliseconds timeout) { m_clientTimeout = timeout; }

private:
    void accept();
    void readFrom(QLocalSocket* socket);

    QString m_socketPath;
    Handler m_handler;
    QLocalServer* m_server;
    std::chrono::milliseconds m_clientTimeout = std::chrono::seconds(5);
};

} // namespace quillsay::desktop

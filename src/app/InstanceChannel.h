#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace quillsay {

// A per-user local socket through which a second `quillsay` process asks the running one to do
// something. One request per line; the answer is one line, "ok" or "error <reason>".
// Requests: "toggle" (start or stop a dictation, as the shortcut does).
class InstanceChannel : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void()>;

    explicit InstanceChannel(Handler toggle, QObject* parent = nullptr);
    ~InstanceChannel() override;

    // Starts listening; false when another running instance already owns the channel.
    bool listen();

    // The socket's path in the user's runtime folder.
    static QString socketPath();
    // Sends one request to the running instance; returns the process exit status (0 when it
    // answered "ok") and prints what went wrong otherwise.
    static int sendRequest(const QString& request);

private:
    void accept();
    void answer(QLocalSocket* socket);

    Handler m_toggle;
    QLocalServer* m_server;
};

} // namespace quillsay

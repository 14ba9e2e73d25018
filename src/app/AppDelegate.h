#pragma once

#include "platform/desktop/InstanceChannel.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillsay {

class AppState;

// A text that did not parse as a URL, fit for the console: with no query to rely on, every
// "name=value" piece wherever it stands (after "?", "&", "#", ";" or "/") has its value masked
// when the name is one that links carry secrets in ("code", "accessToken", "token", ...).
QString maskSecretsInUnparsedURL(const QString& text);

// Receives the launch and the requests of later `quillsay` processes: a quillsay:// URL (the
// browser's redirect after the partner sign-in, or a refresh-account link) or a toggle.
class AppDelegate final : public QObject {
    Q_OBJECT

public:
    // The state is looked up at each event: until it exists, URLs are dropped.
    using StateProvider = std::function<AppState*()>;

    AppDelegate(StateProvider state, QString socketPath, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    // Starts answering on the instance socket; false when that is not possible.
    bool setupURLHandler();

    // The "get URL" event; no text means the request carried no URL.
    void handleGetURLEvent(const std::optional<QString>& urlText);

    // What `quillsay --toggle` runs in this instance (the recording toggle, once it is wired).
    void setToggleHandler(std::function<void()> handler) { m_toggle = std::move(handler); }

    // A request from another process, or one this process was started with.
    QString handleRequest(const desktop::InstanceRequest& request);

    QString socketPath() const { return m_socketPath; }
    // True once this instance answers on its socket.
    bool isHandlingURLs() const { return m_server != nullptr; }

private:
    StateProvider m_state;
    QString m_socketPath;
    std::unique_ptr<desktop::InstanceServer> m_server;
    std::function<void()> m_toggle;
};

} // namespace quillsay

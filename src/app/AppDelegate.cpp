/*
 * Answers requests from other processes of the app over the instance socket: a URL is checked,
 * logged and handed to the app state on that object's thread; a toggle is forwarded to the
 * registered handler; a ping only gets an empty answer. setupURLHandler, run from
 * applicationDidFinishLaunching, creates the server; until then, or when listening fails, no
 * request is answered. Text that QUrl rejects is logged through maskSecretsInUnparsedURL.
 */
#include "app/AppDelegate.h"

#include "platform/Logger.h"
#include "state/AppState.h"
#include "state/Diagnostics.h"

#include <QApplication>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <QWidget>

namespace quillsay {
namespace {

// Brings this application's visible windows to the front. With no window open (only the tray
// icon) there is nothing to bring forward.
void activateApplication()
{
    // Without a QApplication, for example under a plain QCoreApplication, there are no top-level
    // widgets to raise.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

} // namespace

QString maskSecretsInUnparsedURL(const QString& text)
{
    // A piece starts at the beginning or after a separator; its value runs to the next separator
    // but a slash (tokens may hold one). Names count after percent-decoding, in any letter case,
    // without surrounding blanks.
    static const QRegularExpression piece(QStringLiteral(R"re((^|[?&#;/])([^?&#;/=]*)=([^?&#;]*))re"));
    static const QStringList secretNames = {QStringLiteral("code"), QStringLiteral("accesstoken"),
                                            QStringLiteral("access_token"), QStringLiteral("token"),
                                            QStringLiteral("refresh_token"), QStringLiteral("id_token")};
    QString masked;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator pieces = piece.globalMatch(text);
    while (pieces.hasNext()) {
        const QRegularExpressionMatch match = pieces.next();
        QString name = match.captured(2);
        // "+" is decoded as a space before percent-decoding, so a name such as "TOKEN+" becomes
        // "token" after trimming and lower-casing.
        name.replace(QLatin1Char('+'), QLatin1Char(' '));
        name = QUrl::fromPercentEncoding(name.toUtf8()).trimmed().toLower();
        // An empty value has nothing to hide and is left as it is.
        if (!secretNames.contains(name) || match.captured(3).isEmpty())
            continue;
        // The text between the previous masked value and this one is copied unchanged; copied then
        // points past this value.
        masked += text.mid(copied, match.capturedStart(3) - copied) + redactedValue;
        copied = match.capturedEnd(3);
    }
    return masked + text.mid(copied);
}

AppDelegate::AppDelegate(StateProvider state, QString socketPath, QObject* parent)
    : QObject(parent), m_state(std::move(state)), m_socketPath(std::move(socketPath))
{
    Logger::print(QStringLiteral("📱 AppDelegate: Initializing"));
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    Logger::print(QStringLiteral("📱 AppDelegate: Application Did Finish Launching"));
    setupURLHandler();
}

bool AppDelegate::setupURLHandler()
{
    Logger::print(QStringLiteral("🔗 Setting up URL handler"));
    // The server is owned by m_server, so the callback capturing this is destroyed together with
    // the delegate.
    m_server = std::make_unique<desktop::InstanceServer>(
        m_socketPath, [this](const desktop::InstanceRequest& request) { return handleRequest(request); });
    QString error;
    if (!m_server->listen(&error)) {
        Logger::print(QStringLiteral("❌ URL handler not registered: ") + error);
        // Dropping the server makes isHandlingURLs report false.
        m_server.reset();
        return false;
    }
    Logger::print(QStringLiteral("✅ URL handler registered"));
    Logger::print(QStringLiteral("🔍 Current event handlers: ") + QStringLiteral("url, toggle, ping on ") + m_socketPath);
    return true;
}

QString AppDelegate::handleRequest(const desktop::InstanceRequest& request)
{
    switch (request.kind) {
    case desktop::InstanceRequest::Kind::url:
        handleGetURLEvent(request.argument);
        return {};
    case desktop::InstanceRequest::Kind::toggle:
        // Answered with an error text when no handler is set, rather than accepted silently.
        if (!m_toggle)
            return QStringLiteral("toggle is not available in this build");
        // Queued, so the request is answered at once and the handler runs later on this object's
        // thread; m_toggle is checked again because it may be changed before then.
        QMetaObject::invokeMethod(this, [this] { if (m_toggle) m_toggle(); }, Qt::QueuedConnection);
        return {};
    case desktop::InstanceRequest::Kind::ping:
        return {};
    }
    // Reached only for a kind value outside the enum.
    return QStringLiteral("unknown request");
}

void AppDelegate::handleGetURLEvent(const std::optional<QString>& urlText)
{
    Logger::print(QStringLiteral("🔗 URL Event received"));
    if (!urlText) {
        Logger::print(QStringLiteral("❌ Failed to get URL string from event"));
        return;
    }
    // StrictMode makes malformed text fail instead of being repaired by tolerant parsing.
    const QUrl url(*urlText, QUrl::StrictMode);
    if (urlText->isEmpty() || !url.isValid()) {
        Logger::print(QStringLiteral("❌ Failed to create URL from string: ") + maskSecretsInUnparsedURL(*urlText));
        return;
    }
    Logger::print(QStringLiteral("✅ Processing URL: ") + printableURL(url));
    for (const QString& line : urlDetailLines(url))
        Logger::print(line);

    // The state is fetched per event; QPointer lets the queued call skip when the AppState is
    // destroyed before it runs.
    QPointer<AppState> state(m_state ? m_state() : nullptr);
    if (!state) {
        Logger::print(QStringLiteral("❌ AppState not configured"));
        return;
    }
    // Queued onto the state's thread, which may not be the thread serving the socket; the window
    // is raised before the URL is handled.
    QMetaObject::invokeMethod(
        state.data(),
        [state, url] {
            if (!state)
                return;
            activateApplication();
            state->handleURL(url);
        },
        Qt::QueuedConnection);
}

} // namespace quillsay

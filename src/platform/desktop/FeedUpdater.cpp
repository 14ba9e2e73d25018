/*
 * Checks a JSON release feed on demand. checkForUpdates sends one GET, and the finished handler
 * passes either the body or an error text to finish. finish compares the feed's "version" with the
 * running version, shows a single alert, and opens the feed's "url" if the user picks Download.
 * m_checking blocks a second check while one is running.
 */
#include "platform/desktop/FeedUpdater.h"

#include "platform/Alerts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QVersionNumber>

#include <memory>

namespace quillsay::desktop {

FeedUpdater::FeedUpdater(const QUrl& feed, const QString& currentVersion, Alerts* alerts,
                         std::function<void(const QUrl&)> openUrl, QObject* parent)
    : Updater(parent), m_feed(feed), m_currentVersion(currentVersion), m_alerts(alerts), m_openUrl(std::move(openUrl))
{
}

bool FeedUpdater::isUsableFeed(const QUrl& feed)
{
    // A host is required, so relative and file URLs are never usable.
    if (!feed.isValid() || feed.host().isEmpty())
        return false;
    if (feed.scheme() == QLatin1String("https"))
        return true;
    // Plain http is accepted only for these two loopback names.
    return feed.scheme() == QLatin1String("http")
           && (feed.host() == QLatin1String("localhost") || feed.host() == QLatin1String("127.0.0.1"));
}

bool FeedUpdater::canCheckForUpdates() const { return isUsableFeed(m_feed) && !m_checking; }

void FeedUpdater::setChecking(bool checking)
{
    // Comparing before and after makes the signal fire only when the answer flips; with an
    // unusable feed it never fires.
    const bool before = canCheckForUpdates();
    m_checking = checking;
    if (canCheckForUpdates() != before)
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void FeedUpdater::checkForUpdates()
{
    // Ignored while a check is running or when the feed is unusable.
    if (!canCheckForUpdates())
        return;
    setChecking(true);
    QNetworkRequest request(m_feed);
    // The transfer is abandoned after 30 seconds without data.
    request.setTransferTimeout(30000);
    // Unlike the service's requests, the feed carries no token and nothing of the user's, and a
    // release file is often served by a download host the published address redirects to: those
    // redirects are followed, but only to https, so a plain-http feed (allowed on localhost)
    // cannot hand the check to a server nobody can vouch for.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    QNetworkReply* reply = m_network.get(request);
    // Shared because both handlers need the flag and outlive this call.
    auto refusedRedirect = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::redirected, this, [reply, refusedRedirect](const QUrl& target) {
        if (target.scheme() == QLatin1String("https")) {
            // Under UserVerifiedRedirectPolicy, the redirect is followed only after this signal.
            emit reply->redirectAllowed();
            return;
        }
        *refusedRedirect = true;
        // The abort ends the reply with an error; the flag makes finish report the refused
        // redirect instead of the abort's text.
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, refusedRedirect] {
        // deleteLater, because the reply is still emitting its own signal.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (*refusedRedirect)
            finish({}, QStringLiteral("the release feed redirected to an address that is not https"));
        else if (reply->error() != QNetworkReply::NoError)
            finish({}, reply->errorString());
        else if (status != 200)
            finish({}, QStringLiteral("the release feed answered %1").arg(status));
        else
            finish(reply->read(1 << 20), {});
    });
}

void FeedUpdater::finish(const QByteArray& body, const QString& error)
{
    setChecking(false);
    Alerts::Alert alert;
    alert.buttons = {QStringLiteral("OK")};
    // A body that is not JSON gives an empty object, so the version comes out null and is reported
    // as unreadable.
    const QJsonObject feed = QJsonDocument::fromJson(body).object();
    const QVersionNumber latest = QVersionNumber::fromString(feed.value(QStringLiteral("version")).toString());
    const QUrl download(feed.value(QStringLiteral("url")).toString());
    if (!error.isEmpty() || latest.isNull()) {
        alert.style = Alerts::Style::warning;
        alert.message = QStringLiteral("Could not check for updates");
        alert.informativeText = error.isEmpty() ? QStringLiteral("The release feed could not be read.") : error;
    } else if (latest > QVersionNumber::fromString(m_currentVersion)) {
        alert.style = Alerts::Style::informational;
        alert.message = QStringLiteral("Quillsay %1 is available").arg(latest.toString());
        alert.informativeText = QStringLiteral("You have version %1.").arg(m_currentVersion);
        // Download is offered only for an https address; otherwise the alert keeps the single OK
        // button.
        if (download.scheme() == QLatin1String("https"))
            alert.buttons = {QStringLiteral("Download"), QStringLiteral("Later")};
    } else {
        alert.style = Alerts::Style::informational;
        alert.message = QStringLiteral("You're up to date");
        alert.informativeText = QStringLiteral("Quillsay %1 is the newest version.").arg(m_currentVersion);
    }
    // Without an Alerts object the result is dropped, after the check has already been marked
    // finished.
    if (!m_alerts)
        return;
    const int choice = m_alerts->run(alert);
    // Choice 0 is the first button; requiring two buttons keeps a lone OK from opening anything.
    if (choice == 0 && alert.buttons.size() == 2 && m_openUrl)
        m_openUrl(download);
}

} // namespace quillsay::desktop

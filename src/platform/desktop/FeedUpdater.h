#pragma once

#include "platform/Updater.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <functional>

namespace quillsay {
class Alerts;
}

namespace quillsay::desktop {

// Checks a release feed on demand: a JSON document {"version": "1.2.0", "url": "https://…"} at an
// https:// address (http:// only on this machine, for development), following redirects only to
// https:// addresses. It can check once it has a feed and while no check is running; the answer is
// shown as an alert.
class FeedUpdater final : public Updater {
    Q_OBJECT

public:
    FeedUpdater(const QUrl& feed, const QString& currentVersion, Alerts* alerts,
                std::function<void(const QUrl&)> openUrl, QObject* parent = nullptr);

    bool canCheckForUpdates() const override;
    void checkForUpdates() override;

    // Accepts https, and http only for the local machine.
    static bool isUsableFeed(const QUrl& feed);

private:
    void finish(const QByteArray& body, const QString& error);
    void setChecking(bool checking);

    QUrl m_feed;
    QString m_currentVersion;
    Alerts* m_alerts;
    std::function<void(const QUrl&)> m_openUrl;
    QNetworkAccessManager m_network;
    bool m_checking = false;
};

} // namespace quillsay::desktop

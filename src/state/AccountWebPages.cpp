// The account's web pages in the browser, signed in.

#include "state/Account.h"

#include "platform/Logger.h"
#include "platform/UrlOpener.h"
#include "state/ServiceConnection.h"
#include "state/Diagnostics.h"
#include "state/ServiceRequests.h"

#include <QPointer>

#include <cstdio>

namespace quillsay {

bool Account::openWebPage(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    // The address must parse strictly and have both a scheme and a host. "mailto:x" or a bare path
    // is refused and printed before the opener is asked.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        std::printf("❌ Not a web address: %s\n", qUtf8Printable(address));
        return false;
    }
    // Without an opener the page counts as not opened, and nothing is printed.
    if (!m_urlOpener)
        return false;
    return m_urlOpener->openURL(url);
}

QString Account::authenticatedWebURL(const QString& path) const
{
    // The path is appended to the base unchanged. On the hosted service with a token, "/billing"
    // becomes webBaseURL + "/billing?accessToken=" followed by the token.
    QString url = QString::fromStdString(m_service->origins().webBaseURL) + path;
    // Any user of the computer can read the address a browser is started with.
    if (m_accessToken && !m_service->isOwnService())
        url += QStringLiteral("?accessToken=") + *m_accessToken;
    return url;
}

void Account::openAccountWebPage(const QString& path)
{
    // When signed out, or on the hosted service, no one-time code is needed, and the page opens at
    // once through authenticatedWebURL.
    if (!m_accessToken || !m_service->isOwnService()) {
        openWebPage(authenticatedWebURL(path));
        return;
    }
    const QString page = QString::fromStdString(m_service->origins().webBaseURL) + path;
    QPointer<Account> weak(this);
    service::send(m_http, this, service::bearerPost(m_service->origins(), "/auth/page-code", *m_accessToken, m_requestTimeout),
                  [weak, page](const HttpResult& result) {
                      if (!weak)
                          return;
                      // Anything other than a 201 with a decodable body counts as no code. The log
                      // and the notification then give the status, or the network error when no
                      // answer came.
                      const auto code = result.isHttpResponse() && result.status == 201
                                            ? decodeRecord<PageCodeResponse>(result.body.toStdString())
                                            : Decoded<PageCodeResponse>::failure({});
                      if (!code) {
                          const QString why = result.isHttpResponse()
                                                  ? QStringLiteral("the service answered %1").arg(result.status)
                                                  : result.errorDescription;
                          Logger::print(QStringLiteral("❌ No sign-in code for %1: %2").arg(page, why));
                          weak->showNotification(QStringLiteral("The page cannot be opened"), why);
                          return;
                      }
                      // The code is percent-encoded so that characters such as "&" or "+" in it
                      // reach the page as one query value.
                      weak->openWebPage(page + QStringLiteral("?code=") +
                                        QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(code->code))));
                  });
}

} // namespace quillsay

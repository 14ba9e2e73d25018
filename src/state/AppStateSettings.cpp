// What the settings window asks of AppState besides the settings themselves: web pages in the
// browser (the account's signed in) and the page-view event of its sidebar.

#include "platform/Logger.h"
#include "platform/UrlOpener.h"
#include "state/AppState.h"
#include "state/Diagnostics.h"
#include "state/ServiceRequests.h"

#include <QPointer>

#include <cstdio>

namespace quillsay {

// StrictMode parsing plus the scheme and host checks reject relative or bare text: "/account" and
// "example.com" both have no host and print the error. Otherwise the opener's own result is
// returned, or false when there is no opener.
bool AppState::openWebPage(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        std::printf("❌ Not a web address: %s\n", qUtf8Printable(address));
        return false;
    }
    if (!m_urlOpener)
        return false;
    return m_urlOpener->openURL(url);
}

// False whenever the service choice is disabled. Otherwise it is true only for this computer or a
// chosen server, never for the hosted service or an unset choice.
bool AppState::isOwnService() const
{
    const std::optional<ServiceChoice> choice = m_serviceChoiceEnabled ? serviceChoice() : std::nullopt;
    return choice == ServiceChoice::thisComputer || choice == ServiceChoice::server;
}

// With no token, or on the hosted service, the page opens through authenticatedWebURL. Otherwise
// the service is first asked for a one-time code; only a 201 whose body decodes counts. For path
// "/account", the browser gets webBaseURL + "/account?code=" followed by the percent-encoded code.
void AppState::openAccountWebPage(const QString& path)
{
    if (!m_accessToken || !isOwnService()) {
        openWebPage(authenticatedWebURL(path));
        return;
    }
    const QString page = QString::fromStdString(serviceOrigins().webBaseURL) + path;
    QPointer<AppState> weak(this);
    service::send(m_http, this, service::bearerPost(serviceOrigins(), "/auth/page-code", *m_accessToken, m_requestTimeout),
                  [weak, page](const HttpResult& result) {
                      if (!weak)
                          return;
                      const auto code = result.isHttpResponse() && result.status == 201
                                            ? decodeRecord<PageCodeResponse>(result.body.toStdString())
                                            : Decoded<PageCodeResponse>::failure({});
                      if (!code) {
                          // The notification names either the HTTP status, for example "the
                          // service answered 500", or the transport error when no response came
                          // back.
                          const QString why = result.isHttpResponse()
                                                  ? QStringLiteral("the service answered %1").arg(result.status)
                                                  : result.errorDescription;
                          Logger::print(QStringLiteral("❌ No sign-in code for %1: %2").arg(page, why));
                          weak->showNotification(QStringLiteral("The page cannot be opened"), why);
                          return;
                      }
                      weak->openWebPage(page + QStringLiteral("?code=") +
                                        QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(code->code))));
                  });
}

void AppState::trackSettingsView(SettingsPage page, const QString& source)
{
    if (m_analytics)
        m_analytics->trackSettingsView(title(page), source);
}

} // namespace quillsay

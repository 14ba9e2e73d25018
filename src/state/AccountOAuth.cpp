// The partner sign-in: PKCE values, the authorize page, the callback
// checks and the code exchange.

#include "state/Account.h"

#include "platform/Logger.h"
#include "platform/SecureRandom.h"
#include "platform/UrlOpener.h"
#include "service/Pkce.h"
#include "state/CodeChallenge.h"
#include "state/Collaborators.h"
#include "state/Diagnostics.h"
#include "state/ServiceConnection.h"
#include "state/ServiceRequests.h"

#include <QPointer>

namespace quillsay {
namespace {

// Holds the result of scanning a callback's query. Code and state stay empty both when their name
// never appears and when its first item has no "=", so the caller sees those two cases alike.
// hasItems is set once the query has any item at all.
struct CallbackValues {
    std::optional<QString> code;
    std::optional<QString> state;
    bool hasItems = false;
};

// The first "code" and the first "state" item. An item without "=" has no value; "code=" has an
// empty one. Names and values are percent-decoded; "+" stays a plus sign.
CallbackValues callbackValues(const QUrl& url)
{
    CallbackValues values;
    if (!url.hasQuery())
        return values;
    // The fully encoded query still has "%26" and "%3D" escaped, so items are split on "&" and "="
    // before decoding. An encoded ampersand therefore stays inside its value: "code=a%26b&state=s"
    // gives code "a&b" and state "s".
    const QString query = url.query(QUrl::FullyEncoded);
    bool seenCode = false;
    bool seenState = false;
    for (const QString& item : query.split(QLatin1Char('&'))) {
        values.hasItems = true;
        // Only the first "=" splits an item, so "state=x=y" yields the name "state" with the value
        // "x=y".
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString name = QUrl::fromPercentEncoding((equals < 0 ? item : item.left(equals)).toUtf8());
        std::optional<QString> value;
        if (equals >= 0)
            value = QUrl::fromPercentEncoding(item.mid(equals + 1).toUtf8());
        // Only the first item of each name counts, even when it has no value.
        if (name == QLatin1String("code") && !seenCode) {
            seenCode = true;
            values.code = value;
        } else if (name == QLatin1String("state") && !seenState) {
            seenState = true;
            values.state = value;
        }
    }
    return values;
}

} // namespace

// Makes a fresh verifier, its challenge and a state on every call, replacing any attempt under
// way. A callback carrying an earlier page's state then no longer matches oauthState. Both values
// are kept before the browser opens, because the callback can only be checked against them.
void Account::startDriftnoteOAuth()
{
    const std::string verifier = pkce::generateCodeVerifier(systemRandomBytes);
    const std::string challenge = pkce::generateCodeChallenge(verifier);
    const std::string state = pkce::generateOAuthState(systemRandomBytes);
    oauthCodeVerifier = QString::fromStdString(verifier);
    oauthState = QString::fromStdString(state);

    // The authorize address is built from the current service connection's partner origin with the
    // state and the challenge. Only the challenge is sent here; the verifier stays in the app
    // until the code exchange.
    const QString text = QString::fromStdString(pkce::authorizeURL(m_service->origins().partnerAuthorizeURL, state, challenge));
    if (m_analytics)
        m_analytics->track(QStringLiteral("Driftnote OAuth Started"));

    // In strict mode an address with characters that need escaping is invalid. An invalid or
    // scheme-less address returns here with the attempt's verifier and state still set.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    Logger::print(QStringLiteral("🔗 Opening Driftnote OAuth: ") + text);
    // With no opener nothing happens and nothing is logged. When the opener fails, the failure is
    // only logged and the pending attempt stays.
    if (m_urlOpener && !m_urlOpener->openURL(url))
        Logger::print(QStringLiteral("❌ Could not open the browser for: ") + text);
}

void Account::handleOAuthCallback(const QUrl& url)
{
    const CallbackValues values = callbackValues(url);
    // A callback without a code or state, including an item without "=", ends here before any
    // request is sent. The pending attempt stays, so a later correct callback can still complete
    // it.
    if (!values.hasItems || !values.code || !values.state) {
        Logger::print(QStringLiteral("❌ Invalid OAuth callback: missing code or state"));
        return;
    }
    // Exact, case-sensitive comparison with the pending attempt's state.
    if (!oauthState || *values.state != *oauthState) {
        Logger::print(QStringLiteral("❌ OAuth state mismatch"));
        return;
    }
    if (!oauthCodeVerifier) {
        Logger::print(QStringLiteral("❌ Missing code verifier"));
        return;
    }

    Logger::print(QStringLiteral("🔄 Exchanging OAuth code for tokens..."));
    QPointer<Account> weak(this);
    // The code from the address goes out with the verifier kept since startDriftnoteOAuth, the
    // value the challenge on the authorize page was made from.
    exchangeOAuthCode(*values.code, *oauthCodeVerifier,
                      [weak](const std::optional<QuillsayAuthResponse>& response, const OAuthError& error) {
                          // The account may be gone when the reply arrives; then nothing runs.
                          if (!weak)
                              return;
                          if (response)
                              weak->handleOAuthSuccess(*response);
                          else
                              weak->handleOAuthFailure(error);
                          // The attempt is cleared after success and after failure alike. A
                          // repeated callback with the same state is then refused as a state
                          // mismatch.
                          weak->oauthCodeVerifier.reset();
                          weak->oauthState.reset();
                      });
}

void Account::exchangeOAuthCode(
    const QString& code, const QString& verifier,
    std::function<void(const std::optional<QuillsayAuthResponse>&, const OAuthError&)> completion)
{
    // The request body holds the code, the verifier and pkce::redirectUri, encoded as a record and
    // sent as a JSON POST with the account's request timeout.
    const OAuthExchangeRequest body{code.toStdString(), verifier.toStdString(), std::string(pkce::redirectUri)};
    const HttpRequest request =
        service::jsonPost(m_service->origins(), "/auth/driftnote-oauth", encodeRecord(body), m_requestTimeout);
    QPointer<Account> weak(this);
    service::send(m_http, this, request, [weak, completion](const HttpResult& result) {
        if (!weak)
            return;
        // A request that got no HTTP answer, such as a timeout or an unreachable service, is
        // reported as a transport error carrying the network layer's description.
        if (!result.isHttpResponse()) {
            completion(std::nullopt, OAuthError{OAuthError::Kind::transport, result.errorDescription});
            return;
        }
        // Only status 201 counts as success. A 201 whose body does not decode into
        // QuillsayAuthResponse becomes a decoding error with the decoder's message.
        if (result.status == 201) {
            const auto decoded = decodeRecord<QuillsayAuthResponse>(result.body.toStdString());
            if (decoded)
                completion(decoded.value(), {});
            else
                completion(std::nullopt, OAuthError{OAuthError::Kind::decoding, QString::fromStdString(decoded.error())});
            return;
        }
        // Any other answer may still carry a token (a 200, say): it is never printed.
        const QString text = redactTokenInBody(service::utf8Text(result.body).value_or(QStringLiteral("Unknown error")));
        Logger::print(QStringLiteral("❌ Token exchange failed: ") + text);
        completion(std::nullopt, OAuthError{OAuthError::Kind::exchangeFailed, text});
    });
}

void Account::handleOAuthSuccess(const QuillsayAuthResponse& response)
{
    Logger::print(QStringLiteral("✅ OAuth success, logging in user: ") + QString::fromStdString(response.user.email));
    setAccessToken(QString::fromStdString(response.token));
    setUser(response.user);
    setDriftnoteEntitlement(response.driftnoteEntitlement);
    showNotification(QStringLiteral("Welcome!"), QStringLiteral("Quillsay Pro activated via Driftnote."));
    if (m_analytics) {
        const auto& entitlement = response.driftnoteEntitlement;
        // The plan is reported as "unknown" both when the response has no entitlement and when the
        // entitlement has no plan name.
        const QString plan = entitlement && entitlement->planName ? QString::fromStdString(*entitlement->planName)
                                                                   : QStringLiteral("unknown");
        m_analytics->track(QStringLiteral("Driftnote OAuth Success"), {{QStringLiteral("plan_name"), plan}});
    }
}

void Account::handleOAuthFailure(const OAuthError& error)
{
    // debugText wraps a refused exchange as exchangeFailed("…") and prints transport and decoding
    // errors as their bare text.
    Logger::print(QStringLiteral("❌ OAuth failed: ") + error.debugText());
    showNotification(QStringLiteral("Connection Failed"), QStringLiteral("Failed to connect to Driftnote. Please try again."));
    if (m_analytics)
        m_analytics->track(QStringLiteral("Driftnote OAuth Failed"), {{QStringLiteral("error"), error.localizedDescription()}});
}

// Notifications are only written to the log here; no window or system notice is shown.
void Account::showNotification(const QString& title, const QString& message)
{
    Logger::print(QStringLiteral("📢 Notification: ") + title + QStringLiteral(" - ") + message);
}

} // namespace quillsay

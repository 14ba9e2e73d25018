#pragma once

#include "service/Records.h"
#include "state/AccountTypes.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillsay {

class AnalyticsRecorder;
class HttpSession;
class SecretStore;
class ServiceConnection;
class SettingsStore;
class UrlOpener;

// Who is signed in to the service in use: the e-mail and partner sign-ins, the access token (kept
// in the secret store), the user record, the word-usage counters, and the account's web pages. It
// signs in to the service on this computer by itself whenever that service answers. Lives on the
// main thread; completions run there, and every change of a published field emits its signal.
class Account : public QObject {
    Q_OBJECT

public:
    struct Seams {
        SettingsStore* defaults = nullptr; // required: the user record and the counters
        SecretStore* secrets = nullptr;    // required: the access token
        ServiceConnection* service = nullptr; // required: where the requests go
        AnalyticsRecorder* analytics = nullptr;
        HttpSession* http = nullptr;    // without it the requests fail as unreachable
        UrlOpener* urlOpener = nullptr; // the default browser
        std::chrono::milliseconds requestTimeout = std::chrono::seconds(60);
        // Reads the stored token on a thread of its own (see isAccessTokenPending()).
        bool readAccessTokenInBackground = false;
    };

    // Reads the stored token, user and counters; nothing is written back.
    explicit Account(const Seams& seams, QObject* parent = nullptr);

    const std::optional<QString>& accessToken() const { return m_accessToken; }
    void setAccessToken(const std::optional<QString>& token);
    // The stored token is still being read from the secret store: neither signed in nor out yet.
    bool isAccessTokenPending() const { return m_accessTokenPending; }
    const std::optional<UserResponse>& user() const { return m_user; }
    void setUser(const std::optional<UserResponse>& user);
    std::optional<std::int64_t> periodStartDate() const { return m_periodStartDate; }
    void setPeriodStartDate(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodEndDate() const { return m_periodEndDate; }
    void setPeriodEndDate(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodWordsUsed() const { return m_periodWordsUsed; }
    void setPeriodWordsUsed(std::optional<std::int64_t> value);
    std::optional<std::int64_t> periodWordsLimit() const { return m_periodWordsLimit; }
    void setPeriodWordsLimit(std::optional<std::int64_t> value);
    std::optional<std::int64_t> lifetimeWordsUsed() const { return m_lifetimeWordsUsed; }
    void setLifetimeWordsUsed(std::optional<std::int64_t> value);
    const std::optional<DriftnoteEntitlement>& driftnoteEntitlement() const { return m_driftnoteEntitlement; }
    void setDriftnoteEntitlement(const std::optional<DriftnoteEntitlement>& entitlement);

    // Signs in by e-mail; the completion gets no error on success. The account state is applied
    // in a queued main-thread turn after the completion has been called.
    void login(const QString& email, const QString& password,
               std::function<void(const std::optional<AccountError>&)> completion = {});
    // Never fails to its caller; a refused token signs the user out.
    void fetchUser(std::function<void()> completion = {});
    void fetchUsageStats(std::function<void(const AccountOutcome<UsageStatsResponse>&)> completion = {});
    // Applies the counters in a queued main-thread turn, also when called on the main thread.
    void updateUsage(const UsageStatsResponse& usage);
    void signOut();
    void refreshAccount(std::function<void()> completion = {});
    // The usage, then the user, a turn after the start (a failed usage read is ignored).
    void refreshAtStartUp();

    // The partner sign-in (AccountOAuth.cpp): the authorize page in the browser, then the
    // quillsay://oauth-callback address it comes back with.
    void startDriftnoteOAuth();
    void handleOAuthCallback(const QUrl& url);
    void exchangeOAuthCode(const QString& code, const QString& verifier,
                           std::function<void(const std::optional<QuillsayAuthResponse>&, const OAuthError&)> completion);
    void handleOAuthSuccess(const QuillsayAuthResponse& response);
    void handleOAuthFailure(const OAuthError& error);
    // The partner sign-in under way.
    std::optional<QString> oauthCodeVerifier;
    std::optional<QString> oauthState;

    // The account's web pages (AccountWebPages.cpp). webBaseURL + path, with "?accessToken=" and
    // the stored token appended when signed in to the hosted service. Our own service (this
    // computer, a server) never gets the token in an address: its pages open with a one-time code
    // instead (openAccountWebPage).
    QString authenticatedWebURL(const QString& path) const;
    // Opens a page of the account in the browser, signed in: through authenticatedWebURL, or, for
    // our own service, with a one-time code the service gives for the token. A code that does not
    // come is said in a notification, and no page opens.
    void openAccountWebPage(const QString& path);
    // A web page in the default browser; false when the address is not an absolute URL or nothing
    // opened it.
    bool openWebPage(const QString& address);
    void showNotification(const QString& title, const QString& message);

signals:
    void accessTokenChanged();
    void userChanged();
    void periodStartDateChanged();
    void periodEndDateChanged();
    void periodWordsUsedChanged();
    void periodWordsLimitChanged();
    void lifetimeWordsUsedChanged();
    void driftnoteEntitlementChanged();
    // The stored token has been read (at once, or from its thread): the start-up can go on.
    void storedAccessTokenRead();
    // An e-mail sign-in has just been applied.
    void signedIn();

private:
    void readStoredAccessToken(bool inBackground);
    void storedAccessTokenArrived(const std::optional<QString>& token);
    void assignStoredInteger(std::optional<std::int64_t>& field, std::optional<std::int64_t> value, const QString& key,
                             void (Account::*changed)());
    // The service on this computer (AccountLocalSignIn.cpp): its account is made on first use with
    // a random password that only the secret store keeps, and Quillsay signs in by itself.
    void signInToLocalService();
    void createLocalAccount(int attempt);
    void signInLocally(const QString& email, const QString& password, bool mayCreateAccount);

    SettingsStore* m_defaults;
    SecretStore* m_secrets;
    ServiceConnection* m_service;
    AnalyticsRecorder* m_analytics;
    HttpSession* m_http;
    UrlOpener* m_urlOpener;
    std::chrono::milliseconds m_requestTimeout;

    bool m_accessTokenPending = false;
    std::optional<QString> m_accessToken;
    std::optional<UserResponse> m_user;
    std::optional<std::int64_t> m_periodStartDate;
    std::optional<std::int64_t> m_periodEndDate;
    std::optional<std::int64_t> m_periodWordsUsed;
    std::optional<std::int64_t> m_periodWordsLimit;
    std::optional<std::int64_t> m_lifetimeWordsUsed;
    std::optional<DriftnoteEntitlement> m_driftnoteEntitlement;
};

} // namespace quillsay

// E-mail sign-in, the signed-in user, the word-usage counters, sign-out and account refresh.

#include "state/AppState.h"

#include "platform/Logger.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "service/InternetDateTime.h"
#include "state/Diagnostics.h"
#include "state/QueueOnMain.h"
#include "state/ServiceRequests.h"

#include <QPointer>
#include <QTimer>

namespace quillsay {
namespace {

// Shared by every login failure once the service has answered, so the caller sees the same text
// for a wrong password and for a bad usage answer.
const QString loginFailed = QStringLiteral("Login failed, please try again");

// Returns an empty value when the text does not parse. The period dates below are then cleared
// rather than kept.
std::optional<std::int64_t> secondsSince1970(const std::string& text)
{
    return parseInternetDateTime(text);
}

} // namespace

const ServiceOrigins& AppState::serviceOrigins() const
{
    // Origins given at creation take precedence; otherwise the current ones apply.
    return m_origins ? *m_origins : currentOrigins();
}

// Two requests in sequence: POST /auth/login must answer 201, then GET /talk/usage with the new
// token must answer 200. Only then are token, user and counters applied. Example: a 401 from login
// gives AccountError{"login", 401, loginFailed} and stores nothing.
void AppState::login(const QString& email, const QString& password,
                     std::function<void(const std::optional<AccountError>&)> completion)
{
    // Copied once so both requests go to the same service with the same timeout.
    const ServiceOrigins origins = serviceOrigins();
    const auto timeout = m_requestTimeout;
    auto finish = [completion](const std::optional<AccountError>& error) {
        if (completion)
            completion(error);
    };
    const HttpRequest request = service::jsonPost(origins, "/auth/login",
                                                  encodeRecord(LoginRequest{email.toStdString(), password.toStdString()}),
                                                  timeout);
    // The callbacks check this pointer and return without calling completion when the state is
    // gone.
    QPointer<AppState> weak(this);
    service::send(m_http, this, request, [weak, finish, origins, timeout](const HttpResult& signIn) {
        if (!weak)
            return;
        // No HTTP response at all is reported as "network" with status -1 and the transport's
        // description.
        if (!signIn.isHttpResponse()) {
            finish(AccountError{QStringLiteral("network"), -1, signIn.errorDescription});
            return;
        }
        if (signIn.status != 201) {
            finish(AccountError{QStringLiteral("login"), signIn.status, loginFailed});
            return;
        }

        // From here on every failure is reported alike, and no inner error reaches the caller.
        const QByteArray signInBody = signIn.body;
        // Logs the decode error and the sign-in body with its token redacted, then reports a plain
        // login failure with status -1.
        auto failInside = [finish, signInBody](const QString& error) {
            Logger::print(QStringLiteral("Decoding error: ") + error);
            if (const auto text = service::utf8Text(signInBody))
                Logger::print(QStringLiteral("Raw server response: ") + redactTokenInBody(*text));
            finish(AccountError{QStringLiteral("login"), -1, loginFailed});
        };

        const auto decoded = decodeRecord<LoginResponse>(signInBody.toStdString());
        if (!decoded) {
            failInside(QString::fromStdString(decoded.error()));
            return;
        }
        const LoginResponse response = decoded.value();
        // The stored token stays as it is until everything has arrived.
        const HttpRequest usageRequest =
            service::bearerGet(origins, "/talk/usage", QString::fromStdString(response.token), timeout);
        service::send(weak->m_http, weak, usageRequest, [weak, finish, failInside, response](const HttpResult& usage) {
            if (!weak)
                return;
            if (!usage.isHttpResponse()) {
                // Usage failures go through failInside, so their network or status detail is only
                // logged as debug text.
                failInside(AccountError{QStringLiteral("network"), -1, usage.errorDescription}.debugText());
                return;
            }
            if (usage.status != 200) {
                failInside(AccountError{QString(), -1, QStringLiteral("Failed to fetch usage stats")}.debugText());
                return;
            }
            const auto counters = decodeRecord<UsageStatsResponse>(usage.body.toStdString());
            if (!counters) {
                failInside(QString::fromStdString(counters.error()));
                return;
            }
            const UsageStatsResponse stats = counters.value();
            // Queued, so this block runs in a later event-loop turn: the completion at 438 fires
            // before the token and user are stored.
            QMetaObject::invokeMethod(
                weak.data(),
                [weak, response, stats] {
                    if (!weak)
                        return;
                    // The token is set before updateUsage because updateUsage captures the current
                    // token and drops the counters if it changes. Called earlier, it would capture
                    // the old token.
                    weak->setAccessToken(QString::fromStdString(response.token));
                    weak->setUser(response.user);
                    weak->updateUsage(stats);
                    Logger::print(QStringLiteral("✅ Logged in as ") + QString::fromStdString(response.user.email));
                    if (weak->m_analytics) {
                        weak->m_analytics->identifyUser(response.user);
                        weak->m_analytics->track(QStringLiteral("App Login Success"));
                    }
                    // The first screen after signing in says what is left to do: a permission to
                    // grant, or a shortcut that another program holds (its card offers the ways out).
                    if (!weak->m_permissions->missingPermissions().first || weak->isShortcutTaken())
                        weak->openSettings(SettingsPage::permissions);
                },
                Qt::QueuedConnection);
            finish(std::nullopt);
        });
    });
}

// With no token, only the completion runs. A transport failure changes nothing. Any HTTP answer
// other than a decodable 200 is taken as a refusal and signs the user out.
void AppState::fetchUser(std::function<void()> completion)
{
    auto done = [completion] {
        if (completion)
            completion();
    };
    if (!m_accessToken) {
        done();
        return;
    }
    // Captured to tell, when the answer lands, whether it still concerns the current token.
    const QString token = *m_accessToken;
    QPointer<AppState> weak(this);
    service::send(m_http, this, service::bearerGet(serviceOrigins(), "/users/me", token, m_requestTimeout),
                  [weak, done, token](const HttpResult& result) {
                      if (!weak)
                          return;
                      if (!result.isHttpResponse()) {
                          Logger::print(QStringLiteral("Failed to fetch user data: ") + result.errorDescription);
                          done();
                          return;
                      }
                      std::optional<UserResponse> user;
                      // A non-200 status and an undecodable body both leave user empty, which the
                      // block below treats as a refused token.
                      if (result.status == 200) {
                          if (auto decoded = decodeRecord<UserResponse>(result.body.toStdString()))
                              user = decoded.value();
                      }
                      QMetaObject::invokeMethod(
                          weak.data(),
                          [weak, done, token, user] {
                              if (!weak)
                                  return;
                              // An answer about a token that has since been replaced (a new
                              // sign-in) or removed changes nothing.
                              if (weak->m_accessToken != token) {
                                  done();
                                  return;
                              }
                              if (user) {
                                  weak->setUser(user);
                                  if (weak->m_analytics)
                                      weak->m_analytics->identifyUser(*user);
                              } else {
                                  // The service refused the token: signed out, counters and
                                  // entitlement kept, no logout event.
                                  weak->setAccessToken(std::nullopt);
                                  weak->setUser(std::nullopt);
                                  if (weak->m_analytics)
                                      weak->m_analytics->reset();
                              }
                              done();
                          },
                          Qt::QueuedConnection);
                  });
}

// The token-change check comes before the transport check, so a stale answer reports "account"
// even when the request itself failed. With no token the failure carries a default AccountError.
void AppState::fetchUsageStats(std::function<void(const AccountOutcome<UsageStatsResponse>&)> completion)
{
    auto finish = [completion](const AccountOutcome<UsageStatsResponse>& outcome) {
        if (completion)
            completion(outcome);
    };
    if (!m_accessToken) {
        finish(AccountOutcome<UsageStatsResponse>::failure(AccountError{}));
        return;
    }
    const QString token = *m_accessToken;
    QPointer<AppState> weak(this);
    service::send(m_http, this, service::bearerGet(serviceOrigins(), "/talk/usage", token, m_requestTimeout),
                  [weak, finish, token](const HttpResult& result) {
                      if (!weak)
                          return;
                      using Outcome = AccountOutcome<UsageStatsResponse>;
                      // Counters of an account that has since signed out (or been replaced by
                      // another sign-in) belong to nobody here.
                      if (weak->m_accessToken != token) {
                          finish(Outcome::failure(AccountError{QStringLiteral("account"), -1,
                                                               QStringLiteral("Signed out before the usage arrived")}));
                          return;
                      }
                      if (!result.isHttpResponse()) {
                          finish(Outcome::failure(AccountError{QStringLiteral("network"), -1, result.errorDescription}));
                          return;
                      }
                      if (result.status != 200) {
                          finish(Outcome::failure(AccountError{}));
                          return;
                      }
                      const auto decoded = decodeRecord<UsageStatsResponse>(result.body.toStdString());
                      if (!decoded) {
                          finish(Outcome::failure(
                              AccountError{QStringLiteral("decoding"), -1, QString::fromStdString(decoded.error())}));
                          return;
                      }
                      // updateUsage queues the counters and rechecks the token, so the completion
                      // can run before they are applied.
                      weak->updateUsage(decoded.value());
                      finish(Outcome::success(decoded.value()));
                  });
}

void AppState::updateUsage(const UsageStatsResponse& usage)
{
    // Counters handed over for one account are not applied to the next: a sign-out (or another
    // sign-in) in the turn before they land would otherwise bring back what it removed.
    const std::optional<QString> token = m_accessToken;
    queueOnMain(this, [usage, token](AppState& self) {
        // The comparison also holds when both are empty, so counters queued while signed out still
        // land while signed out.
        if (self.m_accessToken != token)
            return;
        // An unparseable date clears the stored period date rather than keeping the previous one.
        self.setPeriodStartDate(secondsSince1970(usage.period_start_date));
        self.setPeriodEndDate(secondsSince1970(usage.period_end_date));
        self.setPeriodWordsUsed(usage.period_words_used);
        self.setPeriodWordsLimit(usage.period_words_limit);
        self.setLifetimeWordsUsed(usage.lifetime_words_used);
    });
}

// Clears the in-memory values, then removes the stored keys. The access token is not among those
// keys; it is cleared only through setAccessToken.
void AppState::signOut()
{
    setAccessToken(std::nullopt);
    setUser(std::nullopt);
    setPeriodStartDate(std::nullopt);
    setPeriodEndDate(std::nullopt);
    setPeriodWordsUsed(std::nullopt);
    setPeriodWordsLimit(std::nullopt);
    setLifetimeWordsUsed(std::nullopt);
    for (const QString& key : {settingsKey::userData, settingsKey::periodStartDate, settingsKey::periodEndDate,
                               settingsKey::periodWordsUsed, settingsKey::periodWordsLimit,
                               settingsKey::lifetimeWordsUsed})
        m_defaults->remove(key);
    if (m_analytics) {
        // The logout event is sent before the analytics reset.
        m_analytics->track(QStringLiteral("App Logout Success"));
        m_analytics->reset();
    }
}

// The user is fetched only after a successful usage fetch. Otherwise the failure is logged and the
// completion runs. If the state is gone but the outcome is ok, nothing is logged and only the
// completion runs.
void AppState::refreshAccount(std::function<void()> completion)
{
    QPointer<AppState> weak(this);
    fetchUsageStats([weak, completion](const AccountOutcome<UsageStatsResponse>& outcome) {
        if (weak && outcome.ok()) {
            weak->fetchUser(completion);
            return;
        }
        if (!outcome.ok())
            Logger::print(QStringLiteral("Failed to refresh account data: ") + outcome.error().debugText());
        if (completion)
            completion();
    });
}

void AppState::startUpAccountRefresh()
{
    QPointer<AppState> weak(this);
    // A zero-delay single shot defers the fetches to a later event-loop turn, after the caller has
    // returned. The timer is parented to this object and the callback still checks the pointer.
    QTimer::singleShot(0, this, [weak] {
        if (!weak)
            return;
        // A failed usage fetch is ignored here; the user record is fetched either way.
        weak->fetchUsageStats([weak](const AccountOutcome<UsageStatsResponse>&) {
            if (weak)
                weak->fetchUser();
        });
    });
}

} // namespace quillsay

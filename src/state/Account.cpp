// E-mail sign-in, the signed-in user, the word-usage counters, sign-out and account refresh.

#include "state/Account.h"

#include "platform/HttpSession.h"
#include "platform/Logger.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "service/InternetDateTime.h"
#include "state/Assign.h"
#include "state/Collaborators.h"
#include "state/Diagnostics.h"
#include "state/QueueOnMain.h"
#include "state/ServiceChoice.h"
#include "state/ServiceConnection.h"
#include "state/ServiceRequests.h"
#include "state/SettingsKeys.h"

#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace quillsay {
namespace {

// The one message the caller sees for every sign-in failure once the service has answered,
// whatever the inner cause.
const QString loginFailed = QStringLiteral("Login failed, please try again");

// Its optional result goes straight to the date setters, where an absent value removes the stored
// key.
std::optional<std::int64_t> secondsSince1970(const std::string& text)
{
    return parseInternetDateTime(text);
}

} // namespace

Account::Account(const Seams& seams, QObject* parent)
    : QObject(parent),
      m_defaults(seams.defaults),
      m_secrets(seams.secrets),
      m_service(seams.service),
      m_analytics(seams.analytics),
      m_http(seams.http),
      m_urlOpener(seams.urlOpener),
      m_requestTimeout(seams.requestTimeout)
{
    // The settings store, secret store and service connection are then used without null checks,
    // while analytics is checked at every use.
    Q_ASSERT(m_defaults && m_secrets && m_service);
    const SettingsStore& store = *m_defaults;
    readStoredAccessToken(seams.readAccessTokenInBackground);
    // A stored user that fails to decode, including the null written when there is no user, leaves
    // no user; absent stored integers stay absent.
    if (auto data = store.data(settingsKey::userData)) {
        auto decoded = decodeRecord<UserResponse>(data->toStdString());
        if (decoded) {
            m_user = *decoded;
            if (m_analytics)
                m_analytics->identifyUser(*m_user);
        }
    }
    m_periodStartDate = store.integer(settingsKey::periodStartDate);
    m_periodEndDate = store.integer(settingsKey::periodEndDate);
    m_periodWordsUsed = store.integer(settingsKey::periodWordsUsed);
    m_periodWordsLimit = store.integer(settingsKey::periodWordsLimit);
    m_lifetimeWordsUsed = store.integer(settingsKey::lifetimeWordsUsed);
    // The stored entitlement is written for the record but deliberately not read back.

    // A token belongs to the service that gave it: it is never sent to another.
    connect(m_service, &ServiceConnection::leavingService, this, [this] {
        // Signing out only when something is held avoids a logout event for an account that was
        // never signed in.
        if (m_accessToken || m_user)
            signOut();
    });
    connect(m_service, &ServiceConnection::localServiceAnswers, this, &Account::signInToLocalService);
}

void Account::readStoredAccessToken(bool inBackground)
{
    // In the synchronous case the token is set directly, with neither a change signal nor
    // storedAccessTokenRead.
    if (!inBackground) {
        m_accessToken = m_secrets->read(settingsKey::accessToken);
        return;
    }
    // A keyring that does not answer (or waits for an unlock) would hold the whole start for as
    // long as its D-Bus calls take. The read gets a thread of its own, not one of the shared pool,
    // because it may never end; the answer comes back on the main thread.
    m_accessTokenPending = true;
    // Only the store pointer goes to the other thread; the Account itself is touched only by the
    // second function.
    SecretStore* secrets = m_secrets;
    askOffMain(
        this, [secrets] { return secrets->read(settingsKey::accessToken); },
        [](Account& account, const std::optional<QString>& token) { account.storedAccessTokenArrived(token); });
}

void Account::storedAccessTokenArrived(const std::optional<QString>& token)
{
    // A sign-in or sign-out made meanwhile is newer than what the keyring held at start.
    if (!m_accessTokenPending)
        return;
    m_accessTokenPending = false;
    // Given directly, as the other stored values were: nothing is written back.
    if (m_accessToken != token) {
        m_accessToken = token;
        emit accessTokenChanged();
    }
    // Emitted whenever this answer is taken, even when the keyring held nothing or the same token,
    // so waiters learn the read is done.
    emit storedAccessTokenRead();
}

void Account::setAccessToken(const std::optional<QString>& token)
{
    // Clearing the flag makes a keyring read still running from start-up be dropped when it
    // arrives.
    m_accessTokenPending = false;
    const bool changed = assign(m_accessToken, token);
    // The token lives in the secret store, never in the settings file.
    const bool saved = token ? m_secrets->store(settingsKey::accessToken, *token)
                             : m_secrets->remove(settingsKey::accessToken);
    // A failed store or removal is only printed; the in-memory token and its change signal go
    // ahead regardless.
    if (!saved)
        std::printf("❌ Could not %s the access token in the secret store\n", token ? "save" : "remove");
    if (changed)
        emit accessTokenChanged();
}

void Account::setUser(const std::optional<UserResponse>& user)
{
    const bool changed = assign(m_user, user);
    // An absent user is stored as the JSON literal null, which reads back as no user.
    const QByteArray encoded = user ? QByteArray::fromStdString(encodeRecord(*user)) : QByteArrayLiteral("null");
    // The stored record is rewritten even when the user is unchanged; only the signal depends on a
    // change.
    m_defaults->setData(settingsKey::userData, encoded);
    if (changed)
        emit userChanged();
}

// Shared by the five counter setters: changed points to the matching signal, emitted only when the
// in-memory value differs, while the store is written every time.
void Account::assignStoredInteger(std::optional<std::int64_t>& field, std::optional<std::int64_t> value,
                                  const QString& key, void (Account::*changed)())
{
    const bool differs = assign(field, value);
    // An absent value removes the key; zero is a value like any other.
    if (value)
        m_defaults->setInteger(key, *value);
    else
        m_defaults->remove(key);
    if (differs)
        emit(this->*changed)();
}

void Account::setPeriodStartDate(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodStartDate, value, settingsKey::periodStartDate, &Account::periodStartDateChanged);
}

void Account::setPeriodEndDate(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodEndDate, value, settingsKey::periodEndDate, &Account::periodEndDateChanged);
}

void Account::setPeriodWordsUsed(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodWordsUsed, value, settingsKey::periodWordsUsed, &Account::periodWordsUsedChanged);
}

void Account::setPeriodWordsLimit(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_periodWordsLimit, value, settingsKey::periodWordsLimit, &Account::periodWordsLimitChanged);
}

void Account::setLifetimeWordsUsed(std::optional<std::int64_t> value)
{
    assignStoredInteger(m_lifetimeWordsUsed, value, settingsKey::lifetimeWordsUsed, &Account::lifetimeWordsUsedChanged);
}

// Same pattern as setUser, under its own key.
void Account::setDriftnoteEntitlement(const std::optional<DriftnoteEntitlement>& entitlement)
{
    const bool changed = assign(m_driftnoteEntitlement, entitlement);
    const QByteArray encoded =
        entitlement ? QByteArray::fromStdString(encodeRecord(*entitlement)) : QByteArrayLiteral("null");
    m_defaults->setData(settingsKey::driftnoteEntitlement, encoded);
    if (changed)
        emit driftnoteEntitlementChanged();
}

// Signs in with two requests: POST /auth/login, which must answer 201 with a LoginResponse, then
// GET /talk/usage with the new token, which must answer 200. Only when both succeed are the token,
// user and counters stored together on the main thread; until then the current account is
// untouched, so a failure leaves an earlier sign-in in place.
void Account::login(const QString& email, const QString& password,
                     std::function<void(const std::optional<AccountError>&)> completion)
{
    const ServiceOrigins origins = m_service->origins();
    const auto timeout = m_requestTimeout;
    // A missing completion is allowed; every exit goes through finish.
    auto finish = [completion](const std::optional<AccountError>& error) {
        if (completion)
            completion(error);
    };
    const HttpRequest request = service::jsonPost(origins, "/auth/login",
                                                  encodeRecord(LoginRequest{email.toStdString(), password.toStdString()}),
                                                  timeout);
    QPointer<Account> weak(this);
    service::send(m_http, this, request, [weak, finish, origins, timeout](const HttpResult& signIn) {
        if (!weak)
            return;
        if (!signIn.isHttpResponse()) {
            // A network failure reports kind network, status -1 and the transport's description;
            // any status other than 201 reports kind login with that status.
            finish(AccountError{QStringLiteral("network"), -1, signIn.errorDescription});
            return;
        }
        if (signIn.status != 201) {
            finish(AccountError{QStringLiteral("login"), signIn.status, loginFailed});
            return;
        }

        // From here on every failure is reported alike, and no inner error reaches the caller.
        const QByteArray signInBody = signIn.body;
        // Details go only to the log, with the token in the raw body redacted; the caller gets
        // kind login, status -1 and the fixed message.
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
        // Calls go through weak, checked just above, because this lambda captures no this.
        service::send(weak->m_http, weak, usageRequest, [weak, finish, failInside, response](const HttpResult& usage) {
            if (!weak)
                return;
            if (!usage.isHttpResponse()) {
                // Usage failures become log text through debugText and are reported like a
                // decoding failure.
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
            // Applying on the main thread keeps the stored values, analytics and signedIn together
            // in one step.
            queueOnMain(weak, [response, stats](Account& self) {
                // The token is set before updateUsage, which captures the current token; in the
                // opposite order the counters would be dropped as belonging to another account.
                self.setAccessToken(QString::fromStdString(response.token));
                self.setUser(response.user);
                self.updateUsage(stats);
                Logger::print(QStringLiteral("✅ Logged in as ") + QString::fromStdString(response.user.email));
                if (self.m_analytics) {
                    self.m_analytics->identifyUser(response.user);
                    self.m_analytics->track(QStringLiteral("App Login Success"));
                }
                emit self.signedIn();
            });
            finish(std::nullopt);
        });
    });
}

// Checks the stored token against /users/me and keeps the user record up to date. Without a token
// the completion runs at once; a network failure is only logged and keeps everything.
void Account::fetchUser(std::function<void()> completion)
{
    auto done = [completion] {
        if (completion)
            completion();
    };
    if (!m_accessToken) {
        done();
        return;
    }
    const QString token = *m_accessToken;
    QPointer<Account> weak(this);
    service::send(m_http, this, service::bearerGet(m_service->origins(), "/users/me", token, m_requestTimeout),
                  [weak, done, token](const HttpResult& result) {
                      if (!weak)
                          return;
                      if (!result.isHttpResponse()) {
                          Logger::print(QStringLiteral("Failed to fetch user data: ") + result.errorDescription);
                          done();
                          return;
                      }
                      std::optional<UserResponse> user;
                      // Any answer other than a 200 that decodes, a server error included, leaves
                      // user empty and leads to the sign-out below.
                      if (result.status == 200) {
                          if (auto decoded = decodeRecord<UserResponse>(result.body.toStdString()))
                              user = decoded.value();
                      }
                      queueOnMain(weak, [done, token, user](Account& self) {
                          // An answer about a token that has since been replaced (a new
                          // sign-in) or removed changes nothing.
                          if (self.m_accessToken != token) {
                              done();
                              return;
                          }
                          if (user) {
                              self.setUser(user);
                              if (self.m_analytics)
                                  self.m_analytics->identifyUser(*user);
                          } else {
                              // The service refused the token: signed out, counters and
                              // entitlement kept, no logout event.
                              self.setAccessToken(std::nullopt);
                              self.setUser(std::nullopt);
                              if (self.m_analytics)
                                  self.m_analytics->reset();
                          }
                          done();
                      });
                  });
}

// Fetches the counters for the current token and hands them to updateUsage. No token, or any
// status but 200, fails with a default AccountError.
void Account::fetchUsageStats(std::function<void(const AccountOutcome<UsageStatsResponse>&)> completion)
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
    QPointer<Account> weak(this);
    service::send(m_http, this, service::bearerGet(m_service->origins(), "/talk/usage", token, m_requestTimeout),
                  [weak, finish, token](const HttpResult& result) {
                      if (!weak)
                          return;
                      using Outcome = AccountOutcome<UsageStatsResponse>;
                      // Counters of an account that has since signed out (or been replaced by
                      // another sign-in) belong to nobody here.
                      if (weak->m_accessToken != token) {
                          // The token check comes before the result check, so after a sign-out
                          // even a network failure is reported as kind account.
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
                      // The completion gets these stats whether or not updateUsage later drops
                      // them for a changed token.
                      weak->updateUsage(decoded.value());
                      finish(Outcome::success(decoded.value()));
                  });
}

void Account::updateUsage(const UsageStatsResponse& usage)
{
    // Counters handed over for one account are not applied to the next: a sign-out (or another
    // sign-in) in the turn before they land would otherwise bring back what it removed.
    const std::optional<QString> token = m_accessToken;
    // Example: counters requested under token A that land after a sign-in with token B compare A
    // with B and are dropped; after a sign-out the captured token differs from the empty one.
    queueOnMain(this, [usage, token](Account& self) {
        if (self.m_accessToken != token)
            return;
        self.setPeriodStartDate(secondsSince1970(usage.period_start_date));
        self.setPeriodEndDate(secondsSince1970(usage.period_end_date));
        // The word counts are always present in the record, so they are always stored, zero
        // included.
        self.setPeriodWordsUsed(usage.period_words_used);
        self.setPeriodWordsLimit(usage.period_words_limit);
        self.setLifetimeWordsUsed(usage.lifetime_words_used);
    });
}

void Account::signOut()
{
    // The setters already remove the integer keys; the loop below also removes the user key, which
    // setUser has just set to null.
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
    // The logout event is tracked before reset is called. The partner entitlement is left as
    // stored.
    if (m_analytics) {
        m_analytics->track(QStringLiteral("App Logout Success"));
        m_analytics->reset();
    }
}

// Usage comes first; the user record is fetched only if the usage fetch succeeded, and fetchUser
// then calls the completion. Otherwise the failure is logged and the completion runs here.
void Account::refreshAccount(std::function<void()> completion)
{
    QPointer<Account> weak(this);
    fetchUsageStats([weak, completion](const AccountOutcome<UsageStatsResponse>& outcome) {
        if (weak && outcome.ok()) {
            weak->fetchUser(completion);
            return;
        }
        // If the account is gone but the usage fetch succeeded, nothing is logged and only the
        // completion runs.
        if (!outcome.ok())
            Logger::print(QStringLiteral("Failed to refresh account data: ") + outcome.error().debugText());
        if (completion)
            completion();
    });
}

// A zero-delay timer defers both requests until control is back in the event loop.
void Account::refreshAtStartUp()
{
    QPointer<Account> weak(this);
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

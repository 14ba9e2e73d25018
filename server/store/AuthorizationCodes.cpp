#include "store/AuthorizationCodes.h"

#include "account/Pkce.h"
#include "account/UsagePeriod.h"
#include "store/Secrets.h"

namespace quillsay::server {

AuthorizationCodes::AuthorizationCodes(SqliteDatabase& database, std::chrono::seconds lifetime)
    : m_database(database), m_lifetime(lifetime)
{
    auto held = m_database.lock();
    m_database.execute(R"(
CREATE TABLE IF NOT EXISTS authorization_codes (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);)");
}

std::string AuthorizationCodes::issue(std::int64_t userId, std::string_view challenge, std::string_view redirectUri)
{
    std::string code = newRandomToken();
    m_database.writeTransaction([&] {
        const std::int64_t now = secondsNow();
        auto purge = m_database.prepare("DELETE FROM authorization_codes WHERE expires_at <= ?");
        purge.bind(1, now);
        purge.run();
        auto insert = m_database.prepare("INSERT INTO authorization_codes (digest, user_id, challenge, redirect_uri, "
                                         "expires_at) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, sha256Hex(code)).bind(2, userId).bind(3, challenge).bind(4, redirectUri);
        insert.bind(5, now + static_cast<std::int64_t>(m_lifetime.count()));
        insert.run();
    });
    return code;
}

AuthorizationCodes::Redemption AuthorizationCodes::redeem(std::string_view code, std::string_view verifier,
                                                           std::string_view redirectUri)
{
    struct Grant {
        std::int64_t userId;
        std::string challenge;
        std::string redirectUri;
        std::int64_t expiresAt;
    };
    const std::optional<Grant> grant = m_database.writeTransaction([&]() -> std::optional<Grant> {
        auto take = m_database.prepare("DELETE FROM authorization_codes WHERE digest = ? "
                                       "RETURNING user_id, challenge, redirect_uri, expires_at");
        take.bind(1, sha256Hex(code));
        if (!take.step())
            return std::nullopt;
        Grant found{take.integer(0), take.text(1), take.text(2), take.integer(3)};
        take.run();
        return found;
    });
    if (!grant)
        return {std::nullopt, "invalid_grant: the authorization code is unknown or was already used"};
    if (grant->expiresAt <= secondsNow())
        return {std::nullopt, "invalid_grant: the authorization code has expired"};
    if (grant->redirectUri != redirectUri)
        return {std::nullopt, "invalid_grant: redirectUri differs from the one the code was issued for"};
    if (!verifierMatchesChallenge(verifier, grant->challenge))
        return {std::nullopt, "invalid_grant: the code verifier does not match the code challenge"};
    return {grant->userId, {}};
}

} // namespace quillsay::server

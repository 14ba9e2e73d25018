#include "store/AuthorizationCodes.h"

#include "account/Pkce.h"
#include "account/UsagePeriod.h"
#include "store/Secrets.h"

namespace quillsay::server {

AuthorizationCodes::AuthorizationCodes(Store& store, std::chrono::seconds lifetime) : m_store(store), m_lifetime(lifetime)
{
}

std::string AuthorizationCodes::issue(std::int64_t userId, std::string_view challenge, std::string_view redirectUri)
{
    std::string code = newRandomToken();
    const std::int64_t now = secondsNow();
    m_store.insertCode(sha256Hex(code),
                       {userId, std::string(challenge), std::string(redirectUri),
                        now + static_cast<std::int64_t>(m_lifetime.count())},
                       now);
    return code;
}

AuthorizationCodes::Redemption AuthorizationCodes::redeem(std::string_view code, std::string_view verifier,
                                                           std::string_view redirectUri)
{
    const std::optional<StoredCode> grant = m_store.takeCode(sha256Hex(code));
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

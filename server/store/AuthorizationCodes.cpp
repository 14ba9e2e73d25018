/*
 * Issues and redeems one-time codes through the store, which keeps only each code's SHA-256 hex
 * digest. Partner codes carry a PKCE challenge and their redirect URI. Page codes carry no
 * challenge and the page mark in place of a URI, so neither redeem path accepts the other's codes.
 * Both redeem paths remove the code before checking it, so the first attempt spends it.
 */
#include "store/AuthorizationCodes.h"

#include "account/Pkce.h"
#include "account/UsagePeriod.h"
#include "store/Secrets.h"

namespace quillsay::server {
namespace {

// Stands where a partner code keeps its redirect URI; no client can register it as one.
constexpr std::string_view kPageCodeMark = "web page";

} // namespace

AuthorizationCodes::AuthorizationCodes(Store& store, std::chrono::seconds lifetime) : m_store(store), m_lifetime(lifetime)
{
}

std::string AuthorizationCodes::issue(std::int64_t userId, std::string_view challenge, std::string_view redirectUri)
{
    std::string code = newRandomToken();
    const std::int64_t now = secondsNow();
    // Expiry is an absolute time: with a lifetime of 600 seconds and now at 1000, the code stops
    // being valid at 1600.
    m_store.insertCode(sha256Hex(code),
                       {userId, std::string(challenge), std::string(redirectUri),
                        now + static_cast<std::int64_t>(m_lifetime.count())},
                       now);
    return code;
}

std::string AuthorizationCodes::issuePageCode(std::int64_t userId, std::chrono::seconds lifetime)
{
    std::string code = newRandomToken();
    const std::int64_t now = secondsNow();
    // No challenge: a partner exchange of this code can never match one.
    m_store.insertCode(sha256Hex(code), {userId, std::string(), std::string(kPageCodeMark), now + lifetime.count()}, now);
    return code;
}

std::optional<std::int64_t> AuthorizationCodes::redeemPageCode(std::string_view code)
{
    if (code.empty())
        return std::nullopt;
    const std::optional<StoredCode> grant = m_store.takeCode(sha256Hex(code));
    // A partner code taken here is already deleted, so presenting one as a page code spends it
    // without granting anything.
    if (!grant || grant->redirectUri != kPageCodeMark || grant->expiresAt <= secondsNow())
        return std::nullopt;
    return grant->userId;
}

AuthorizationCodes::Redemption AuthorizationCodes::redeem(std::string_view code, std::string_view verifier,
                                                           std::string_view redirectUri)
{
    const std::optional<StoredCode> grant = m_store.takeCode(sha256Hex(code));
    if (!grant)
        return {std::nullopt, "invalid_grant: the authorization code is unknown or was already used"};
    // Every check comes after the take, so an expired or mismatched code is gone as well; an
    // expiresAt equal to now already counts as expired.
    if (grant->expiresAt <= secondsNow())
        return {std::nullopt, "invalid_grant: the authorization code has expired"};
    if (grant->redirectUri != redirectUri)
        return {std::nullopt, "invalid_grant: redirectUri differs from the one the code was issued for"};
    if (!verifierMatchesChallenge(verifier, grant->challenge))
        return {std::nullopt, "invalid_grant: the code verifier does not match the code challenge"};
    return {grant->userId, {}};
}

} // namespace quillsay::server

/*
 * Checks proof-key values for the authorization code exchange: the verifier's length and alphabet,
 * the challenge's shape, and whether hashing the verifier gives back the challenge.
 */
#include "account/Pkce.h"

#include "store/Secrets.h"

#include <algorithm>
#include <cctype>

namespace quillsay::server {

bool isValidCodeVerifier(std::string_view verifier)
{
    // Both length bounds are inclusive. The unsigned char parameter keeps std::isalnum defined for
    // bytes above 0x7f.
    return verifier.size() >= 43 && verifier.size() <= 128 &&
           std::all_of(verifier.begin(), verifier.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
           });
}

bool isValidS256Challenge(std::string_view challenge)
{
    return challenge.size() == 43 && std::all_of(challenge.begin(), challenge.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_';
           });
}

bool verifierMatchesChallenge(std::string_view verifier, std::string_view challenge)
{
    // A malformed verifier fails before any hashing; a well-formed one is hashed and compared
    // through constantTimeEquals.
    return isValidCodeVerifier(verifier) && constantTimeEquals(sha256Base64Url(verifier), challenge);
}

} // namespace quillsay::server

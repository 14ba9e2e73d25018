#pragma once

// The values of a partner sign-in attempt (OAuth 2.0 authorization code with PKCE, method S256)
// and the authorize URL that carries them. The challenge is hashed on the app's side
// (state/CodeChallenge.h), so this library needs no cryptography library.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillsay::pkce {

inline constexpr std::string_view clientId = "quillsay_macos_app";
inline constexpr std::string_view redirectUri = "quillsay://oauth-callback";
inline constexpr std::string_view responseType = "code";
inline constexpr std::string_view scope = "user:read subscription:read";
inline constexpr std::string_view challengeMethod = "S256";
inline constexpr std::string_view verifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::string_view stateAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t verifierLength = 128;
inline constexpr std::size_t stateLength = 32;

// Fills the buffer with bytes from a cryptographically secure source.
using RandomBytes = std::function<void(unsigned char* buffer, std::size_t length)>;

// Characters drawn independently and uniformly from the alphabet (at most 256 characters): bytes
// at or above the largest multiple of the alphabet's size are drawn again, so no character is
// favoured.
std::string randomText(std::string_view alphabet, std::size_t length, const RandomBytes& random);

std::string generateCodeVerifier(const RandomBytes& random);
std::string generateOAuthState(const RandomBytes& random);

// Percent-encodes a query value after RFC 3986: unreserved characters, ":", "/", "?" and "@" stay
// as they are; everything else, the space and the sub-delimiters included, is encoded.
std::string encodeQueryValue(std::string_view value);

// The authorize URL with its query items in the fixed order client_id, redirect_uri,
// response_type, scope, state, code_challenge, code_challenge_method.
std::string authorizeURL(std::string_view authorizeBase, std::string_view state, std::string_view challenge);

} // namespace quillsay::pkce

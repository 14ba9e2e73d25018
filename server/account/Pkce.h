#pragma once

// Proof Key for Code Exchange (RFC 7636), method S256 only.

#include <string_view>

namespace quillsay::server {

// 43 to 128 characters from A-Z a-z 0-9 - . _ ~
bool isValidCodeVerifier(std::string_view verifier);

// An S256 challenge is 43 characters of unpadded base64url.
bool isValidS256Challenge(std::string_view challenge);

// BASE64URL(SHA256(ASCII(verifier))) == challenge, compared in constant time.
bool verifierMatchesChallenge(std::string_view verifier, std::string_view challenge);

} // namespace quillsay::server

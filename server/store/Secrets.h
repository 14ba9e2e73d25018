#pragma once

// Password hashing, bearer tokens and digests, all from libsodium.

#include <string>
#include <string_view>

namespace quillsay::server {

// argon2id with libsodium's interactive limits; the result carries its own salt and parameters.
std::string hashPassword(std::string_view password);
bool passwordMatches(const std::string& storedHash, std::string_view password);

// 32 random bytes (256 bits) as unpadded base64url: 43 characters.
std::string newRandomToken();

// SHA-256 as lower-case hex: how tokens and authorization codes are kept at rest.
std::string sha256Hex(std::string_view text);

// SHA-256 as unpadded base64url: the PKCE S256 transform.
std::string sha256Base64Url(std::string_view text);

// Comparison whose time does not depend on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace quillsay::server

#pragma once

#include <string>
#include <string_view>

namespace quillsay::pkce {

// BASE64URL(SHA-256(verifier)) without "=" padding: 43 characters. Hashed by Qt, so the app
// maps no cryptography library of its own (TLS comes in Qt's plugin, only for https).
std::string generateCodeChallenge(std::string_view verifier);

} // namespace quillsay::pkce

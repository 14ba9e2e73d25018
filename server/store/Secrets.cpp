/*
 * Wraps libsodium for password hashing, random tokens, SHA-256 digests and comparison, and encodes
 * binary results as lower-case hex or unpadded base64url. Most public functions first run the
 * once-only library initialisation in ensureSodium.
 */
#include "store/Secrets.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <stdexcept>

namespace quillsay::server {
namespace {

void ensureSodium()
{
    static std::once_flag once;
    // If sodium_init fails, the exception leaves call_once without marking it done, so the next
    // caller tries again.
    std::call_once(once, [] {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium could not be initialised");
    });
}

std::string base64Url(const unsigned char* bytes, std::size_t size)
{
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The encoded length counts a terminating NUL, so the text is cut at the first NUL.
    text.resize(text.find('\0'));
    return text;
}

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view text)
{
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return digest;
}

} // namespace

std::string hashPassword(std::string_view password)
{
    ensureSodium();
    std::array<char, crypto_pwhash_STRBYTES> hash{};
    if (crypto_pwhash_str_alg(hash.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    // The buffer holds a NUL-terminated string shorter than the array, and the constructor stops
    // at that NUL.
    return std::string(hash.data());
}

bool passwordMatches(const std::string& storedHash, std::string_view password)
{
    ensureSodium();
    // A stored hash that libsodium cannot parse also yields false.
    return crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
}

std::string newRandomToken()
{
    ensureSodium();
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64Url(bytes.data(), bytes.size());
}

std::string sha256Hex(std::string_view text)
{
    const auto digest = sha256(text);
    // The size is two hex digits per byte plus the NUL that sodium_bin2hex writes: 65 bytes for a
    // 32-byte digest, trimmed to 64 characters below.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

std::string sha256Base64Url(std::string_view text)
{
    ensureSodium();
    const auto digest = sha256(text);
    return base64Url(digest.data(), digest.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    ensureSodium();
    // Lengths are compared first, so only equal-length texts reach the comparison whose time does
    // not depend on content.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace quillsay::server

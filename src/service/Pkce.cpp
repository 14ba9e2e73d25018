/*
 * Produces the random verifier and state of a PKCE sign-in and assembles the authorize URL. Both
 * generators go through randomText, which pulls 64-byte batches from the caller's RandomBytes and
 * maps the accepted bytes onto an alphabet; authorizeURL then percent-encodes each fixed or given
 * value with encodeQueryValue.
 */
#include "service/Pkce.h"

#include <array>
#include <stdexcept>

namespace quillsay::pkce {

std::string randomText(std::string_view alphabet, std::size_t length, const RandomBytes& random)
{
    if (alphabet.empty() || alphabet.size() > 256)
        throw std::invalid_argument("alphabet must hold 1 to 256 characters");
    // With the 66-character verifier alphabet the limit is 198, three full rounds of 66, so bytes
    // 198 to 255 are skipped; with the 62-character state alphabet it is 248; a 256-character
    // alphabet skips none.
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string text;
    text.reserve(length);
    std::array<unsigned char, 64> pool{};
    // Refills the pool until enough characters are accepted; unused bytes of the last batch are
    // dropped, and a length of 0 never calls random.
    while (text.size() < length) {
        random(pool.data(), pool.size());
        for (unsigned char byte : pool) {
            if (byte >= limit)
                continue;
            text += alphabet[byte % alphabet.size()];
            if (text.size() == length)
                break;
        }
    }
    return text;
}

std::string generateCodeVerifier(const RandomBytes& random)
{
    return randomText(verifierAlphabet, verifierLength, random);
}

std::string generateOAuthState(const RandomBytes& random)
{
    return randomText(stateAlphabet, stateLength, random);
}

std::string encodeQueryValue(std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved || byte == ':' || byte == '/' || byte == '?' || byte == '@') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string authorizeURL(std::string_view authorizeBase, std::string_view state, std::string_view challenge)
{
    const std::pair<std::string_view, std::string_view> items[] = {
        {"client_id", clientId},     {"redirect_uri", redirectUri}, {"response_type", responseType},
        {"scope", scope},            {"state", state},              {"code_challenge", challenge},
        {"code_challenge_method", challengeMethod},
    };
    std::string url(authorizeBase);
    // Joins with '&' when the base already carries a query, so its existing parameters are kept.
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : items) {
        url += separator;
        url += name;
        url += '=';
        url += encodeQueryValue(value);
        separator = '&';
    }
    return url;
}

} // namespace quillsay::pkce

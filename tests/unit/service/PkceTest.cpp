/*
 * Tests the PKCE helpers. randomText maps random bytes onto an alphabet, discarding bytes that
 * would bias the choice. generateCodeVerifier and generateOAuthState build fixed-length strings
 * from their alphabets, encodeQueryValue percent-encodes, and authorizeURL joins the request
 * items. Randomness arrives as a RandomBytes callable, so the tests pass scripted bytes or a
 * repeatable generator.
 */
#include "service/Pkce.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quillsay::pkce {
namespace {

// Hands out scripted bytes, repeating the script.
RandomBytes scripted(std::vector<unsigned char> bytes)
{
    // The counter is captured by value in a mutable lambda, so it survives across calls, and the
    // modulo restarts the script once it runs out.
    return [bytes, next = std::size_t{0}](unsigned char* buffer, std::size_t length) mutable {
        for (std::size_t i = 0; i < length; ++i)
            buffer[i] = bytes[next++ % bytes.size()];
    };
}

RandomBytes systemLike()
{
    // An xorshift step from a fixed seed, keeping the low byte each time, so every run draws the
    // same sequence.
    return [state = 0x9E3779B97F4A7C15ull](unsigned char* buffer, std::size_t length) mutable {
        for (std::size_t i = 0; i < length; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            buffer[i] = static_cast<unsigned char>(state);
        }
    };
}

TEST(Pkce, BiasedBytesAreDrawnAgain)
{
    // 66 characters: bytes 198 and above would favour the first 58 characters, so they are skipped.
    const std::string verifierPart = randomText(verifierAlphabet, 4, scripted({198, 255, 0, 65, 197, 66}));
    // 198 is 3×66. So 198 and 255 are skipped, 0 gives the first character, 65 and 197 (197 mod 66
    // = 65) give the last, and 66 gives the first again.
    EXPECT_EQ(verifierPart, "A~~A");
    // 62 characters: bytes 248 and above are skipped.
    const std::string statePart = randomText(stateAlphabet, 3, scripted({248, 61, 250, 247, 62}));
    // 248 is 4×62. So 248 and 250 are skipped, 61 and 247 (247 mod 62 = 61) give the last
    // character, and 62 wraps to the first.
    EXPECT_EQ(statePart, "99A");
}

TEST(Pkce, VerifierAndStateUseTheirAlphabetsAndLengths)
{
    const RandomBytes random = systemLike();
    const std::string verifier = generateCodeVerifier(random);
    const std::string state = generateOAuthState(random);
    ASSERT_EQ(verifier.size(), 128u);
    ASSERT_EQ(state.size(), 32u);
    EXPECT_EQ(verifier.find_first_not_of(verifierAlphabet), std::string::npos);
    EXPECT_EQ(state.find_first_not_of(stateAlphabet), std::string::npos);
    // Draws spread over the whole alphabet.
    std::set<char> seen;
    // Fifty verifiers give 6400 draws over 66 characters; with the fixed seed the result is the
    // same on every run.
    for (int i = 0; i < 50; ++i)
        for (char c : generateCodeVerifier(random))
            seen.insert(c);
    EXPECT_EQ(seen.size(), verifierAlphabet.size());
}

TEST(Pkce, QueryValuesAreEncodedAfterRfc3986)
{
    // A space becomes %20 rather than +, and : and / stay literal. &, =, + and # are encoded, and
    // unreserved characters pass through. Non-ASCII text is encoded byte by byte as UTF-8, and %
    // itself becomes %25.
    const std::pair<const char*, const char*> cases[] = {
        {"user:read subscription:read", "user:read%20subscription:read"},
        {"quillsay://oauth-callback", "quillsay://oauth-callback"},
        {"a&b=c+d#e", "a%26b%3Dc%2Bd%23e"},
        {"Az09-._~", "Az09-._~"},
        {"é", "%C3%A9"},
        {"50%", "50%25"},
    };
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(encodeQueryValue(value), encoded) << value;
}

TEST(Pkce, AuthorizeUrlHasItsItemsInTheFixedOrder)
{
    EXPECT_EQ(authorizeURL("http://localhost:5410/oauth/authorize", "STATE123", "CHALLENGE"),
              "http://localhost:5410/oauth/authorize?client_id=quillsay_macos_app"
              "&redirect_uri=quillsay://oauth-callback&response_type=code"
              "&scope=user:read%20subscription:read&state=STATE123&code_challenge=CHALLENGE"
              "&code_challenge_method=S256");
}

} // namespace
} // namespace quillsay::pkce

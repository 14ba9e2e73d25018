/*
 * Checks that generateCodeChallenge matches the published worked example, and that its output is
 * unpadded and URL-safe.
 */
#include "state/CodeChallenge.h"

#include <gtest/gtest.h>

namespace quillsay::pkce {
namespace {

TEST(Pkce, ChallengeOfTheWorkedExampleInRfc7636AppendixB)
{
    EXPECT_EQ(generateCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// 43 characters is the unpadded length of 32 bytes, since 32 × 4 / 3 rounds up to 43.
TEST(Pkce, ChallengeIsUnpaddedBase64UrlOf43Characters)
{
    // Digests whose standard Base64 holds "+" and "/" come out with "-" and "_".
    for (const char* verifier : {"a", "quillsay", "~~~~", "0123456789-._~"}) {
        const std::string challenge = generateCodeChallenge(verifier);
        EXPECT_EQ(challenge.size(), 43u) << verifier;
        EXPECT_EQ(challenge.find_first_of("+/="), std::string::npos) << verifier;
    }
}

} // namespace
} // namespace quillsay::pkce

#pragma once

#include "store/Store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

// Authorization codes handed out by the partner's authorize page and redeemed once by the code
// exchange. Only digests of the codes are stored.
class AuthorizationCodes {
public:
    AuthorizationCodes(Store& store, std::chrono::seconds lifetime);

    std::string issue(std::int64_t userId, std::string_view challenge, std::string_view redirectUri);

    struct Redemption {
        std::optional<std::int64_t> userId; // present when the exchange may go ahead
        std::string refusal;                // why not, in words for the client
    };
    // Any attempt uses the code up, also a refused one, so a code cannot be tried twice, on this
    // service process or any other sharing the store.
    Redemption redeem(std::string_view code, std::string_view verifier, std::string_view redirectUri);

    // Codes that open a web page of the service as an account, instead of an access token in the
    // page's address: one use each, kept apart from the partner's codes (neither redeems as the
    // other).
    std::string issuePageCode(std::int64_t userId, std::chrono::seconds lifetime);
    std::optional<std::int64_t> redeemPageCode(std::string_view code);

private:
    Store& m_store;
    std::chrono::seconds m_lifetime;
};

} // namespace quillsay::server

#pragma once

// The JSON records exchanged with the transcription service. The app and quillsay-server both use
// these definitions, so each side reads exactly what the other writes.

#include "service/Decoded.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay {

struct LoginRequest {
    std::string email;
    std::string password;
    bool operator==(const LoginRequest&) const = default;
};

struct Product {
    std::string id;
    std::string name;
    std::string stripeProductId;
    bool isVisible = false;
    std::string createdDate;
    bool operator==(const Product&) const = default;
};

struct Price {
    std::string id;
    std::string stripePriceId;
    std::string frequency;
    std::int64_t amount = 0;
    std::string createdDate;
    Product product;
    bool operator==(const Price&) const = default;
};

struct Subscription {
    std::int64_t id = 0;
    std::string stripeSubscriptionId;
    std::string status;
    Price price;
    std::int64_t currentPeriodStart = 0;
    std::int64_t currentPeriodEnd = 0;
    bool cancelAtPeriodEnd = false;
    bool operator==(const Subscription&) const = default;
};

struct UserResponse {
    std::int64_t id = 0;
    std::string email;
    std::vector<std::string> roles;
    std::optional<Subscription> subscription;
    bool operator==(const UserResponse&) const = default;
};

// On the wire the user's members stand at the top level beside "token".
struct LoginResponse {
    std::string token;
    UserResponse user;
    bool operator==(const LoginResponse&) const = default;
};

struct DriftnoteEntitlement {
    bool eligible = false;
    std::optional<std::string> subscriptionStatus;
    std::optional<std::string> planName;
    std::optional<std::string> planFrequency;
    std::optional<std::int64_t> periodEnd;
    std::optional<std::string> reason;
    bool operator==(const DriftnoteEntitlement&) const = default;
};

// Flat like LoginResponse, with the partner entitlement beside the user's members.
struct QuillsayAuthResponse {
    std::string token;
    UserResponse user;
    std::optional<DriftnoteEntitlement> driftnoteEntitlement;
    bool operator==(const QuillsayAuthResponse&) const = default;
};

struct UsageStatsResponse {
    std::string period_start_date;
    std::string period_end_date;
    std::int64_t period_words_used = 0;
    std::int64_t period_words_limit = 0;
    std::int64_t lifetime_words_used = 0;
    bool operator==(const UsageStatsResponse&) const = default;
};

struct TranscriptionResponse {
    std::string text;
    UsageStatsResponse usage;
    bool operator==(const TranscriptionResponse&) const = default;
};

struct QuotaError {
    struct Message {
        std::string property;
        std::map<std::string, std::string> constraints;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> message;
    bool operator==(const QuotaError&) const = default;
};

// Body of the partner code exchange.
struct OAuthExchangeRequest {
    std::string code;
    std::string codeVerifier;
    std::string redirectUri;
    bool operator==(const OAuthExchangeRequest&) const = default;
};

// Answer of our own service to POST /auth/page-code: a one-time code that opens one web page as
// the signed-in account, so that no access token has to go into a URL.
struct PageCodeResponse {
    std::string code;
    bool operator==(const PageCodeResponse&) const = default;
};

// Reads one record from JSON text. Unknown members are ignored; a required member that is missing,
// null or of another JSON type, or an optional member of another type, refuses the whole record.
template <typename Record>
Decoded<Record> decodeRecord(std::string_view json);

// Writes one record as compact JSON; absent optional members are left out.
template <typename Record>
std::string encodeRecord(const Record& record);

} // namespace quillsay

/*
 * Tests decodeRecord and encodeRecord, which map JSON text to the service's response and request
 * records and back. decodeRecord returns a result holding either a record or an error that names
 * the failing member's path. The table test starts from a valid document built by the helpers,
 * changes one member per row, and checks whether it still decodes. The remaining tests check exact
 * integer values, the flat layout of login and auth responses, and that encoding leaves absent
 * optional members out so the output decodes to an equal record.
 */
#include "service/Records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quillsay {
namespace {

using json = nlohmann::json;

// Each helper returns a fresh, fully valid document, so a row can change its own copy without
// affecting the others.
json product() { return {{"id", "prod_1"}, {"name", "Pro"}, {"stripeProductId", "sp_1"}, {"isVisible", true}, {"createdDate", "2024-01-01"}}; }
json price() { return {{"id", "price_1"}, {"stripePriceId", "spr_1"}, {"frequency", "monthly"}, {"amount", 1200}, {"createdDate", "2024-01-02"}, {"product", product()}}; }
json subscription()
{
    return {{"id", 42}, {"stripeSubscriptionId", "sub_1"}, {"status", "active"}, {"price", price()},
            {"currentPeriodStart", 1700000000}, {"currentPeriodEnd", 1702592000}, {"cancelAtPeriodEnd", false}};
}
json user() { return {{"id", 7}, {"email", "ada@example.com"}, {"roles", {"user"}}, {"subscription", subscription()}}; }
// The token sits beside the user members rather than under a user key; that flat shape is the one
// LoginResponse reads.
json login() { json j = user(); j["token"] = "tok"; return j; }
json usage()
{
    return {{"period_start_date", "2025-03-01T00:00:00.000Z"}, {"period_end_date", "2025-04-01T00:00:00.000Z"},
            {"period_words_used", 120}, {"period_words_limit", 2000}, {"lifetime_words_used", 5000}};
}

template <typename Record>
bool decodes(const json& j)
{
    // Dumping to text sends each row through decodeRecord's text input, JSON parsing included.
    return decodeRecord<Record>(j.dump()).ok();
}

struct Case {
    const char* name;
    // A callable, so each row builds and decodes its variant only when the loop runs it.
    std::function<bool()> decodes;
    bool expected;
};

TEST(Records, ReadingRulesTable)
{
    // The rows fix the reading rules. subscription may be missing or null, but roles must be a
    // present array of strings, possibly empty. Ids must be JSON integers, so 7.0 and "7" fail,
    // while 2^63-1 passes and 2^63 fails. Unknown members are skipped at any depth. A user nested
    // under a user key does not satisfy LoginResponse. The entitlement may be absent or null, but
    // as an object it needs eligible. A usage date without a fraction still decodes, while a
    // numeric date or fractional word count fails.
    const Case cases[] = {
        {"full user", [] { return decodes<UserResponse>(user()); }, true},
        {"user without subscription member", [] { json j = user(); j.erase("subscription"); return decodes<UserResponse>(j); }, true},
        {"user with null subscription", [] { json j = user(); j["subscription"] = nullptr; return decodes<UserResponse>(j); }, true},
        {"empty roles", [] { json j = user(); j["roles"] = json::array(); return decodes<UserResponse>(j); }, true},
        {"missing roles", [] { json j = user(); j.erase("roles"); return decodes<UserResponse>(j); }, false},
        {"null roles", [] { json j = user(); j["roles"] = nullptr; return decodes<UserResponse>(j); }, false},
        {"role that is not a string", [] { json j = user(); j["roles"] = {"user", 3}; return decodes<UserResponse>(j); }, false},
        {"null email", [] { json j = user(); j["email"] = nullptr; return decodes<UserResponse>(j); }, false},
        {"id as float", [] { json j = user(); j["id"] = 7.0; return decodes<UserResponse>(j); }, false},
        {"id as string", [] { json j = user(); j["id"] = "7"; return decodes<UserResponse>(j); }, false},
        {"id beyond 64 bits", [] { return decodeRecord<UserResponse>(R"({"id":9223372036854775808,"email":"a","roles":[]})").ok(); }, false},
        {"largest 64-bit id", [] { return decodeRecord<UserResponse>(R"({"id":9223372036854775807,"email":"a","roles":[]})").ok(); }, true},
        {"unknown members ignored", [] { json j = user(); j["nickname"] = "ada"; j["subscription"]["extra"] = {1, 2}; return decodes<UserResponse>(j); }, true},
        {"subscription id as string", [] { json j = user(); j["subscription"]["id"] = "42"; return decodes<UserResponse>(j); }, false},
        {"price id as integer", [] { json j = user(); j["subscription"]["price"]["id"] = 1; return decodes<UserResponse>(j); }, false},
        {"product id as integer", [] { json j = user(); j["subscription"]["price"]["product"]["id"] = 1; return decodes<UserResponse>(j); }, false},
        {"subscription missing cancelAtPeriodEnd", [] { json j = user(); j["subscription"].erase("cancelAtPeriodEnd"); return decodes<UserResponse>(j); }, false},
        {"isVisible as number", [] { json j = user(); j["subscription"]["price"]["product"]["isVisible"] = 1; return decodes<UserResponse>(j); }, false},
        {"amount as float", [] { json j = user(); j["subscription"]["price"]["amount"] = 12.5; return decodes<UserResponse>(j); }, false},
        {"user that is an array", [] { return decodes<UserResponse>(json::array({user()})); }, false},
        {"truncated JSON", [] { return decodeRecord<UserResponse>(user().dump().substr(0, 20)).ok(); }, false},
        {"empty body", [] { return decodeRecord<UserResponse>("").ok(); }, false},

        {"flat login", [] { return decodes<LoginResponse>(login()); }, true},
        {"login nesting the user", [] { return decodes<LoginResponse>({{"token", "tok"}, {"user", user()}}); }, false},
        {"flat login with a stray nested user", [] { json j = login(); j["user"] = "ignored"; return decodes<LoginResponse>(j); }, true},
        {"login without token", [] { return decodes<LoginResponse>(user()); }, false},

        {"exchange without entitlement", [] { return decodes<QuillsayAuthResponse>(login()); }, true},
        {"exchange with null entitlement", [] { json j = login(); j["driftnote_entitlement"] = nullptr; return decodes<QuillsayAuthResponse>(j); }, true},
        {"entitlement without eligible", [] { json j = login(); j["driftnote_entitlement"] = json::object(); return decodes<QuillsayAuthResponse>(j); }, false},
        {"entitlement period_end as string", [] { json j = login(); j["driftnote_entitlement"] = {{"eligible", true}, {"period_end", "1"}}; return decodes<QuillsayAuthResponse>(j); }, false},

        {"usage", [] { return decodes<UsageStatsResponse>(usage()); }, true},
        {"usage without fractional seconds still decodes", [] { json j = usage(); j["period_end_date"] = "2025-04-01T00:00:00Z"; return decodes<UsageStatsResponse>(j); }, true},
        {"usage words as float", [] { json j = usage(); j["period_words_used"] = 1.5; return decodes<UsageStatsResponse>(j); }, false},
        {"usage date as number", [] { json j = usage(); j["period_start_date"] = 0; return decodes<UsageStatsResponse>(j); }, false},
        {"transcription", [] { return decodes<TranscriptionResponse>({{"text", "Hello."}, {"usage", usage()}}); }, true},
        {"transcription without usage", [] { return decodes<TranscriptionResponse>({{"text", "Hello."}}); }, false},
        {"transcription with null text", [] { return decodes<TranscriptionResponse>({{"text", nullptr}, {"usage", usage()}}); }, false},

        {"quota error", [] { return decodeRecord<QuotaError>(R"({"message":[{"property":"file","constraints":{"quota-reached":"Quota reached"}}],"statusCode":400})").ok(); }, true},
        {"quota error with a message string", [] { return decodeRecord<QuotaError>(R"({"message":"Bad Request"})").ok(); }, false},
        {"quota constraint that is not a string", [] { return decodeRecord<QuotaError>(R"({"message":[{"property":"file","constraints":{"too-big":1}}]})").ok(); }, false},
    };
    // The row name says which of the many variants failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.decodes(), c.expected) << c.name;
}

TEST(Records, AFailedDecodeHandsOutNoRecord)
{
    // An empty object lacks the token and every user member.
    const auto decoded = decodeRecord<LoginResponse>("{}");
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error().empty());
    // A failed result holds no record: both value() and the arrow operator throw
    // std::bad_optional_access instead of returning a default.
    EXPECT_THROW((void)decoded.value(), std::bad_optional_access);
    EXPECT_THROW((void)decoded->token, std::bad_optional_access);
}

TEST(Records, DecodedValuesAreExact)
{
    json j = login();
    j["id"] = 9007199254740993LL;  // not representable as a double
    const auto decoded = decodeRecord<LoginResponse>(j.dump());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->token, "tok");
    // The id comes back exactly, one more than a double could hold, so it is read as an integer.
    EXPECT_EQ(decoded->user.id, 9007199254740993LL);
    ASSERT_TRUE(decoded->user.subscription);
    EXPECT_EQ(decoded->user.subscription->price.product.name, "Pro");
    EXPECT_EQ(decoded->user.subscription->currentPeriodEnd, 1702592000);

    json withEntitlement = login();
    withEntitlement["driftnote_entitlement"] = {{"eligible", false}};
    const auto entitlement = decodeRecord<QuillsayAuthResponse>(withEntitlement.dump());
    ASSERT_TRUE(entitlement.ok());
    ASSERT_TRUE(entitlement->driftnoteEntitlement);
    // eligible false on its own compares equal to a default-built entitlement, so the
    // entitlement's other members default to empty.
    EXPECT_EQ(*entitlement->driftnoteEntitlement, DriftnoteEntitlement{});

    const auto quota = decodeRecord<QuotaError>(R"({"message":[{"property":"file","constraints":{"too-big":"x","invalid":"y"}}]})");
    ASSERT_TRUE(quota.ok());
    // Both constraint names are kept as separate keys in the decoded map.
    EXPECT_EQ(quota->message.at(0).constraints.count("too-big"), 1u);
}

TEST(Records, FailuresNameTheOffendingMember)
{
    json j = user();
    // Only the innermost id is wrong, so the error must carry the dotted path from the root, not
    // just the member name.
    j["subscription"]["price"]["product"]["id"] = 1;
    const auto decoded = decodeRecord<UserResponse>(j.dump());
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().find("subscription.price.product.id"), std::string::npos) << decoded.error();
}

TEST(Records, WritingLeavesAbsentOptionalsOutAndReadsBack)
{
    UserResponse plain{5, "bo@example.com", {}, std::nullopt};
    // A missing subscription is written as no member at all, not as null, and empty roles are
    // written as an empty array.
    EXPECT_EQ(json::parse(encodeRecord(plain)), json({{"id", 5}, {"email", "bo@example.com"}, {"roles", json::array()}}));

    DriftnoteEntitlement entitlement;
    entitlement.eligible = true;
    entitlement.planName = "Plus";
    entitlement.periodEnd = 1700000000;
    // Entitlement members are written under the same snake_case names the decoder reads.
    EXPECT_EQ(json::parse(encodeRecord(entitlement)), json({{"eligible", true}, {"plan_name", "Plus"}, {"period_end", 1700000000}}));

    const auto full = decodeRecord<UserResponse>(user().dump());
    ASSERT_TRUE(full.ok());
    // Decoding and then encoding the complete user reproduces the source document, so names,
    // nesting and number types all survive.
    EXPECT_EQ(json::parse(encodeRecord(*full)), user());

    // The flat layouts are written flat, so what the server writes the app reads.
    QuillsayAuthResponse auth{"t", *full, entitlement};
    const json written = json::parse(encodeRecord(auth));
    // The user's members sit at the top level beside the token, with no user key.
    EXPECT_FALSE(written.contains("user"));
    EXPECT_EQ(written["id"], 7);
    const auto back = decodeRecord<QuillsayAuthResponse>(written.dump());
    ASSERT_TRUE(back.ok());
    // Reading the written text back gives an equal record, entitlement included.
    EXPECT_EQ(*back, auth);

    const QuotaError quota{{{"file", {{"quota-reached", "Monthly quota reached"}}}}};
    EXPECT_EQ(*decodeRecord<QuotaError>(encodeRecord(quota)), quota);
    const OAuthExchangeRequest exchange{"c", "v", "quillsay://oauth-callback"};
    // Request members are written in camelCase, unlike the snake_case entitlement.
    EXPECT_EQ(json::parse(encodeRecord(exchange)), json({{"code", "c"}, {"codeVerifier", "v"}, {"redirectUri", "quillsay://oauth-callback"}}));
}

} // namespace
} // namespace quillsay

/*
 * Turns service JSON into the record structs and back, with nlohmann::json doing the parsing and
 * writing. decodeRecord parses the text and hands the root to a MemberReader, whose typed read
 * specialisations check each member's JSON type and throw RecordError with a dotted path such as
 * "subscription.price.amount". The readRecord specialisations assemble each struct from those
 * reads, and nested records recurse through QUILLSAY_NESTED_RECORD with a new reader and a longer
 * path. Every RecordError or JSON exception becomes a failed Decoded holding its message. The
 * toJson overloads mirror the readers member for member, and the explicit instantiations at the
 * end fix which types can be decoded and encoded.
 */
#include "service/Records.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

namespace quillsay {
namespace {

using json = nlohmann::json;

// A type of its own lets decodeRecord tell a schema refusal from a JSON library exception and word
// each message differently.
struct RecordError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object with the exact type rules of the service: an integer is
// never a float, a string never a number, and null counts as absent.
class MemberReader {
public:
    // Keeps a reference to the JSON value, which must outlive the reader. A non-object at the root
    // reports "record: expected a JSON object"; a nested one reports for example "price: expected
    // an object".
    MemberReader(const json& value, std::string path) : m_object(value), m_path(std::move(path))
    {
        if (!m_object.is_object())
            fail(m_path.empty() ? "expected a JSON object" : "expected an object");
    }

    template <typename T>
    T required(const char* name) const
    {
        // Missing and null members are refused alike, with the member's full path in the message.
        const json* member = find(name);
        if (!member)
            throw RecordError(where(name) + ": required member is missing or null");
        return read<T>(*member, where(name));
    }

    template <typename T>
    std::optional<T> optional(const char* name) const
    {
        // Missing or null gives no value, but a member that is present with the wrong type still
        // throws rather than counting as absent.
        const json* member = find(name);
        if (!member)
            return std::nullopt;
        return read<T>(*member, where(name));
    }

private:
    const json* find(const char* name) const
    {
        // The one place where null is folded into absence, so required and optional share the
        // rule.
        auto it = m_object.find(name);
        if (it == m_object.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    // Builds paths such as "subscription.status" from the reader's own path; at the root the path
    // is just the name.
    std::string where(const char* name) const { return m_path.empty() ? std::string(name) : m_path + "." + name; }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw RecordError((m_path.empty() ? std::string("record") : m_path) + ": " + what);
    }

    template <typename T>
    static T read(const json& value, const std::string& path);

    const json& m_object;
    std::string m_path;
};

[[noreturn]] void typeError(const std::string& path, const char* expected)
{
    throw RecordError(path + ": expected " + expected);
}

// Declared only and specialised for each record; a record type without a specialisation fails to
// link.
template <typename T>
T readRecord(const MemberReader& reader, const std::string& path);

template <>
std::string MemberReader::read<std::string>(const json& value, const std::string& path)
{
    if (!value.is_string())
        typeError(path, "a string");
    return value.get<std::string>();
}

template <>
bool MemberReader::read<bool>(const json& value, const std::string& path)
{
    if (!value.is_boolean())
        typeError(path, "a boolean");
    return value.get<bool>();
}

template <>
std::int64_t MemberReader::read<std::int64_t>(const json& value, const std::string& path)
{
    // nlohmann stores non-negative integers as unsigned, so these are checked against the int64
    // maximum first and a value above it is refused instead of wrapping. A float such as 3.0 fails
    // is_number_integer.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            typeError(path, "a signed 64-bit integer");
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (!value.is_number_integer())
        typeError(path, "an integer");
    return value.get<std::int64_t>();
}

template <>
std::vector<std::string> MemberReader::read<std::vector<std::string>>(const json& value, const std::string& path)
{
    if (!value.is_array())
        typeError(path, "an array of strings");
    std::vector<std::string> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        items.push_back(read<std::string>(value[i], path + "[" + std::to_string(i) + "]"));
    return items;
}

template <>
std::map<std::string, std::string> MemberReader::read<std::map<std::string, std::string>>(const json& value,
                                                                                         const std::string& path)
{
    if (!value.is_object())
        typeError(path, "an object of strings");
    std::map<std::string, std::string> members;
    for (const auto& [key, item] : value.items())
        members.emplace(key, read<std::string>(item, path + "." + key));
    return members;
}

// Lets a record appear as a member: the nested value gets its own MemberReader, whose constructor
// refuses a non-object, and its path prefixes every inner error.
#define QUILLSAY_NESTED_RECORD(Type)                                                   \
    template <>                                                                        \
    Type MemberReader::read<Type>(const json& value, const std::string& path)          \
    {                                                                                  \
        return readRecord<Type>(MemberReader(value, path), path);                      \
    }

template <>
Product readRecord<Product>(const MemberReader& r, const std::string&)
{
    // A braced initialiser list is evaluated left to right, so the first bad member in this order
    // is the one reported.
    return Product{r.required<std::string>("id"), r.required<std::string>("name"),
                   r.required<std::string>("stripeProductId"), r.required<bool>("isVisible"),
                   r.required<std::string>("createdDate")};
}
QUILLSAY_NESTED_RECORD(Product)

template <>
Price readRecord<Price>(const MemberReader& r, const std::string&)
{
    return Price{r.required<std::string>("id"),        r.required<std::string>("stripePriceId"),
                 r.required<std::string>("frequency"), r.required<std::int64_t>("amount"),
                 r.required<std::string>("createdDate"), r.required<Product>("product")};
}
QUILLSAY_NESTED_RECORD(Price)

template <>
Subscription readRecord<Subscription>(const MemberReader& r, const std::string&)
{
    return Subscription{r.required<std::int64_t>("id"),
                        r.required<std::string>("stripeSubscriptionId"),
                        r.required<std::string>("status"),
                        r.required<Price>("price"),
                        r.required<std::int64_t>("currentPeriodStart"),
                        r.required<std::int64_t>("currentPeriodEnd"),
                        r.required<bool>("cancelAtPeriodEnd")};
}
QUILLSAY_NESTED_RECORD(Subscription)

template <>
UserResponse readRecord<UserResponse>(const MemberReader& r, const std::string&)
{
    // roles is required even when empty; a missing or null subscription means no subscription, not
    // an error.
    return UserResponse{r.required<std::int64_t>("id"), r.required<std::string>("email"),
                        r.required<std::vector<std::string>>("roles"), r.optional<Subscription>("subscription")};
}

template <>
LoginRequest readRecord<LoginRequest>(const MemberReader& r, const std::string&)
{
    return LoginRequest{r.required<std::string>("email"), r.required<std::string>("password")};
}

template <>
LoginResponse readRecord<LoginResponse>(const MemberReader& r, const std::string& path)
{
    // The login response is flat: the token sits beside the user's members in one object, so the
    // user is read from the same reader and path rather than from a nested member.
    return LoginResponse{r.required<std::string>("token"), readRecord<UserResponse>(r, path)};
}

template <>
DriftnoteEntitlement readRecord<DriftnoteEntitlement>(const MemberReader& r, const std::string&)
{
    // Only eligible is required; these keys are snake_case, unlike the camelCase keys of the
    // subscription records.
    return DriftnoteEntitlement{r.required<bool>("eligible"),
                                r.optional<std::string>("subscription_status"),
                                r.optional<std::string>("plan_name"),
                                r.optional<std::string>("plan_frequency"),
                                r.optional<std::int64_t>("period_end"),
                                r.optional<std::string>("reason")};
}
QUILLSAY_NESTED_RECORD(DriftnoteEntitlement)

template <>
QuillsayAuthResponse readRecord<QuillsayAuthResponse>(const MemberReader& r, const std::string& path)
{
    // Flat like LoginResponse, with the entitlement as its only nested object.
    return QuillsayAuthResponse{r.required<std::string>("token"), readRecord<UserResponse>(r, path),
                                r.optional<DriftnoteEntitlement>("driftnote_entitlement")};
}

template <>
UsageStatsResponse readRecord<UsageStatsResponse>(const MemberReader& r, const std::string&)
{
    return UsageStatsResponse{r.required<std::string>("period_start_date"),
                              r.required<std::string>("period_end_date"),
                              r.required<std::int64_t>("period_words_used"),
                              r.required<std::int64_t>("period_words_limit"),
                              r.required<std::int64_t>("lifetime_words_used")};
}
QUILLSAY_NESTED_RECORD(UsageStatsResponse)

template <>
TranscriptionResponse readRecord<TranscriptionResponse>(const MemberReader& r, const std::string&)
{
    // usage is a nested object, read through UsageStatsResponse's read specialisation.
    return TranscriptionResponse{r.required<std::string>("text"), r.required<UsageStatsResponse>("usage")};
}

template <>
QuotaError::Message readRecord<QuotaError::Message>(const MemberReader& r, const std::string&)
{
    // constraints is an object whose values must all be strings.
    return QuotaError::Message{r.required<std::string>("property"),
                               r.required<std::map<std::string, std::string>>("constraints")};
}
QUILLSAY_NESTED_RECORD(QuotaError::Message)

template <>
std::vector<QuotaError::Message> MemberReader::read<std::vector<QuotaError::Message>>(const json& value,
                                                                                     const std::string& path)
{
    // Needed because the generic vector specialisation reads strings only; each message is read as
    // a nested record under an indexed path.
    if (!value.is_array())
        typeError(path, "an array of messages");
    std::vector<QuotaError::Message> messages;
    for (std::size_t i = 0; i < value.size(); ++i)
        messages.push_back(read<QuotaError::Message>(value[i], path + "[" + std::to_string(i) + "]"));
    return messages;
}

template <>
QuotaError readRecord<QuotaError>(const MemberReader& r, const std::string&)
{
    // The list sits under the key "message".
    return QuotaError{r.required<std::vector<QuotaError::Message>>("message")};
}

template <>
OAuthExchangeRequest readRecord<OAuthExchangeRequest>(const MemberReader& r, const std::string&)
{
    return OAuthExchangeRequest{r.required<std::string>("code"), r.required<std::string>("codeVerifier"),
                                r.required<std::string>("redirectUri")};
}

template <>
PageCodeResponse readRecord<PageCodeResponse>(const MemberReader& r, const std::string&)
{
    return PageCodeResponse{r.required<std::string>("code")};
}

#undef QUILLSAY_NESTED_RECORD

// Writing.

template <typename T>
void putOptional(json& object, const char* name, const std::optional<T>& value)
{
    // An absent value is left out rather than written as null; decoding treats both alike, so a
    // record survives a round trip.
    if (value)
        object[name] = *value;
}

// nlohmann's default object type keeps its keys sorted, so the output lists keys alphabetically,
// not in the order written here.
json toJson(const Product& p)
{
    return {{"id", p.id}, {"name", p.name}, {"stripeProductId", p.stripeProductId},
            {"isVisible", p.isVisible}, {"createdDate", p.createdDate}};
}

json toJson(const Price& p)
{
    return {{"id", p.id},         {"stripePriceId", p.stripePriceId}, {"frequency", p.frequency},
            {"amount", p.amount}, {"createdDate", p.createdDate},     {"product", toJson(p.product)}};
}

json toJson(const Subscription& s)
{
    return {{"id", s.id},
            {"stripeSubscriptionId", s.stripeSubscriptionId},
            {"status", s.status},
            {"price", toJson(s.price)},
            {"currentPeriodStart", s.currentPeriodStart},
            {"currentPeriodEnd", s.currentPeriodEnd},
            {"cancelAtPeriodEnd", s.cancelAtPeriodEnd}};
}

json toJson(const UserResponse& u)
{
    // roles is always written, even when empty, because the reader requires it.
    json object{{"id", u.id}, {"email", u.email}, {"roles", u.roles}};
    if (u.subscription)
        object["subscription"] = toJson(*u.subscription);
    return object;
}

json toJson(const LoginRequest& r) { return {{"email", r.email}, {"password", r.password}}; }

json toJson(const LoginResponse& r)
{
    // Writes the user's members and then adds token to the same object, matching the flat layout
    // readRecord<LoginResponse> expects.
    json object = toJson(r.user);
    object["token"] = r.token;
    return object;
}

json toJson(const DriftnoteEntitlement& e)
{
    json object{{"eligible", e.eligible}};
    putOptional(object, "subscription_status", e.subscriptionStatus);
    putOptional(object, "plan_name", e.planName);
    putOptional(object, "plan_frequency", e.planFrequency);
    putOptional(object, "period_end", e.periodEnd);
    putOptional(object, "reason", e.reason);
    return object;
}

json toJson(const QuillsayAuthResponse& r)
{
    json object = toJson(r.user);
    object["token"] = r.token;
    if (r.driftnoteEntitlement)
        object["driftnote_entitlement"] = toJson(*r.driftnoteEntitlement);
    return object;
}

json toJson(const UsageStatsResponse& u)
{
    return {{"period_start_date", u.period_start_date},
            {"period_end_date", u.period_end_date},
            {"period_words_used", u.period_words_used},
            {"period_words_limit", u.period_words_limit},
            {"lifetime_words_used", u.lifetime_words_used}};
}

json toJson(const TranscriptionResponse& r) { return {{"text", r.text}, {"usage", toJson(r.usage)}}; }

json toJson(const QuotaError& e)
{
    // Starts from an explicit array so that an empty message list is written as [] rather than
    // null.
    json messages = json::array();
    for (const auto& m : e.message)
        messages.push_back({{"property", m.property}, {"constraints", m.constraints}});
    return {{"message", messages}};
}

json toJson(const OAuthExchangeRequest& r)
{
    return {{"code", r.code}, {"codeVerifier", r.codeVerifier}, {"redirectUri", r.redirectUri}};
}

json toJson(const PageCodeResponse& r)
{
    return {{"code", r.code}};
}

} // namespace

template <typename Record>
Decoded<Record> decodeRecord(std::string_view text)
{
    try {
        // Parses the whole text; trailing content after the value, or a malformed string, throws a
        // json::exception caught below.
        const json document = json::parse(text.begin(), text.end());
        // The root reader has an empty path, so top-level errors name only the member, for example
        // "email: required member is missing or null".
        return Decoded<Record>::success(readRecord<Record>(MemberReader(document, {}), {}));
    } catch (const RecordError& error) {
        return Decoded<Record>::failure(error.what());
    } catch (const json::exception& error) {
        return Decoded<Record>::failure(std::string("not valid JSON: ") + error.what());
    }
}

template <typename Record>
std::string encodeRecord(const Record& record)
{
    // Text that is not valid UTF-8 is replaced rather than refused, so writing never fails.
    return toJson(record).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Explicit instantiations: only the types listed below have decodeRecord and encodeRecord
// definitions that other files can link against, so a new record needs a line here as well as its
// readRecord and toJson.
#define QUILLSAY_RECORD(Type)                                           \
    template Decoded<Type> decodeRecord<Type>(std::string_view);        \
    template std::string encodeRecord<Type>(const Type&);

QUILLSAY_RECORD(LoginRequest)
QUILLSAY_RECORD(Product)
QUILLSAY_RECORD(Price)
QUILLSAY_RECORD(Subscription)
QUILLSAY_RECORD(UserResponse)
QUILLSAY_RECORD(LoginResponse)
QUILLSAY_RECORD(DriftnoteEntitlement)
QUILLSAY_RECORD(QuillsayAuthResponse)
QUILLSAY_RECORD(UsageStatsResponse)
QUILLSAY_RECORD(TranscriptionResponse)
QUILLSAY_RECORD(QuotaError)
QUILLSAY_RECORD(OAuthExchangeRequest)
QUILLSAY_RECORD(PageCodeResponse)

#undef QUILLSAY_RECORD

} // namespace quillsay

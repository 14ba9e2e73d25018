#pragma once

// The service's one store: accounts, tokens, word counts, authorization codes, analytics batches
// and failed sign-ins. Two backends keep it: a SQLite file (one machine, the default) and a
// PostgreSQL database (several service processes, on several machines, sharing one store).
// The rules (hashing, e-mail forms, quota decisions, code checks) live above this seam; a backend
// only keeps and finds rows, and makes each operation atomic across every process using it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsay::server {

enum class Plan { Free, Pro };
std::optional<Plan> parsePlan(std::string_view name);
std::string_view planName(Plan plan);

struct Account {
    std::int64_t id = 0;
    std::string email;
    std::vector<std::string> roles;
    Plan plan = Plan::Free;
    std::int64_t createdAt = 0;
    bool operator==(const Account&) const = default;
};

struct WordCounts {
    std::int64_t period = 0;
    std::int64_t lifetime = 0;
    bool operator==(const WordCounts&) const = default;
};

// The store cannot be reached or lost its connection: the request fails with 503 and a later one
// may succeed. Any other failure of the store is a fault (500).
struct StoreUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct NewUser {
    std::string email;        // already in its one normal form
    std::string passwordHash; // argon2id
    Plan plan = Plan::Free;
    std::int64_t createdAt = 0;
};

struct StoredCode {
    std::int64_t userId = 0;
    std::string challenge;
    std::string redirectUri;
    std::int64_t expiresAt = 0;
};

struct AnalyticsBatch {
    std::string kind; // track, people or groups
    std::string ip;
    std::string body;
    std::int64_t items = 0;
    bool accepted = true;
    double receivedAt = 0; // seconds since 1970
};

class Store {
public:
    virtual ~Store() = default;

    // Where the data is, fit to print: a file path, or the URL without its password.
    virtual std::string location() const = 0;
    // Throws StoreUnavailable unless the store answers a query now.
    virtual void ping() = 0;

    // Nothing when the e-mail is taken.
    virtual std::optional<std::int64_t> insertUser(const NewUser& user) = 0;
    virtual std::optional<Account> userByEmail(std::string_view email) = 0;
    virtual std::optional<Account> userById(std::int64_t id) = 0;
    // The id and argon2id hash of the account with this e-mail.
    virtual std::optional<std::pair<std::int64_t, std::string>> passwordHash(std::string_view email) = 0;
    virtual void setPlan(std::int64_t userId, Plan plan) = 0;

    virtual void insertToken(std::string_view digest, std::int64_t userId, std::int64_t createdAt) = 0;
    // The account of a token that was not revoked.
    virtual std::optional<Account> userByTokenDigest(std::string_view digest) = 0;
    virtual int revokeTokens(std::int64_t userId, std::int64_t revokedAt) = 0;

    virtual WordCounts wordCounts(std::int64_t userId, std::int64_t periodStart) = 0;
    // Adds (or, negative, gives back) words to the period and the lifetime count.
    virtual WordCounts addWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words) = 0;
    // As addWords, unless the period's count is already at or over the limit: one atomic step, so
    // parallel uploads on any number of processes cannot all pass the check.
    virtual std::optional<WordCounts> chargeWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words,
                                                  std::optional<std::int64_t> limit) = 0;

    // Also drops the codes that expired by `now`.
    virtual void insertCode(std::string_view digest, const StoredCode& code, std::int64_t now) = 0;
    // Removes the code and gives what it was issued for; only one caller anywhere gets it.
    virtual std::optional<StoredCode> takeCode(std::string_view digest) = 0;

    // All in one transaction.
    virtual void insertAnalyticsBatches(const std::vector<AnalyticsBatch>& batches) = 0;

    // Failed sign-ins in a row per scope ("account", "address") and key. A failure more than
    // forgetAfter seconds after the previous one starts the count again; rows that old go.
    virtual int recordSignInFailure(std::string_view scope, std::string_view key, double now, double forgetAfter) = 0;
    virtual void blockSignIn(std::string_view scope, std::string_view key, double until) = 0;
    // Seconds since 1970 until which the key must wait; 0 when it need not.
    virtual double signInBlockedUntil(std::string_view scope, std::string_view key) = 0;
    virtual void clearSignInFailures(std::string_view scope, std::string_view key) = 0;
};

// postgresql://... and postgres://... name a PostgreSQL database; anything else is a SQLite file.
bool isPostgresLocation(std::string_view location);
// The location without a password (user:PASSWORD@ and password=... are taken out).
std::string printableLocation(std::string_view location);

// Opens (and creates or migrates the schema of) the store at the location. A SQLite file's folder
// is created, owner-only. `connections` bounds a PostgreSQL store's connection pool.
std::unique_ptr<Store> openStore(const std::string& location, std::size_t connections);

// The version of the schema this build creates; both backends keep it in schema_version.
inline constexpr int kSchemaVersion = 2;

} // namespace quillsay::server

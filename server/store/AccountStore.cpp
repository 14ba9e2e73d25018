#include "store/AccountStore.h"

#include "account/TextChecks.h"

#include "store/Secrets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quillsay::server {
namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  roles TEXT NOT NULL,
  plan TEXT NOT NULL CHECK (plan IN ('free', 'pro')),
  created_at INTEGER NOT NULL,
  lifetime_words INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tokens (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS tokens_by_user ON tokens (user_id);
CREATE TABLE IF NOT EXISTS period_usage (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  period_start INTEGER NOT NULL,
  words INTEGER NOT NULL,
  PRIMARY KEY (user_id, period_start)
);
)";

constexpr std::string_view kAccountColumns = "id, email, roles, plan, created_at";

Account readAccount(const SqliteStatement& row)
{
    Account account;
    account.id = row.integer(0);
    account.email = row.text(1);
    const auto roles = nlohmann::json::parse(row.text(2), nullptr, false);
    if (roles.is_array())
        for (const auto& role : roles)
            if (role.is_string())
                account.roles.push_back(role.get<std::string>());
    account.plan = parsePlan(row.text(3)).value_or(Plan::Free);
    account.createdAt = row.integer(4);
    return account;
}

// A hash to verify against when the e-mail is unknown, so both answers take as long.
const std::string& decoyHash()
{
    static const std::string hash = hashPassword(newRandomToken());
    return hash;
}

} // namespace

std::optional<Plan> parsePlan(std::string_view name)
{
    if (name == "free")
        return Plan::Free;
    if (name == "pro")
        return Plan::Pro;
    return std::nullopt;
}

std::string_view planName(Plan plan)
{
    return plan == Plan::Pro ? "pro" : "free";
}

bool isPlausibleEmail(std::string_view email)
{
    return normalizedEmail(email).has_value();
}

AccountStore::AccountStore(SqliteDatabase& database) : m_database(database)
{
    auto held = m_database.lock();
    m_database.execute(kSchema);
}

std::optional<Account> AccountStore::addUser(std::string_view givenEmail, std::string_view password, Plan plan)
{
    const std::optional<std::string> normalized = normalizedEmail(givenEmail);
    if (!normalized)
        throw InvalidAccount("not a usable e-mail address");
    const std::string_view email = *normalized;
    if (password.size() < kMinimumPasswordLength)
        throw InvalidAccount("the password needs at least " + std::to_string(kMinimumPasswordLength) + " characters");
    m_hashing.acquire();
    std::string hash;
    try {
        hash = hashPassword(password);
    } catch (...) {
        m_hashing.release();
        throw;
    }
    m_hashing.release();

    const bool added = m_database.writeTransaction([&] {
        auto insert = m_database.prepare(
            "INSERT INTO users (email, password_hash, roles, plan, created_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (email) DO NOTHING");
        insert.bind(1, email).bind(2, hash).bind(3, std::string_view(R"(["user"])")).bind(4, planName(plan));
        insert.bind(5, secondsNow());
        insert.run();
        return m_database.changes() == 1;
    });
    return added ? findByEmail(email) : std::nullopt;
}

std::optional<Account> AccountStore::findWhere(std::string_view condition, const auto& bindKey)
{
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT " + std::string(kAccountColumns) + " FROM users WHERE " +
                                    std::string(condition));
    bindKey(query);
    if (!query.step())
        return std::nullopt;
    return readAccount(query);
}

std::optional<Account> AccountStore::findByEmail(std::string_view givenEmail)
{
    const std::optional<std::string> email = normalizedEmail(givenEmail);
    if (!email)
        return std::nullopt;
    return findWhere("email = ?", [&](SqliteStatement& query) { query.bind(1, *email); });
}

std::optional<Account> AccountStore::findById(std::int64_t id)
{
    return findWhere("id = ?", [&](SqliteStatement& query) { query.bind(1, id); });
}

void AccountStore::setPlan(std::int64_t userId, Plan plan)
{
    m_database.writeTransaction([&] {
        auto update = m_database.prepare("UPDATE users SET plan = ? WHERE id = ?");
        update.bind(1, planName(plan)).bind(2, userId);
        update.run();
    });
}

std::optional<std::string> AccountStore::passwordHash(std::string_view givenEmail, std::int64_t& userId)
{
    const std::optional<std::string> email = normalizedEmail(givenEmail);
    if (!email)
        return std::nullopt;
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT id, password_hash FROM users WHERE email = ?");
    query.bind(1, *email);
    if (!query.step())
        return std::nullopt;
    userId = query.integer(0);
    return query.text(1);
}

std::optional<Account> AccountStore::checkCredentials(std::string_view email, std::string_view password)
{
    std::int64_t userId = 0;
    const std::optional<std::string> hash = passwordHash(email, userId);
    // Verified outside the database lock: argon2id is slow on purpose.
    m_hashing.acquire();
    bool matches = false;
    try {
        matches = passwordMatches(hash ? *hash : decoyHash(), password) && hash.has_value();
    } catch (...) {
        m_hashing.release();
        throw;
    }
    m_hashing.release();
    return matches ? findById(userId) : std::nullopt;
}

std::string AccountStore::issueToken(std::int64_t userId)
{
    std::string token = newRandomToken();
    m_database.writeTransaction([&] {
        auto insert = m_database.prepare("INSERT INTO tokens (digest, user_id, created_at) VALUES (?, ?, ?)");
        insert.bind(1, sha256Hex(token)).bind(2, userId).bind(3, secondsNow());
        insert.run();
    });
    return token;
}

std::optional<Account> AccountStore::accountForToken(std::string_view token)
{
    if (token.empty())
        return std::nullopt;
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT u.id, u.email, u.roles, u.plan, u.created_at FROM tokens t "
                                    "JOIN users u ON u.id = t.user_id WHERE t.digest = ? AND t.revoked_at IS NULL");
    query.bind(1, sha256Hex(token));
    if (!query.step())
        return std::nullopt;
    return readAccount(query);
}

int AccountStore::revokeTokens(std::int64_t userId)
{
    return m_database.writeTransaction([&] {
        auto update = m_database.prepare("UPDATE tokens SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL");
        update.bind(1, secondsNow()).bind(2, userId);
        update.run();
        return m_database.changes();
    });
}

WordCounts AccountStore::wordCountsLocked(std::int64_t userId, const UsagePeriod& period)
{
    auto query = m_database.prepare(
        "SELECT u.lifetime_words, COALESCE((SELECT words FROM period_usage WHERE user_id = u.id AND period_start = ?), 0) "
        "FROM users u WHERE u.id = ?");
    query.bind(1, period.start).bind(2, userId);
    if (!query.step())
        return {};
    return {query.integer(1), query.integer(0)};
}

WordCounts AccountStore::wordCounts(std::int64_t userId, const UsagePeriod& period)
{
    auto held = m_database.lock();
    return wordCountsLocked(userId, period);
}

std::optional<WordCounts> AccountStore::chargeWords(std::int64_t userId, const UsagePeriod& period,
                                                    std::int64_t words, std::optional<std::int64_t> limit)
{
    return m_database.writeTransaction([&]() -> std::optional<WordCounts> {
        if (limit && wordCountsLocked(userId, period).period >= *limit)
            return std::nullopt;
        return addWordsLocked(userId, period, words);
    });
}

WordCounts AccountStore::addWords(std::int64_t userId, const UsagePeriod& period, std::int64_t words)
{
    return m_database.writeTransaction([&] { return addWordsLocked(userId, period, words); });
}

WordCounts AccountStore::addWordsLocked(std::int64_t userId, const UsagePeriod& period, std::int64_t words)
{
    {
        auto addToPeriod = m_database.prepare(
            "INSERT INTO period_usage (user_id, period_start, words) VALUES (?, ?, ?) "
            "ON CONFLICT (user_id, period_start) DO UPDATE SET words = words + excluded.words");
        addToPeriod.bind(1, userId).bind(2, period.start).bind(3, words);
        addToPeriod.run();
        auto addToLifetime = m_database.prepare("UPDATE users SET lifetime_words = lifetime_words + ? WHERE id = ?");
        addToLifetime.bind(1, words).bind(2, userId);
        addToLifetime.run();
        return wordCountsLocked(userId, period);
    }
}

} // namespace quillsay::server

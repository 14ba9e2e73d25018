/*
 * Keeps accounts, bearer-token digests, per-period and lifetime word counts, one-time
 * authorization codes, analytics batches and sign-in failure counters in one SQLite file.
 * Construction opens the file and brings its schema up to kSchemaVersion by running the migration
 * steps it lacks. Each write goes through writeTransaction, which runs it inside BEGIN IMMEDIATE
 * under the connection lock and rolls it back on an exception. Reads take the lock alone. Methods
 * named with Locked expect the caller to hold the lock or transaction already, and the public
 * methods compose them.
 */
#include "store/SqliteStore.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quillsay::server {
namespace {

// Each step brings the schema from the version before it to its own. Files made before the
// version table existed hold the tables of the first step: its IF NOT EXISTS keeps them.
constexpr std::string_view kMigrations[] = {
    R"(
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
CREATE TABLE IF NOT EXISTS authorization_codes (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS analytics_batches (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  ip TEXT NOT NULL,
  received_at REAL NOT NULL,
  items INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  body TEXT NOT NULL
);)",
    R"(
CREATE TABLE sign_in_failures (
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  failures INTEGER NOT NULL,
  last_failure REAL NOT NULL,
  blocked_until REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (scope, key)
);
CREATE INDEX sign_in_failures_by_time ON sign_in_failures (last_failure);)",
};
// Ties the number of migration steps to the schema version, so adding a step without raising the
// version fails to compile.
static_assert(std::size(kMigrations) == kSchemaVersion);

// readAccount reads these columns by index, so every account query selects exactly these, in this
// order.
constexpr std::string_view kAccountColumns = "u.id, u.email, u.roles, u.plan, u.created_at";

Account readAccount(const SqliteStatement& row)
{
    Account account;
    account.id = row.integer(0);
    account.email = row.text(1);
    // Parsing does not throw: malformed JSON yields a discarded value, which is not an array, so
    // the account gets no roles. Entries that are not strings are skipped.
    const auto roles = nlohmann::json::parse(row.text(2), nullptr, false);
    if (roles.is_array())
        for (const auto& role : roles)
            if (role.is_string())
                account.roles.push_back(role.get<std::string>());
    // A plan name that parsePlan does not recognise reads as Free.
    account.plan = parsePlan(row.text(3)).value_or(Plan::Free);
    account.createdAt = row.integer(4);
    return account;
}

} // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file) : m_file(file), m_database(file)
{
    migrate();
}

void SqliteStore::migrate()
{
    m_database.writeTransaction([&] {
        // The table is created inside the same transaction, so a new file and an existing one
        // follow one path. With no rows, MAX gives NULL and COALESCE turns it into 0.
        m_database.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const std::int64_t current = [&] {
            auto read = m_database.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
            read.step();
            return read.integer(0);
        }();
        // A file written with a newer schema is refused, because this build does not know its
        // tables.
        if (current > kSchemaVersion)
            throw SqliteError("the database has schema version " + std::to_string(current) +
                              ", newer than this build's " + std::to_string(kSchemaVersion) +
                              ": run a newer quillsay-server");
        // Steps are indexed from 0: at version 1, with kSchemaVersion 2, only kMigrations[1] runs.
        // A failing step throws out of the transaction, which rolls back every step and leaves the
        // version unchanged.
        for (std::int64_t step = current; step < kSchemaVersion; ++step)
            m_database.execute(kMigrations[step]);
        if (current < kSchemaVersion) {
            // The table is emptied and given one row, so it never holds more than a single
            // version.
            m_database.execute("DELETE FROM schema_version");
            auto write = m_database.prepare("INSERT INTO schema_version (version) VALUES (?)");
            write.bind(1, std::int64_t{kSchemaVersion});
            write.run();
        }
    });
}

std::string SqliteStore::location() const
{
    return m_file.string();
}

void SqliteStore::ping()
{
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT 1");
    query.step();
}

std::optional<std::int64_t> SqliteStore::insertUser(const NewUser& user)
{
    return m_database.writeTransaction([&]() -> std::optional<std::int64_t> {
        auto insert = m_database.prepare(
            "INSERT INTO users (email, password_hash, roles, plan, created_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (email) DO NOTHING");
        // Every new account starts with the single role user, stored as a JSON array.
        insert.bind(1, user.email).bind(2, user.passwordHash).bind(3, std::string_view(R"(["user"])"));
        insert.bind(4, planName(user.plan)).bind(5, user.createdAt);
        insert.run();
        // ON CONFLICT DO NOTHING changes no row when the email is taken, and the caller gets
        // nullopt instead of an exception. The column collates NOCASE, so an email that differs
        // only in letter case also counts as taken.
        if (m_database.changes() != 1)
            return std::nullopt;
        return m_database.lastInsertId();
    });
}

// The condition is pasted into the SQL text and bindKey binds its parameters. The lock covers
// preparing, binding, stepping and reading the row.
std::optional<Account> SqliteStore::findUser(std::string_view condition, const auto& bindKey)
{
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT " + std::string(kAccountColumns) + " FROM users u WHERE " +
                                    std::string(condition));
    bindKey(query);
    if (!query.step())
        return std::nullopt;
    return readAccount(query);
}

std::optional<Account> SqliteStore::userByEmail(std::string_view email)
{
    return findUser("u.email = ?", [&](SqliteStatement& query) { query.bind(1, email); });
}

std::optional<Account> SqliteStore::userById(std::int64_t id)
{
    return findUser("u.id = ?", [&](SqliteStatement& query) { query.bind(1, id); });
}

std::optional<std::pair<std::int64_t, std::string>> SqliteStore::passwordHash(std::string_view email)
{
    auto held = m_database.lock();
    // The comparison uses the email column's NOCASE collation, so the lookup ignores letter case,
    // as userByEmail's does.
    auto query = m_database.prepare("SELECT id, password_hash FROM users WHERE email = ?");
    query.bind(1, email);
    if (!query.step())
        return std::nullopt;
    return std::pair{query.integer(0), query.text(1)};
}

void SqliteStore::setPlan(std::int64_t userId, Plan plan)
{
    m_database.writeTransaction([&] {
        auto update = m_database.prepare("UPDATE users SET plan = ? WHERE id = ?");
        update.bind(1, planName(plan)).bind(2, userId);
        update.run();
    });
}

void SqliteStore::insertToken(std::string_view digest, std::int64_t userId, std::int64_t createdAt)
{
    m_database.writeTransaction([&] {
        auto insert = m_database.prepare("INSERT INTO tokens (digest, user_id, created_at) VALUES (?, ?, ?)");
        insert.bind(1, digest).bind(2, userId).bind(3, createdAt);
        insert.run();
    });
}

std::optional<Account> SqliteStore::userByTokenDigest(std::string_view digest)
{
    auto held = m_database.lock();
    // A token matches only while revoked_at is NULL, so a revoked token finds no account even
    // though its row stays.
    auto query = m_database.prepare("SELECT " + std::string(kAccountColumns) +
                                    " FROM tokens t JOIN users u ON u.id = t.user_id "
                                    "WHERE t.digest = ? AND t.revoked_at IS NULL");
    query.bind(1, digest);
    if (!query.step())
        return std::nullopt;
    return readAccount(query);
}

int SqliteStore::revokeTokens(std::int64_t userId, std::int64_t revokedAt)
{
    return m_database.writeTransaction([&] {
        // Only tokens not yet revoked are stamped. An earlier revocation time is kept, and the
        // returned count covers only the tokens revoked now.
        auto update = m_database.prepare("UPDATE tokens SET revoked_at = ? WHERE user_id = ? AND revoked_at IS NULL");
        update.bind(1, revokedAt).bind(2, userId);
        update.run();
        return m_database.changes();
    });
}

WordCounts SqliteStore::wordCountsLocked(std::int64_t userId, std::int64_t periodStart)
{
    // The scalar subquery gives 0 for a period that has no row yet. An unknown user gives no row
    // at all, and the counts come back value-initialised.
    auto query = m_database.prepare(
        "SELECT u.lifetime_words, COALESCE((SELECT words FROM period_usage WHERE user_id = u.id AND period_start = ?), 0) "
        "FROM users u WHERE u.id = ?");
    query.bind(1, periodStart).bind(2, userId);
    if (!query.step())
        return {};
    // The period column (index 1) is passed before the lifetime column (index 0).
    return {query.integer(1), query.integer(0)};
}

WordCounts SqliteStore::wordCounts(std::int64_t userId, std::int64_t periodStart)
{
    auto held = m_database.lock();
    return wordCountsLocked(userId, periodStart);
}

WordCounts SqliteStore::addWordsLocked(std::int64_t userId, std::int64_t periodStart, std::int64_t words)
{
    // An upsert: the first charge of a period inserts its row and later charges add to it.
    // excluded.words is the value just bound.
    auto addToPeriod = m_database.prepare(
        "INSERT INTO period_usage (user_id, period_start, words) VALUES (?, ?, ?) "
        "ON CONFLICT (user_id, period_start) DO UPDATE SET words = words + excluded.words");
    addToPeriod.bind(1, userId).bind(2, periodStart).bind(3, words);
    addToPeriod.run();
    auto addToLifetime = m_database.prepare("UPDATE users SET lifetime_words = lifetime_words + ? WHERE id = ?");
    addToLifetime.bind(1, words).bind(2, userId);
    addToLifetime.run();
    // The counts are read back inside the same transaction, so they include this addition.
    return wordCountsLocked(userId, periodStart);
}

WordCounts SqliteStore::addWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words)
{
    return m_database.writeTransaction([&] { return addWordsLocked(userId, periodStart, words); });
}

std::optional<WordCounts> SqliteStore::chargeWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words,
                                                   std::optional<std::int64_t> limit)
{
    // BEGIN IMMEDIATE holds the file's write lock from the check to the commit, also against
    // other processes on the same file.
    return m_database.writeTransaction([&]() -> std::optional<WordCounts> {
        // The check uses the count before this charge, so a charge that starts under the limit
        // goes through whole. With a limit of 1000 and 990 used, 50 words are charged and the
        // count becomes 1040; at 1000 used, the next charge is refused. Without a limit, the check
        // is skipped.
        if (limit && wordCountsLocked(userId, periodStart).period >= *limit)
            return std::nullopt;
        return addWordsLocked(userId, periodStart, words);
    });
}

void SqliteStore::insertCode(std::string_view digest, const StoredCode& code, std::int64_t now)
{
    m_database.writeTransaction([&] {
        // Expired codes are deleted on every issue, so unredeemed codes do not pile up. A code
        // whose expires_at equals now is already expired.
        auto purge = m_database.prepare("DELETE FROM authorization_codes WHERE expires_at <= ?");
        purge.bind(1, now);
        purge.run();
        auto insert = m_database.prepare("INSERT INTO authorization_codes (digest, user_id, challenge, redirect_uri, "
                                         "expires_at) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, digest).bind(2, code.userId).bind(3, code.challenge).bind(4, code.redirectUri);
        insert.bind(5, code.expiresAt);
        insert.run();
    });
}

std::optional<StoredCode> SqliteStore::takeCode(std::string_view digest)
{
    return m_database.writeTransaction([&]() -> std::optional<StoredCode> {
        // Deleting with RETURNING reads and removes the row in one statement inside the write
        // transaction, so two requests cannot both take the same code.
        auto take = m_database.prepare("DELETE FROM authorization_codes WHERE digest = ? "
                                       "RETURNING user_id, challenge, redirect_uri, expires_at");
        take.bind(1, digest);
        if (!take.step())
            return std::nullopt;
        StoredCode found{take.integer(0), take.text(1), take.text(2), take.integer(3)};
        // Steps the statement to completion before COMMIT, so it is not left pending.
        take.run();
        return found;
    });
}

void SqliteStore::insertAnalyticsBatches(const std::vector<AnalyticsBatch>& batches)
{
    // All the batches go in one transaction, so a failure rolls back the whole group.
    m_database.writeTransaction([&] {
        for (const AnalyticsBatch& batch : batches) {
            auto insert = m_database.prepare(
                "INSERT INTO analytics_batches (kind, ip, received_at, items, accepted, body) VALUES (?, ?, ?, ?, ?, ?)");
            insert.bind(1, batch.kind).bind(2, batch.ip).bind(3, batch.receivedAt).bind(4, batch.items);
            insert.bind(5, std::int64_t{batch.accepted ? 1 : 0}).bind(6, batch.body);
            insert.run();
        }
    });
}

int SqliteStore::recordSignInFailure(std::string_view scope, std::string_view key, double now, double forgetAfter)
{
    return m_database.writeTransaction([&] {
        // Before counting, rows whose last failure is older than forgetAfter are dropped, so a
        // stale counter restarts at 1. With now at 1000 and forgetAfter at 900, rows with
        // last_failure below 100 are deleted.
        auto purge = m_database.prepare("DELETE FROM sign_in_failures WHERE last_failure < ?");
        purge.bind(1, now - forgetAfter);
        purge.run();
        auto count = m_database.prepare(
            "INSERT INTO sign_in_failures (scope, key, failures, last_failure) VALUES (?, ?, 1, ?) "
            "ON CONFLICT (scope, key) DO UPDATE SET failures = failures + 1, last_failure = excluded.last_failure "
            "RETURNING failures");
        count.bind(1, scope).bind(2, key).bind(3, now);
        // RETURNING gives the count after the insert or the increment, so the first failure reads
        // 1.
        count.step();
        const auto failures = static_cast<int>(count.integer(0));
        // Finishes the statement after its single row is read, before the commit.
        count.run();
        return failures;
    });
}

void SqliteStore::blockSignIn(std::string_view scope, std::string_view key, double until)
{
    m_database.writeTransaction([&] {
        auto update = m_database.prepare(
            "UPDATE sign_in_failures SET blocked_until = max(blocked_until, ?) WHERE scope = ? AND key = ?");
        update.bind(1, until).bind(2, scope).bind(3, key);
        update.run();
    });
}

double SqliteStore::signInBlockedUntil(std::string_view scope, std::string_view key)
{
    auto held = m_database.lock();
    auto query = m_database.prepare("SELECT blocked_until FROM sign_in_failures WHERE scope = ? AND key = ?");
    query.bind(1, scope).bind(2, key);
    // No row for the scope and key reads as 0.0.
    return query.step() ? query.real(0) : 0.0;
}

void SqliteStore::clearSignInFailures(std::string_view scope, std::string_view key)
{
    m_database.writeTransaction([&] {
        // Removes the counter and any block along with it, since both live in the same row.
        auto erase = m_database.prepare("DELETE FROM sign_in_failures WHERE scope = ? AND key = ?");
        erase.bind(1, scope).bind(2, key);
        erase.run();
    });
}

} // namespace quillsay::server

#pragma once

#include "store/Sqlite.h"
#include "store/Store.h"

#include <filesystem>

namespace quillsay::server {

// The store in one SQLite file: one connection shared under a lock, writes in BEGIN IMMEDIATE
// transactions, so commands run by other processes on the same file (--add-user) wait their turn.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::filesystem::path& file);

    SqliteDatabase& database() { return m_database; }

    std::string location() const override;
    void ping() override;
    std::optional<std::int64_t> insertUser(const NewUser& user) override;
    std::optional<Account> userByEmail(std::string_view email) override;
    std::optional<Account> userById(std::int64_t id) override;
    std::optional<std::pair<std::int64_t, std::string>> passwordHash(std::string_view email) override;
    void setPlan(std::int64_t userId, Plan plan) override;
    void insertToken(std::string_view digest, std::int64_t userId, std::int64_t createdAt) override;
    std::optional<Account> userByTokenDigest(std::string_view digest) override;
    int revokeTokens(std::int64_t userId, std::int64_t revokedAt) override;
    WordCounts wordCounts(std::int64_t userId, std::int64_t periodStart) override;
    WordCounts addWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words) override;
    std::optional<WordCounts> chargeWords(std::int64_t userId, std::int64_t periodStart, std::int64_t words,
                                          std::optional<std::int64_t> limit) override;
    void insertCode(std::string_view digest, const StoredCode& code, std::int64_t now) override;
    std::optional<StoredCode> takeCode(std::string_view digest) override;
    void insertAnalyticsBatches(const std::vector<AnalyticsBatch>& batches) override;
    int recordSignInFailure(std::string_view scope, std::string_view key, double now, double forgetAfter) override;
    void blockSignIn(std::string_view scope, std::string_view key, double until) override;
    double signInBlockedUntil(std::string_view scope, std::string_view key) override;
    void clearSignInFailures(std::string_view scope, std::string_view key) override;

private:
    void migrate();
    std::optional<Account> findUser(std::string_view condition, const auto& bindKey);
    WordCounts wordCountsLocked(std::int64_t userId, std::int64_t periodStart);
    WordCounts addWordsLocked(std::int64_t userId, std::int64_t periodStart, std::int64_t words);

    std::filesystem::path m_file;
    SqliteDatabase m_database;
};

} // namespace quillsay::server

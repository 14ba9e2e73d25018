#pragma once

#include "store/Store.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace quillsay::server {

// The store in a PostgreSQL database shared by any number of service processes. Every operation
// is one statement (or one transaction), so what one process writes, the next request on any
// other process reads. A pool holds up to `connections` connections, opened when first needed;
// a connection the server dropped (a restart, a failover) is opened again on its next use, so the
// service outlives the database going away: meanwhile requests fail with StoreUnavailable.
class PostgresStore final : public Store {
public:
    PostgresStore(std::string url, std::size_t connections);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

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

    class Lease;

private:
    friend class Lease;
    pg_conn* acquire();
    void release(pg_conn* connection);
    void migrate();

    std::string m_url;
    std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<pg_conn*> m_idle;
    std::size_t m_open = 0; // idle and leased
};

} // namespace quillsay::server

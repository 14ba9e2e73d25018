#pragma once

// PostgreSQL for the service's tests and benchmarks: a real server started by
// scripts/test-postgres, and a fresh database on it for each test.

#include <filesystem>
#include <string>

namespace quillsay::testing {

// The server that CTest's fixture started for the whole run ($QUILLSAY_TEST_POSTGRES_STATE):
// its URL with password, to the maintenance database. Throws with the reason when there is none,
// so PostgreSQL cases fail instead of passing without a server.
std::string sharedPostgresUrl();

// A server of its own, for a test that stops and starts it; removed with its data at the end.
class PostgresServer {
public:
    explicit PostgresServer(const std::filesystem::path& stateFolder);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    const std::string& url() const { return m_url; }
    void start();
    void stop(); // fast shutdown: what was committed stays

private:
    std::filesystem::path m_state;
    std::string m_url;
};

// A database made for one test on a server, dropped afterwards with whatever is connected to it.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& serverUrl);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    // postgresql://quillsay:PASSWORD@127.0.0.1:PORT/NAME
    const std::string& url() const { return m_url; }
    const std::string& password() const { return m_password; }

    // The first column of the first row, as text ("" for none or NULL); throws on an error.
    std::string scalar(const std::string& sql) const;
    // Every row's columns, tab-separated, one line per row.
    std::string rows(const std::string& sql) const;

private:
    std::string m_serverUrl;
    std::string m_name;
    std::string m_url;
    std::string m_password;
};

// A query on any database URL (the store's own, not through the service).
std::string queryRows(const std::string& url, const std::string& sql);

} // namespace quillsay::testing

#include "TestPostgres.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/wait.h>

namespace quillsay::testing {
namespace {

std::string readLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

void runScript(const std::string& action, const std::filesystem::path& state)
{
    const std::string command = std::string("'") + QUILLSAY_TEST_POSTGRES_SCRIPT + "' " + action + " '" +
                                state.string() + "' >&2";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("scripts/test-postgres " + action + " failed (see its output above)");
}

// postgresql://user:password@host:port/db -> the same with another database.
std::string withDatabase(const std::string& url, const std::string& name)
{
    const std::size_t slash = url.find('/', url.find("://") + 3);
    return url.substr(0, slash) + "/" + name;
}

std::string passwordOf(const std::string& url)
{
    const std::size_t start = url.find("://") + 3;
    const std::size_t at = url.find('@', start);
    const std::size_t colon = url.find(':', start);
    return colon < at ? url.substr(colon + 1, at - colon - 1) : std::string();
}

struct Connection {
    PGconn* connection;
    explicit Connection(const std::string& url) : connection(PQconnectdb(url.c_str()))
    {
        if (PQstatus(connection) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(connection);
            PQfinish(connection);
            throw std::runtime_error("cannot connect to the test PostgreSQL: " + message);
        }
        PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    }
    ~Connection() { PQfinish(connection); }

    std::string rows(const std::string& sql) const
    {
        PGresult* result = PQexec(connection, sql.c_str());
        const auto status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            const std::string message = PQresultErrorMessage(result);
            PQclear(result);
            throw std::runtime_error(sql + ": " + message);
        }
        std::string text;
        for (int row = 0; row < PQntuples(result); ++row) {
            for (int column = 0; column < PQnfields(result); ++column)
                text += (column ? "\t" : "") + std::string(PQgetvalue(result, row, column));
            text += "\n";
        }
        PQclear(result);
        return text;
    }
};

} // namespace

std::string sharedPostgresUrl()
{
    const char* state = std::getenv("QUILLSAY_TEST_POSTGRES_STATE");
    if (!state || !*state)
        throw std::runtime_error("QUILLSAY_TEST_POSTGRES_STATE is not set: run the PostgreSQL cases through ctest, "
                                 "whose fixture starts the server (scripts/test-postgres)");
    const std::string url = readLine(std::filesystem::path(state) / "url");
    if (url.empty())
        throw std::runtime_error(std::string("no PostgreSQL server in ") + state +
                                 ": its fixture did not start (is postgresql-15 installed? scripts/setup)");
    return url;
}

PostgresServer::PostgresServer(const std::filesystem::path& stateFolder) : m_state(stateFolder)
{
    start();
    m_url = readLine(m_state / "url");
}

PostgresServer::~PostgresServer()
{
    try {
        runScript("remove", m_state);
    } catch (...) {
    }
}

void PostgresServer::start()
{
    runScript("start", m_state);
}

void PostgresServer::stop()
{
    runScript("stop", m_state);
}

ScratchDatabase::ScratchDatabase(const std::string& serverUrl) : m_serverUrl(serverUrl)
{
    std::random_device random;
    m_name = "quillsay_test_" + std::to_string(random()) + std::to_string(random());
    Connection(serverUrl).rows("CREATE DATABASE " + m_name);
    m_url = withDatabase(serverUrl, m_name);
    m_password = passwordOf(serverUrl);
}

ScratchDatabase::~ScratchDatabase()
{
    try {
        Connection(m_serverUrl).rows("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    } catch (...) {
    }
}

std::string ScratchDatabase::scalar(const std::string& sql) const
{
    const std::string all = rows(sql);
    return all.substr(0, all.find_first_of("\t\n"));
}

std::string ScratchDatabase::rows(const std::string& sql) const
{
    return queryRows(m_url, sql);
}

std::string queryRows(const std::string& url, const std::string& sql)
{
    return Connection(url).rows(sql);
}

} // namespace quillsay::testing

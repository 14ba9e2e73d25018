/*
 * Prepares a benchmark server. It adds the user to a database in the temporary folder with a
 * one-shot command, starts the long-running server on that database, and signs in. Any failed step
 * throws.
 */
#include "SignedInServer.h"

#include <csignal>
#include <stdexcept>

namespace quillsay::testing {
namespace {

constexpr const char* kEmail = "bench@example.org";
constexpr const char* kPassword = "benchmark password";

} // namespace

SignedInServer::SignedInServer(const std::vector<std::string>& extraArguments)
{
    // A request the service cut short must fail the request, not end the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    const auto database = m_folder / "bench.sqlite";
    const CommandResult added = runServerCommand(
        {"--add-user", kEmail, "--plan", "pro", "--database", database.string()}, std::string(kPassword) + "\n");
    if (added.exitCode != 0)
        throw std::runtime_error("cannot add the benchmark user");
    // m_folder is declared before m_server, so the server is stopped before the folder is removed.
    m_server = std::make_unique<ServerProcess>(database, extraArguments);
    m_token = signIn(*m_server->api(), kEmail, kPassword);
    if (m_token.empty())
        throw std::runtime_error("cannot sign in");
}

} // namespace quillsay::testing

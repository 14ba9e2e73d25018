// quillsay-server: the local Quillsay service for development mode, and its account commands.

#include "http/LocalService.h"
#include "http/ServerOptions.h"
#include "store/AccountStore.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <string>
#include <unistd.h>

using namespace quillsay::server;

namespace {

// Reads one line from standard input. The prompt goes to stderr, and only when the input is a
// terminal, so a piped password produces no output. A trailing carriage return from a CRLF line is
// dropped, and an empty line gives an empty password, which is passed on as it is.
std::string readPassword()
{
    std::string password;
    if (isatty(STDIN_FILENO))
        std::fprintf(stderr, "Password: ");
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}


// Exit codes: 0 when the account was added, 2 when the e-mail already has an account (addUser
// returned nothing), and 1 when addUser threw InvalidAccount. Other exceptions reach main.
int addUser(const ServerOptions& options, const AddUserCommand& command)
{
    const auto store = openStore(options.database.string(), 1);
    AccountStore accounts(*store);
    // The password is read after the store opens, so a store that cannot be opened fails before
    // anything is typed.
    const std::string password = readPassword();
    try {
        const auto account = accounts.addUser(command.email, password, *parsePlan(command.plan));
        if (!account) {
            std::fprintf(stderr, "quillsay-server: %s already has an account; nothing changed\n", command.email.c_str());
            return 2;
        }
        std::printf("added %s (id %lld, plan %s) to %s\n", account->email.c_str(),
                    static_cast<long long>(account->id), command.plan.c_str(), store->location().c_str());
        return 0;
    } catch (const InvalidAccount& problem) {
        std::fprintf(stderr, "quillsay-server: %s\n", problem.what());
        return 1;
    }
}

// Runs one account command on the account of an e-mail; 1 when there is none.
template <typename Action>
int withAccount(const ServerOptions& options, const std::string& email, Action action)
{
    // The store and AccountStore live only for this one command. The action runs only when the
    // e-mail has an account, and the result is then 0.
    const auto store = openStore(options.database.string(), 1);
    AccountStore accounts(*store);
    const auto account = accounts.findByEmail(email);
    if (!account) {
        std::fprintf(stderr, "quillsay-server: no account for %s\n", email.c_str());
        return 1;
    }
    action(accounts, *account);
    return 0;
}

// Prints the plan name as it was typed, not as parsed.
int setPlan(const ServerOptions& options, const SetPlanCommand& command)
{
    return withAccount(options, command.email, [&command](AccountStore& accounts, const auto& account) {
        accounts.setPlan(account.id, *parsePlan(command.plan));
        std::printf("%s now has the %s plan\n", account.email.c_str(), command.plan.c_str());
    });
}

int revokeTokens(const ServerOptions& options, const RevokeTokensCommand& command)
{
    return withAccount(options, command.email, [](AccountStore& accounts, const auto& account) {
        // revokeTokens returns the number it revoked, which is printed.
        std::printf("revoked %d tokens of %s\n", accounts.revokeTokens(account.id), account.email.c_str());
    });
}

// The stop signals must be blocked before LocalService starts any thread, so that every thread
// inherits the mask. SIGPIPE is ignored, so writing to a closed socket gives an error instead of
// ending the process.
int serve(const ServerOptions& options)
{
    // Every thread inherits this mask, so SIGINT and SIGTERM reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    LocalService service(options);
    // Every open connection takes a descriptor: allow as many as the hard limit does.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Raises the soft limit to the hard one: for example, a soft limit of 1024 with a hard
        // limit of 524288 becomes 524288. A failing setrlimit is ignored and leaves the old limit.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    service.start();
    // Tests and scripts read the ports from this line. A database URL shows without its password.
    std::printf("quillsay-server listening %s database=%s\n", service.describe().c_str(),
                service.databaseLocation().c_str());
    std::fflush(stdout);

    int received = 0;
    // The main thread sleeps here until SIGINT or SIGTERM. Which of the two arrived is not used.
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "quillsay-server: stopping\n");
    service.stop();
    return 0;
}

} // namespace

// The arguments after the program name are parsed into options and one command. Any command type
// other than the four named ones falls through to serve.
int main(int argc, char** argv)
{
    try {
        const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        return std::visit(
            [&](const auto& command) -> int {
                using C = std::decay_t<decltype(command)>;
                if constexpr (std::is_same_v<C, HelpCommand>) {
                    std::fputs(usageText().c_str(), stdout);
                    return 0;
                } else if constexpr (std::is_same_v<C, AddUserCommand>) {
                    return addUser(line.options, command);
                } else if constexpr (std::is_same_v<C, SetPlanCommand>) {
                    return setPlan(line.options, command);
                } else if constexpr (std::is_same_v<C, RevokeTokensCommand>) {
                    return revokeTokens(line.options, command);
                } else {
                    return serve(line.options);
                }
            },
            line.command);
    } catch (const std::invalid_argument& problem) {
        std::fprintf(stderr, "quillsay-server: %s\n%s", problem.what(), usageText().c_str());
        return 64;
    } catch (const std::exception& problem) {
        std::fprintf(stderr, "quillsay-server: %s\n", problem.what());
        return 1;
    }
}

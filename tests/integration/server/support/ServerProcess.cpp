/*
 * Starts the quillsay-server binary as a child through posix_spawn, with pipes in place of its
 * standard input and output, in two ways. runServerCommand runs a one-shot command: it feeds the
 * input, reads the output until the child closes it, then reaps the child. ServerProcess keeps a
 * long-running server: it reads only the first output line, requires "listening" in it, and takes
 * three ports from it. The api, web and authorize clients connect to those ports. stop, which the
 * destructor also calls, sends SIGTERM and reaps the child once.
 */
#include "ServerProcess.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillsay::testing {
namespace {

// Both ends are opened close-on-exec, so a child keeps only the ends it gets through dup2. Without
// that, a stray write end in the child would keep readAll from ever seeing end of file.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    // Setting -1 makes a second close, such as the destructor's, do nothing.
    void closeRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
};

// QUILLSAY_SERVER_BINARY in the environment runs another build (benchmarks compare builds).
std::string serverBinary()
{
    const char* chosen = std::getenv("QUILLSAY_SERVER_BINARY");
    // A set but empty variable falls back to the path compiled into the tests.
    return chosen && *chosen ? chosen : QUILLSAY_SERVER_BINARY;
}

// Starts the server binary with stdin and stdout on the given descriptors.
pid_t spawnServer(const std::vector<std::string>& arguments, int input, int output,
                  const std::filesystem::path& logFile = {})
{
    std::vector<std::string> words{serverBinary()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The argv entries point into the buffers of words, which must outlive posix_spawn.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With input -1 the child inherits this process's standard input.
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    // Without a log file the child's standard error is inherited; with one it is appended to, and
    // a new file is created with mode 0600.
    if (!logFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a usable path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + serverBinary());
    return pid;
}

// Reads one byte at a time so that, when stopping at a newline, nothing after the line is taken
// from the pipe. End of file or any read error ends the text early, possibly with no newline.
std::string readAll(int descriptor, bool untilNewline)
{
    std::string text;
    char c;
    while (::read(descriptor, &c, 1) == 1) {
        text += c;
        if (untilNewline && c == '\n')
            break;
    }
    return text;
}

int waitForExit(pid_t pid)
{
    int status = 0;
    // Retries only when a signal interrupted the wait; any other failure gives -1, as does death
    // by a signal.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int portOf(const std::string& line, const std::string& name)
{
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(name + R"(=http://127\.0\.0\.1:(\d+))")))
        throw std::runtime_error("no " + name + " port in the start-up line: " + line);
    return std::stoi(match[1]);
}

std::unique_ptr<httplib::Client> clientFor(int port)
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Time-outs are in seconds.
    client->set_connection_timeout(10);
    client->set_read_timeout(120);
    client->set_write_timeout(60);
    return client;
}

} // namespace

CommandResult runServerCommand(const std::vector<std::string>& arguments, const std::string& input,
                               const std::filesystem::path& errorFile)
{
    Pipe in;
    Pipe out;
    const pid_t pid = spawnServer(arguments, in.read, out.write, errorFile);
    // The parent drops the child's ends, so the child's exit is the only thing that closes the
    // output and ends readAll.
    in.closeRead();
    out.closeWrite();
    if (!input.empty() && write(in.write, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("cannot write to the server's standard input");
    // Closing the write end gives the child end of file on its standard input.
    in.closeWrite();
    CommandResult result;
    result.output = readAll(out.read, false);
    result.exitCode = waitForExit(pid);
    return result;
}

ServerProcess::ServerProcess(const std::filesystem::path& database, const std::vector<std::string>& extraArguments,
                             const std::filesystem::path& logFile)
{
    // Port 0 for each listener, with the actual ports learned from the start-up line.
    std::vector<std::string> arguments{"--database", database.string(), "--api-port", "0", "--web-port", "0",
                                       "--authorize-port", "0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    Pipe out;
    m_pid = spawnServer(arguments, -1, out.write, logFile);
    out.closeWrite();
    // Blocks until the first line or until the child exits, which gives a line without
    // "listening".
    const std::string line = readAll(out.read, true);
    if (line.find("listening") == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child is stopped and
        // reaped here.
        stop();
        throw std::runtime_error("quillsay-server did not start: \"" + line + "\"");
    }
    m_startupLine = line;
    m_apiPort = portOf(line, "api");
    m_webPort = portOf(line, "web");
    m_authorizePort = portOf(line, "authorize");
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::isRunning()
{
    // A pid of -1 means the child was already reaped by stop or an earlier call.
    if (m_pid < 0)
        return false;
    int status = 0;
    const pid_t result = waitpid(m_pid, &status, WNOHANG);
    // WNOHANG gives 0 while the child still runs; otherwise its status is kept and the pid
    // forgotten.
    if (result == 0)
        return true;
    m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return false;
}

int ServerProcess::stop()
{
    // A repeated stop sends nothing and returns the stored status.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        m_exitStatus = waitForExit(m_pid);
        m_pid = -1;
    }
    return m_exitStatus;
}

std::unique_ptr<httplib::Client> ServerProcess::api() const
{
    return clientFor(m_apiPort);
}

std::unique_ptr<httplib::Client> ServerProcess::web() const
{
    // As a browser sends the forms of the pages it shows.
    auto client = clientFor(m_webPort);
    client->set_default_headers({{"Origin", "http://127.0.0.1:" + std::to_string(m_webPort)}});
    return client;
}

std::unique_ptr<httplib::Client> ServerProcess::authorize() const
{
    return clientFor(m_authorizePort);
}

std::string signIn(httplib::Client& api, const std::string& email, const std::string& password)
{
    const nlohmann::json body{{"email", email}, {"password", password}};
    const auto response = api.Post("/auth/login", body.dump(), "application/json");
    // Only status 201 counts as signed in. A body that is not JSON makes parse throw, and a
    // missing token gives an empty text.
    if (!response || response->status != 201)
        return {};
    return nlohmann::json::parse(response->body).value("token", "");
}

} // namespace quillsay::testing

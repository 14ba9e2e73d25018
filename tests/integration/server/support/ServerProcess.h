#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillsay::testing {

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output
};

// Runs quillsay-server with the arguments, the text on its standard input, and waits for it.
// Its standard error goes to errorFile when one is given.
CommandResult runServerCommand(const std::vector<std::string>& arguments, const std::string& input,
                               const std::filesystem::path& errorFile = {});

// quillsay-server as a child process on free loopback ports, stopped with SIGTERM at the end.
class ServerProcess {
public:
    // The database lives in the folder; extra arguments are appended to the command line.
    // Its request log goes to logFile when one is given.
    ServerProcess(const std::filesystem::path& database, const std::vector<std::string>& extraArguments = {},
                  const std::filesystem::path& logFile = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int apiPort() const { return m_apiPort; }
    int webPort() const { return m_webPort; }
    int authorizePort() const { return m_authorizePort; }
    pid_t pid() const { return m_pid; }
    // The line the service printed once it listened.
    const std::string& startupLine() const { return m_startupLine; }

    // Clients with generous time-outs: a transcription takes a while on a slow machine. The web
    // client names the web pages' origin, as a browser does for their forms.
    std::unique_ptr<httplib::Client> api() const;
    std::unique_ptr<httplib::Client> web() const;
    std::unique_ptr<httplib::Client> authorize() const;

    // True while the child runs.
    bool isRunning();
    // Sends SIGTERM and gives the exit status (or -1 if it did not exit normally).
    int stop();

private:
    pid_t m_pid = -1;
    int m_apiPort = 0;
    int m_webPort = 0;
    int m_authorizePort = 0;
    int m_exitStatus = -1;
    std::string m_startupLine;
};

// Signs in over HTTP and gives the bearer token, or an empty text.
std::string signIn(httplib::Client& api, const std::string& email, const std::string& password);

} // namespace quillsay::testing

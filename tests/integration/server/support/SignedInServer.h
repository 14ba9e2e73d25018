#pragma once

#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

namespace quillsay::testing {

// quillsay-server as a child process with one user on the "pro" plan, signed in, and its database
// in a temporary folder: what a benchmark of transcriptions needs before its first upload.
class SignedInServer {
public:
    explicit SignedInServer(const std::vector<std::string>& extraArguments = {"--quiet"});

    ServerProcess& server() { return *m_server; }
    // The signed-in user's bearer token, as the app sends it.
    httplib::Headers authorization() const { return {{"Authorization", "Bearer " + m_token}}; }
    const std::string& token() const { return m_token; }

private:
    TemporaryFolder m_folder;
    std::unique_ptr<ServerProcess> m_server;
    std::string m_token;
};

} // namespace quillsay::testing

#pragma once

#include "ServerProcess.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillsay::testing {

inline constexpr const char* kPassword = "correct horse battery staple";

// A temporary folder with the service's database and request log, and the service itself started
// as a real process on free loopback ports.
class ServiceTest : public ::testing::Test {
protected:
    std::filesystem::path databaseFile() const { return folder / "server.sqlite"; }
    std::filesystem::path logFile() const { return folder / "requests.log"; }

    // Through the command line, as a developer would.
    void addUser(const std::string& email, const std::string& plan = "free");
    void startServer(const std::vector<std::string>& extraArguments = {});
    std::string signInAs(const std::string& email);

    httplib::Headers bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }

    TemporaryFolder folder;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<httplib::Client> api;
};

// Speech shared by every test of the process (flite and the encoder take a moment).
struct SpokenRecording {
    std::string sentence;
    std::string m4a;
    double seconds = 0;
};
const SpokenRecording& spokenSentence();

nlohmann::json parseJson(const std::string& body);

} // namespace quillsay::testing

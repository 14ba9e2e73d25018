#include "ServerTestFixture.h"

#include "SpeechFixture.h"

#include <csignal>

namespace quillsay::testing {
namespace {

// A client writing to a connection the service has closed must see an error, not die.
const bool ignoresBrokenPipes = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

void ServiceTest::addUser(const std::string& email, const std::string& plan)
{
    const CommandResult result = runServerCommand(
        {"--add-user", email, "--plan", plan, "--database", databaseFile().string()}, std::string(kPassword) + "\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

void ServiceTest::startServer(const std::vector<std::string>& extraArguments)
{
    server = std::make_unique<ServerProcess>(databaseFile(), extraArguments, logFile());
    api = server->api();
}

std::string ServiceTest::signInAs(const std::string& email)
{
    return signIn(*api, email, kPassword);
}

const SpokenRecording& spokenSentence()
{
    static const SpokenRecording recording = [] {
        TemporaryFolder folder;
        SpokenRecording made;
        made.sentence = "the weather today is sunny and warm with a light breeze from the west";
        const auto samples = fliteSpeech(made.sentence, folder.path());
        made.seconds = static_cast<double>(samples.size()) / 16000.0;
        made.m4a = encodeM4a(samples, folder.path());
        return made;
    }();
    return recording;
}

nlohmann::json parseJson(const std::string& body)
{
    return nlohmann::json::parse(body, nullptr, false);
}

} // namespace quillsay::testing

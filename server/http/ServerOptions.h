#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillsay::server {

// Everything the command line can set. Defaults are the development values the app expects.
struct ServerOptions {
    std::string address = "127.0.0.1";
    int apiPort = 3000;       // 0: pick a free port
    int webPort = 4200;
    int authorizePort = 5410;
    std::filesystem::path database; // empty: $XDG_DATA_HOME/quillsay-server/server.sqlite
    // With a postgresql:// database: connections to it at most, shared by every request.
    std::size_t databaseConnections = 8;
    std::filesystem::path modelDirectory = "/usr/share/pocketsphinx/model/en-us";
    std::size_t recognizers = 2;
    std::int64_t freeWordLimit = 10000;
    double maxAudioSeconds = 600;
    std::size_t maxUploadBytes = 25 * 1024 * 1024;
    int codeLifetimeSeconds = 120;
    int readTimeoutSeconds = 10;
    std::size_t threads = 24;          // workers per listener (and as many for uploads)
    std::size_t maxConnections = 1000; // open connections per listener
    double recognitionBudgetSeconds = 50; // a transcription not done by then is refused
    // Analytics batches per client address: a burst of this many, then one every 60/N seconds.
    std::size_t analyticsBatchesPerMinute = 120;
    std::optional<std::string> autoApproveEmail;
    std::filesystem::path talkFieldsLog; // empty: the text parts of uploads are not kept
    bool requestLog = true;
    // The service on this computer: only its own Linux user's programs are answered, requests must
    // name it by its address, and it proves itself with a secret in $XDG_RUNTIME_DIR.
    bool ownerOnly = false;

    // The recognition engine: the embedded pocketsphinx, or an OpenAI-compatible server.
    struct Engine {
        std::string name = "pocketsphinx";     // or "openai"
        std::string url;                       // openai: the API base (".../v1") or the endpoint
        std::optional<std::string> model;      // nothing: whisper-1, or one the engine lists
        std::filesystem::path keyFile;         // owner-only file with the bearer key
        std::string language = "keyboard";     // keyboard, off, or an ISO 639-1 code
        std::string audio = "auto";            // auto, m4a or wav
        std::size_t maxBytes = 25 * 1024 * 1024; // the engine's upload limit
        std::string keepAlive = "auto";         // auto (https only), on or off
    } engine;

    // Polishing by a language model on an OpenAI-compatible chat server; off without a URL.
    struct Polish {
        std::string url;                  // the API base (".../v1") or the chat endpoint; empty: off
        std::optional<std::string> model; // nothing: the first one the server lists
        std::filesystem::path keyFile;    // owner-only file with the bearer key
        int deadlineMs = 3000;            // the most polishing may add to a dictation
    } polish;

    struct AnalyticsFailure {
        int status = 0;                         // 0: answer normally
        std::optional<std::int64_t> count;      // fail only the first N batches
        std::optional<std::int64_t> retryAfter; // seconds, sent as Retry-After
        bool rejectItems = false;               // answer 200 with body 0
    } analytics;
};

// One-off administration commands that run instead of the service.
struct AddUserCommand {
    std::string email;
    std::string plan = "free";
};
struct SetPlanCommand {
    std::string email;
    std::string plan;
};
struct RevokeTokensCommand {
    std::string email;
};
struct ServeCommand {};
struct HelpCommand {};

using Command = std::variant<ServeCommand, AddUserCommand, SetPlanCommand, RevokeTokensCommand, HelpCommand>;

struct CommandLine {
    Command command;
    ServerOptions options;
};

// Gives the parsed command line, or throws std::invalid_argument naming the bad option.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();

// $XDG_DATA_HOME/quillsay-server/server.sqlite, falling back to ~/.local/share.
std::filesystem::path defaultDatabasePath();

} // namespace quillsay::server

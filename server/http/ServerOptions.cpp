/*
 * Turns the argument vector into a CommandLine: a command to run plus the service options. Most
 * options go through a map from name to setter, and each setter checks its value with the helpers
 * above before storing it. Flags, --help and the two-valued --set-plan are handled before the map
 * is consulted. Once every argument is read, checks that span options run: --plan needs
 * --add-user, engine options need --engine openai, polish options need --polish-url, and
 * --owner-only needs a 127. address. Every error throws std::invalid_argument with a message that
 * names the option.
 */
#include "http/ServerOptions.h"

#include "polish/TextPolisher.h"
#include "speech/OpenAiEngine.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>

namespace quillsay::server {
namespace {

// from_chars has to consume the whole text, and the value has to lie in the inclusive range. "12x"
// fails because the end is not reached, "-1" fails for an unsigned type, and overflow fails
// through the error code. "--threads 3" throws "--threads needs a number from 4 to 256, not "3"".
template <typename Number>
Number number(const std::string& option, const std::string& text, Number minimum, Number maximum)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum)
        throw std::invalid_argument(option + " needs a number from " + std::to_string(minimum) + " to " +
                                    std::to_string(maximum) + ", not \"" + text + "\"");
    return value;
}

int port(const std::string& option, const std::string& text)
{
    // 0 is allowed, and for a port it means a free one is picked.
    return number<int>(option, text, 0, 65535);
}

// The match is exact and case-sensitive. On a miss the choices are joined with "|" for the
// message, as in "--engine takes pocketsphinx|openai, not "x"".
std::string oneOf(const std::string& option, const std::string& text, std::initializer_list<const char*> choices)
{
    std::string list;
    for (const char* choice : choices) {
        if (text == choice)
            return text;
        list += (list.empty() ? "" : "|") + std::string(choice);
    }
    throw std::invalid_argument(option + " takes " + list + ", not \"" + text + "\"");
}

std::string engineLanguage(const std::string& option, const std::string& text)
{
    // Only the shape is checked: any two lowercase ASCII letters pass, while "EN" or "eng" throw.
    const bool code = text.size() == 2 && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!code && text != "keyboard" && text != "off" && text != "auto")
        throw std::invalid_argument(option + " takes keyboard, off, auto or a two-letter ISO 639-1 code, not \"" + text + "\"");
    return text;
}

std::string plan(const std::string& option, const std::string& text)
{
    if (text != "free" && text != "pro")
        throw std::invalid_argument(option + " takes free or pro, not \"" + text + "\"");
    return text;
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine line;
    ServerOptions& o = line.options;
    // Kept aside until the end, because --add-user may come after --plan.
    std::optional<std::string> planForNewUser;
    // The names are recorded so that the check after the loop can name the first option given
    // without --engine openai.
    std::vector<std::string> engineOptions; // options that only the openai engine takes
    std::vector<std::string> polishOptions; // options that only go with --polish-url

    using Setter = std::function<void(const std::string& option, const std::string& value)>;
    // Each setter receives the option's name for its error message and the raw value. Plain
    // assignments mean that a repeated option keeps its last value.
    const std::map<std::string, Setter> valued{
        {"--address", [&](auto&, auto& v) { o.address = v; }},
        {"--api-port", [&](auto& n, auto& v) { o.apiPort = port(n, v); }},
        {"--web-port", [&](auto& n, auto& v) { o.webPort = port(n, v); }},
        {"--authorize-port", [&](auto& n, auto& v) { o.authorizePort = port(n, v); }},
        {"--database", [&](auto&, auto& v) { o.database = v; }},
        {"--database-connections", [&](auto& n, auto& v) { o.databaseConnections = number<std::size_t>(n, v, 1, 1000); }},
        {"--model-dir", [&](auto&, auto& v) { o.modelDirectory = v; }},
        {"--recognizers", [&](auto& n, auto& v) { o.recognizers = number<std::size_t>(n, v, 1, 16); }},
        {"--free-word-limit", [&](auto& n, auto& v) { o.freeWordLimit = number<std::int64_t>(n, v, 0, 1'000'000'000); }},
        {"--max-audio-seconds", [&](auto& n, auto& v) { o.maxAudioSeconds = number<int>(n, v, 1, 24 * 3600); }},
        {"--max-upload-bytes", [&](auto& n, auto& v) { o.maxUploadBytes = number<std::size_t>(n, v, 1024, std::size_t{1} << 32); }},
        {"--code-lifetime", [&](auto& n, auto& v) { o.codeLifetimeSeconds = number<int>(n, v, 1, 3600); }},
        {"--read-timeout", [&](auto& n, auto& v) { o.readTimeoutSeconds = number<int>(n, v, 1, 600); }},
        {"--threads", [&](auto& n, auto& v) { o.threads = number<std::size_t>(n, v, 4, 256); }},
        {"--max-connections", [&](auto& n, auto& v) { o.maxConnections = number<std::size_t>(n, v, 16, 60000); }},
        {"--recognition-budget", [&](auto& n, auto& v) { o.recognitionBudgetSeconds = number<int>(n, v, 1, 3600); }},
        {"--analytics-rate", [&](auto& n, auto& v) { o.analyticsBatchesPerMinute = number<std::size_t>(n, v, 1, 1'000'000); }},
        {"--auto-approve", [&](auto&, auto& v) { o.autoApproveEmail = v; }},
        {"--talk-fields-log", [&](auto&, auto& v) { o.talkFieldsLog = v; }},
        {"--analytics-fail-status", [&](auto& n, auto& v) { o.analytics.status = number<int>(n, v, 201, 599); }},
        {"--analytics-fail-count", [&](auto& n, auto& v) { o.analytics.count = number<std::int64_t>(n, v, 0, 1'000'000); }},
        {"--analytics-retry-after", [&](auto& n, auto& v) { o.analytics.retryAfter = number<std::int64_t>(n, v, 0, 86400); }},
        {"--engine", [&](auto& n, auto& v) { o.engine.name = oneOf(n, v, {"pocketsphinx", "openai"}); }},
        {"--engine-url", [&](auto&, auto& v) { o.engine.url = v; engineOptions.push_back("--engine-url"); }},
        {"--engine-model", [&](auto&, auto& v) { o.engine.model = v; engineOptions.push_back("--engine-model"); }},
        {"--engine-key-file", [&](auto&, auto& v) { o.engine.keyFile = v; engineOptions.push_back("--engine-key-file"); }},
        {"--engine-language", [&](auto& n, auto& v) { o.engine.language = engineLanguage(n, v); engineOptions.push_back(n); }},
        {"--engine-audio", [&](auto& n, auto& v) { o.engine.audio = oneOf(n, v, {"auto", "m4a", "wav"}); engineOptions.push_back(n); }},
        {"--engine-keep-alive", [&](auto& n, auto& v) { o.engine.keepAlive = oneOf(n, v, {"auto", "on", "off"}); engineOptions.push_back(n); }},
        {"--engine-max-bytes", [&](auto& n, auto& v) { o.engine.maxBytes = number<std::size_t>(n, v, 131072, std::size_t{1} << 32); engineOptions.push_back(n); }},
        {"--polish-url", [&](auto&, auto& v) { o.polish.url = v; }},
        {"--polish-model", [&](auto& n, auto& v) { o.polish.model = v; polishOptions.push_back(n); }},
        {"--polish-key-file", [&](auto& n, auto& v) { o.polish.keyFile = v; polishOptions.push_back(n); }},
        {"--polish-deadline-ms", [&](auto& n, auto& v) { o.polish.deadlineMs = number<int>(n, v, 100, 60000); polishOptions.push_back(n); }},
        {"--plan", [&](auto& n, auto& v) { planForNewUser = plan(n, v); }},
        {"--add-user", [&](auto&, auto& v) { line.command = AddUserCommand{v}; }},
        {"--revoke-tokens", [&](auto&, auto& v) { line.command = RevokeTokensCommand{v}; }},
    };

    // The index also moves forward inside the loop when an option takes its value from the next
    // argument, or two values for --set-plan.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        // Only arguments starting with "--" are split, at the first '=', so "--api-port=8080"
        // gives name "--api-port" and value "8080", and a value may itself contain '='.
        if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Help returns at once, ignoring every later argument and skipping the checks after the
        // loop.
        if (name == "--help" || name == "-h") {
            line.command = HelpCommand{};
            return line;
        }
        // A value given to a flag with '=' is dropped, so "--quiet=x" acts as "--quiet".
        if (name == "--quiet") {
            o.requestLog = false;
            continue;
        }
        if (name == "--owner-only") {
            o.ownerOnly = true;
            continue;
        }
        if (name == "--analytics-reject") {
            o.analytics.rejectItems = true;
            continue;
        }
        if (name == "--set-plan") {
            // Two values: the e-mail and the plan.
            if (value || i + 2 >= arguments.size())
                throw std::invalid_argument("--set-plan needs an e-mail and a plan: --set-plan EMAIL free|pro");
            line.command = SetPlanCommand{arguments[i + 1], plan(name, arguments[i + 2])};
            i += 2;
            continue;
        }
        // Any name not handled above, including one without "--", is unknown.
        const auto setter = valued.find(name);
        if (setter == valued.end())
            throw std::invalid_argument("unknown option " + name);
        if (!value) {
            if (i + 1 >= arguments.size())
                throw std::invalid_argument(name + " needs a value");
            // The next argument is taken as the value even if it looks like an option, so
            // "--address --quiet" sets the address to "--quiet".
            value = arguments[++i];
        }
        setter->second(name, *value);
    }

    // Checked after the loop so that --plan and --add-user may come in either order.
    if (planForNewUser) {
        // This also throws when a later --set-plan or --revoke-tokens replaced the add-user
        // command, since the last command given wins.
        auto* add = std::get_if<AddUserCommand>(&line.command);
        if (!add)
            throw std::invalid_argument("--plan goes with --add-user");
        add->plan = *planForNewUser;
    }
    // Checked after the loop, so --engine-url may come before --engine openai.
    if (o.engine.name == "openai") {
        if (o.engine.url.empty())
            throw std::invalid_argument("--engine openai needs --engine-url (for example http://127.0.0.1:8080/v1)");
        engineEndpoint(o.engine.url); // throws for a URL it cannot use
        // "--engine-model=" yields a present but empty name and is refused; without the option the
        // model stays unset.
        if (o.engine.model && o.engine.model->empty())
            throw std::invalid_argument("--engine-model needs a model name");
    } else if (!engineOptions.empty()) {
        throw std::invalid_argument(engineOptions.front() + " goes with --engine openai");
    }
    if (!o.polish.url.empty()) {
        polishEndpoint(o.polish.url); // throws for a URL it cannot use
        if (o.polish.model && o.polish.model->empty())
            throw std::invalid_argument("--polish-model needs a model name");
    } else if (!polishOptions.empty()) {
        throw std::invalid_argument(polishOptions.front() + " goes with --polish-url");
    }
    // Only the text prefix is checked, so "localhost" and "::1" are refused.
    if (o.ownerOnly && !o.address.starts_with("127."))
        throw std::invalid_argument("--owner-only needs a loopback --address such as 127.0.0.1, not \"" + o.address + "\"");
    // The default is filled in last, so an empty --database also falls back to it.
    if (o.database.empty())
        o.database = defaultDatabasePath();
    return line;
}

std::filesystem::path defaultDatabasePath()
{
    std::filesystem::path base;
    // XDG_DATA_HOME counts only when it is an absolute path; a relative value is ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        base = std::filesystem::temp_directory_path();
    // With HOME=/home/u and no XDG_DATA_HOME, this gives
    // /home/u/.local/share/quillsay-server/server.sqlite.
    return base / "quillsay-server" / "server.sqlite";
}

std::string usageText()
{
    // The defaults in parentheses are plain text, so they must be changed by hand whenever
    // ServerOptions changes.
    return R"(Usage: quillsay-server [OPTIONS]
       quillsay-server --add-user EMAIL [--plan free|pro] [--database PATH]   (password on standard input)
       quillsay-server --set-plan EMAIL free|pro [--database PATH]
       quillsay-server --revoke-tokens EMAIL [--database PATH]

The local Quillsay service: the API, the web pages and the partner's authorize page.

  --address ADDR              listen address (127.0.0.1)
  --api-port N                API and analytics ingestion (3000; 0 picks a free port)
  --web-port N                web pages (4200; 0 picks a free port)
  --authorize-port N          partner authorize page (5410; 0 picks a free port)
  --database PATH|URL         SQLite file ($XDG_DATA_HOME/quillsay-server/server.sqlite), or a
                              postgresql://USER@HOST:PORT/DB URL shared by several service processes
  --database-connections N    connections to a PostgreSQL database at most (8)
  --model-dir DIR             pocketsphinx en-us model (/usr/share/pocketsphinx/model/en-us)
  --recognizers N             transcriptions that may run at once (2)
  --free-word-limit N         monthly words for accounts without a subscription (10000)
  --max-audio-seconds N       longest recording accepted (600)
  --max-upload-bytes N        largest upload body accepted (26214400)
  --code-lifetime SECONDS     how long an authorization code stays valid (120)
  --read-timeout SECONDS      a client that sends nothing for this long is dropped (10)
  --threads N                 requests run at once per listener, and as many uploads (24)
  --max-connections N         open connections per listener (1000)
  --recognition-budget S      a transcription not finished in S seconds is refused (50)
  --analytics-rate N          analytics batches per minute and client address (120)
  --auto-approve EMAIL        approve every valid authorize request at once as this user
  --talk-fields-log FILE      append the text parts of every /talk to FILE, one JSON line each
  --engine pocketsphinx|openai  recognition engine (pocketsphinx: embedded, offline)
  --engine-url URL            openai: API base such as http://127.0.0.1:8080/v1 (POST URL/audio/transcriptions),
                              or the endpoint itself, such as whisper.cpp's http://127.0.0.1:8080/inference
  --engine-model NAME         openai: the model field (whisper-1, or the first transcription model the
                              engine lists at URL/models when it does not list whisper-1)
  --engine-key-file FILE      openai: bearer key, read from an owner-only file (mode 600)
  --engine-language L         openai: keyboard (from the keyboard locale), off, auto, or an ISO 639-1 code (keyboard)
  --engine-audio auto|m4a|wav openai: the app's M4A as is, or 16 kHz WAV; auto falls back to WAV (auto)
  --engine-max-bytes N        openai: the engine's upload limit; longer audio is split at pauses (26214400)
  --engine-keep-alive auto|on|off  openai: keep connections open between requests (auto: over https only)
  --polish-url URL            polish each dictation's text with a language model: an OpenAI-compatible
                              chat server's API base such as http://127.0.0.1:8080/v1 (POST URL/chat/completions),
                              or its endpoint itself (off: the formatter's text as it is)
  --polish-model NAME         the model field (the first model the server lists at URL/models)
  --polish-key-file FILE      bearer key for the chat server, read from an owner-only file (mode 600)
  --polish-deadline-ms N      the most polishing may add to a dictation; the formatter's text after it (3000)
  --analytics-fail-status N   answer analytics batches with this status and body 0
  --analytics-fail-count N    ... only for the first N batches (default: all)
  --analytics-retry-after S   ... with a Retry-After header of S seconds
  --analytics-reject          answer analytics batches with 200 and body 0
  --owner-only                the service on this computer: answer only this Linux user's programs,
                              only requests addressed to ADDR:PORT or localhost:PORT, and prove
                              itself with a secret in $XDG_RUNTIME_DIR/quillsay-server/identity
  --quiet                     no request log
  --help                      this text
)";
}

} // namespace quillsay::server

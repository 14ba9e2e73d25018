#pragma once

// Where the service reaches an OpenAI-compatible server (a transcription server, a chat server)
// and the key it shows there. Both are given the same way: a URL that is either the API's base
// (".../v1"), to which the operation's path is added, or the endpoint itself; and a bearer key in
// a file only its owner can read, never on the command line.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillsay::server {

struct ServerEndpoint {
    std::string origin;     // "http://host:port", for an HTTP client
    std::string path;       // the operation's endpoint
    std::string modelsPath; // the API's model list; empty beside an endpoint of the server's own
    bool serversOwnPath = false; // the URL named a path that is neither a base nor the operation's
};

// The endpoint of `operation` ("/audio/transcriptions", "/chat/completions") that the URL stands
// for. A URL without a path, or whose path ends in a version ("/v1", "/openai/v1"), is a base: the
// operation is added and the models are at ".../models". A path ending in the operation is used
// as given, its models beside it; any other path is used as given too, as the server's own
// endpoint, without a model list. Throws std::invalid_argument, naming `urlOption`, for anything
// but an http or https URL with a host and no user name, password, query or fragment.
ServerEndpoint serverEndpoint(const std::string& url, std::string_view operation, std::string_view urlOption,
                              std::string_view keyOption);

// The bearer key in a file only its owner can read: surrounding white space removed. Throws
// std::invalid_argument, naming `option`, when the file is readable by group or others, cannot be
// read, is empty or holds more than one line; the key itself is never part of the message.
std::string readKeyFile(const std::filesystem::path& file, std::string_view option);

} // namespace quillsay::server

#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillsay::server {

struct LoggedRequest {
    std::string_view listener; // "api", "web" or "authorize"
    std::string_view method;
    std::string_view path;     // without the query: queries carry tokens, codes and states
    int status = 0;
    std::size_t requestBytes = 0;
    std::size_t responseBytes = 0;
    std::chrono::milliseconds elapsed{};
};

// One line per request: time, listener, method, path, status, sizes and time taken. Nothing from
// headers, queries or bodies goes in, so passwords, tokens, codes and verifiers never do.
std::string requestLogLine(const LoggedRequest& request);

// Writes the line to standard error in one call, so lines from parallel requests do not mix.
void writeRequestLog(const LoggedRequest& request);

} // namespace quillsay::server

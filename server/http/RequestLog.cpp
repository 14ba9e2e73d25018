/*
 * Builds one log line per request and writes it to standard error. requestLogLine stamps the
 * current time to the millisecond, then adds the listener, the method and path made printable and
 * cut to length, the status, the byte counts and the elapsed milliseconds. writeRequestLog adds
 * the newline and writes everything with one fwrite.
 */
#include "http/RequestLog.h"

#include "service/InternetDateTime.h"

#include <cstdio>

namespace quillsay::server {
namespace {

constexpr std::size_t kMaxLoggedPath = 200;

// Paths arrive percent-decoded: control characters must not break the one-line format.
std::string printable(std::string_view text, std::size_t limit)
{
    std::string result;
    // Bytes below 0x20 and DEL become '?', so "a\nb" logs as "a?b". A 250-character path logs as
    // its first 200 characters followed by "...".
    for (const char c : text.substr(0, limit))
        result += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > limit)
        result += "...";
    return result;
}

} // namespace

std::string requestLogLine(const LoggedRequest& request)
{
    using namespace std::chrono;
    // The milliseconds since the epoch are split into whole seconds and a remainder: 1234567 ms
    // gives 1234 s and 567 ms.
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // The method is cut at 16 characters and the path at kMaxLoggedPath. The listener goes in as
    // given.
    return formatInternetDateTime(now / 1000, static_cast<int>(now % 1000)) + ' ' + std::string(request.listener) +
           ' ' + printable(request.method, 16) + ' ' + printable(request.path, kMaxLoggedPath) + ' ' +
           std::to_string(request.status) + " in=" + std::to_string(request.requestBytes) +
           " out=" + std::to_string(request.responseBytes) + ' ' + std::to_string(request.elapsed.count()) + "ms";
}

void writeRequestLog(const LoggedRequest& request)
{
    const std::string line = requestLogLine(request) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace quillsay::server

#pragma once

// One request from the service to a remote server (a recognition engine, a language model) that
// must end by a deadline and whose answer must not fill the service's memory: the client's
// connect, read and write limits come from the time left, a watchdog stops the request when the
// deadline passes first (a server trickling its answer a byte at a time outlasts any read limit),
// and the answer is read up to a limit and no further.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quillsay::server {

using RequestDeadline = std::chrono::steady_clock::time_point;

// The time left before the deadline, never negative.
std::chrono::microseconds timeLeft(RequestDeadline deadline);

// Sets the client's connect (at most connectLimit), read and write limits for a request that
// must end by the deadline.
void limitTo(httplib::Client& client, RequestDeadline deadline, std::chrono::microseconds connectLimit);

struct BoundedAnswer {
    bool answered = false;  // a whole answer came, within the limit
    bool timedOut = false;  // the watchdog stopped the request at the deadline
    bool overLimit = false; // the answer went past maxAnswerBytes: the read stopped there
    httplib::Error error = httplib::Error::Success;
    httplib::Response response; // status and headers (its body is `body`)
    std::string body;
};

// Sends the request on the client and reads its answer, by the deadline and up to maxAnswerBytes.
// The request's own content receiver is replaced; its body is left in place, so it can be sent
// again. A client whose request did not end in a whole answer is not to be used again.
BoundedAnswer sendBefore(httplib::Client& client, httplib::Request& request, RequestDeadline deadline,
                         std::size_t maxAnswerBytes, std::chrono::microseconds connectLimit);

// A kept connection the server closed while it was idle breaks at the first write or read, before
// any answer: the same request may go once more, on a new connection.
bool brokeOnStaleConnection(const BoundedAnswer& answer, bool connectionWasReused);

} // namespace quillsay::server

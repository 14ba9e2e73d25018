#pragma once

// A plain TCP connection to the service, for requests no HTTP client would send and for clients
// that behave badly (idle, slow, pipelining, vanishing).

#include <optional>
#include <string>

namespace quillsay::testing {

class RawConnection {
public:
    // `guardSeconds` only keeps a hung test from hanging forever; nothing is asserted about time.
    explicit RawConnection(int port, int guardSeconds = 60);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    // False when the service has stopped taking bytes (closed or reset the connection).
    bool send(const std::string& bytes);
    // Everything until the service closes the connection; empty when it closed without answering.
    // Gives nothing at all when the guard ran out with the connection still open.
    std::optional<std::string> receiveUntilClosed();
    // Reads until `count` complete answers with Content-Length bodies have arrived, the
    // connection closes or the guard runs out; gives what came.
    std::string receiveAnswers(int count);
    void close();

private:
    int m_socket = -1;
    bool m_connected = false;
};

// The status of the first answer in the bytes, 0 when there is none.
int statusOf(const std::string& response);
// How many status lines ("HTTP/1.1 NNN") the bytes hold.
int countStatusLines(const std::string& response);

} // namespace quillsay::testing

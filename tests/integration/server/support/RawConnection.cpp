/*
 * Gives a test a plain loopback TCP socket with send and receive timeouts, on which it writes raw
 * bytes and reads what comes back. The connection is made once in the constructor, and connected()
 * reports whether it worked. send, receiveUntilClosed and receiveAnswers all use that one socket
 * until close, which the destructor also calls. Reading can run until the peer closes, or until a
 * given number of Content-Length-framed answers have arrived. statusOf and countStatusLines
 * examine the bytes read this way.
 */
#include "RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <regex>

namespace quillsay::testing {

// The guard is set as both the receive and the send timeout, so a blocked recv or send fails after
// guardSeconds. Only the result of connect is recorded.
RawConnection::RawConnection(int port, int guardSeconds)
{
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{guardSeconds, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

RawConnection::~RawConnection()
{
    close();
}

// Setting m_socket to -1 makes a second close, such as the destructor's after an explicit close,
// do nothing.
void RawConnection::close()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

// Loops because send may write only part of the bytes. A result of zero or less counts as the peer
// having gone. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
// SIGPIPE.
bool RawConnection::send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// A result of 0 is an orderly close, and a reset also counts as a close, keeping what arrived. Any
// other error, including the guard timeout, gives nullopt.
std::optional<std::string> RawConnection::receiveUntilClosed()
{
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(m_socket, buffer, sizeof(buffer), 0);
        if (count == 0)
            return received;
        if (count < 0)
            return errno == ECONNRESET ? std::optional<std::string>(received) : std::nullopt;
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

// Rescans from the start after every read. Each answer ends after its blank line plus its
// Content-Length, and a missing header means an empty body. Example: "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok" has headEnd 34 and needs 34+4+2 = 40 bytes, which is exactly
// its size, so it counts as complete.
std::string RawConnection::receiveAnswers(int count)
{
    static const std::regex length("Content-Length: *([0-9]+)", std::regex::icase);
    std::string received;
    char buffer[4096];
    for (;;) {
        // Count the complete answers so far.
        int complete = 0;
        std::size_t position = 0;
        for (;;) {
            const std::size_t headEnd = received.find("\r\n\r\n", position);
            if (headEnd == std::string::npos)
                break;
            std::smatch match;
            const std::string head = received.substr(position, headEnd - position);
            const std::size_t bodyLength = std::regex_search(head, match, length) ? std::stoul(match[1]) : 0;
            if (received.size() < headEnd + 4 + bodyLength)
                break;
            ++complete;
            position = headEnd + 4 + bodyLength;
        }
        if (complete >= count)
            return received;
        // A timeout or a close returns the partial bytes as they are.
        const ssize_t got = recv(m_socket, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// Reads the three digits at offsets 9 to 11, so "HTTP/1.1 404 Not Found" gives 404.
int statusOf(const std::string& response)
{
    if (!response.starts_with("HTTP/1.1 ") || response.size() < 12)
        return 0;
    return std::stoi(response.substr(9, 3));
}

// Matches anywhere in the bytes, bodies included. It is used to count how many answers came back.
int countStatusLines(const std::string& response)
{
    static const std::regex statusLine("HTTP/1\\.1 [0-9]{3} ");
    return static_cast<int>(std::distance(std::sregex_iterator(response.begin(), response.end(), statusLine),
                                          std::sregex_iterator()));
}

} // namespace quillsay::testing

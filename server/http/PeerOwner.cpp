/*
 * Finds the local Linux user that owns the far end of a TCP connection by asking the kernel's
 * sock_diag netlink interface for the socket whose own address is our peer's and whose far address
 * is ours. localPeerOwner reads both ends with getsockname and getpeername, and fill copies each
 * end into the request's id. The query goes out over a netlink socket that Descriptor closes on
 * every return path. Only the first reply message is read, and any failure on the way gives no
 * owner.
 */
#include "http/PeerOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quillsay::server {
namespace {

// Copies a socket address into the id's port and address fields (ports stay in network order).
bool fill(const sockaddr_storage& address, __be16& port, __be32 (&words)[4])
{
    // An IPv4 address fills only the first of the four words; the caller's request is
    // value-initialised, so the other three stay zero.
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        port = in.sin_port;
        std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = in6.sin6_port;
        std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
        return true;
    }
    // Any other family, such as a Unix socket, gives false, and the caller then answers none.
    return false;
}

// Owns one file descriptor and closes it on destruction unless it is negative, which is how a
// failed socket() call arrives; copying is deleted so the descriptor is closed only once.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::optional<uid_t> localPeerOwner(int connectionFd)
{
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursSize = sizeof ours;
    socklen_t theirsSize = sizeof theirs;
    // Both ends must share one family, because the request carries a single sdiag_family that has
    // to describe both addresses.
    if (getsockname(connectionFd, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0 ||
        getpeername(connectionFd, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0 ||
        ours.ss_family != theirs.ss_family)
        return std::nullopt;

    // The peer's socket is the one whose own end is their address and whose far end is ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<__u8>(theirs.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the socket matches whatever TCP state it is in.
    message.request.idiag_states = ~0U;
    // With no cookie, the kernel matches the socket by its addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The roles are swapped: the peer's port and address go in the source fields and ours in the
    // destination fields, because the lookup is made from the peer socket's side.
    if (!fill(theirs, message.request.id.idiag_sport, message.request.id.idiag_src) ||
        !fill(ours, message.request.id.idiag_dport, message.request.id.idiag_dst))
        return std::nullopt;

    const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    // The buffer is aligned for nlmsghdr so that casting its start to a header is valid.
    alignas(nlmsghdr) char answer[8192];
    const ssize_t received = ::recv(diag.get(), answer, sizeof answer, 0);
    if (received <= 0)
        return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    int remaining = static_cast<int>(received);
    // NLMSG_OK checks that a whole header fits in what is left, but the body always returns on the
    // first message, so later messages are never read.
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            return std::nullopt; // NLMSG_ERROR: no such socket here
        // A reply too short to hold an inet_diag_msg gives none instead of a read past its end.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        return static_cast<uid_t>(socket->idiag_uid);
    }
    return std::nullopt;
}

} // namespace quillsay::server

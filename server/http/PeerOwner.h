#pragma once

#include <optional>
#include <sys/types.h>

namespace quillsay::server {

// The Linux user whose socket is the other end of a TCP connection on this machine, asked of the
// kernel's socket table (sock_diag) by the connection's two addresses. None when the peer is not
// on this machine or the kernel does not say.
std::optional<uid_t> localPeerOwner(int connectionFd);

} // namespace quillsay::server

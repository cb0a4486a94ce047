// A socket on a user's session bus, connected and authenticated under the
// user's ids by a child of the broker, for a process that cannot switch to
// them itself. The bus checks the connecting uid once, at connect and
// authentication, so the connected socket serves whoever holds it after.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::sessiond {

// The socket address of a D-Bus "unix:path=..." or "unix:abstract=..."
// address (the first such of a ';' list), and its length for connect().
struct UnixBusAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
Result<UnixBusAddress> ParseUnixBusAddress(std::string_view address);

// Sends `n` bytes with the descriptor `fd` riding on the first; what
// sendmsg returns. System calls only, so a forked child may call it.
ssize_t SendWithFd(int sock, const char* bytes, size_t n, int fd);

// The bus's answer to AUTH EXTERNAL: accepted ("OK <guid>") or not.
bool SaslAccepted(std::string_view reply_line);

// A stream socket connected to `address` as uid/gid, the EXTERNAL
// authentication done and BEGIN sent: the next bytes on it are messages.
// The caller owns the fd.
Result<int> ConnectBusAsUser(const std::string& address, uint32_t uid, uint32_t gid, std::chrono::milliseconds limit);

// A stream socket connected to the socket file `path` as uid/gid (through a
// folder only the user may enter). The caller owns the fd.
Result<int> ConnectSocketAsUser(const std::string& path, uint32_t uid, uint32_t gid, std::chrono::milliseconds limit);

}  // namespace qmesh::sessiond

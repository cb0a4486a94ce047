// The server's platform calls of listening and accepting, and the bind retry
// over them.
#pragma once

#include <functional>
#include <string>

#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

// Binds and listens on "host:port"; returns the socket.
Result<int> PlatformListen(const std::string& address);
// Accepts one connection of a listening socket.
Result<int> PlatformAccept(int listenFd);
bool isAddrNotAvailErr(const Error& e);
// An accept error carrying its errno, as the platform call reports it.
Error AcceptErrorWithErrno(int e);
// Listens through `listen`, retrying while the address is not yet assignable.
Result<int> listenWithBindRetry(const std::string& address, const std::function<Result<int>(const std::string&)>& listen,
                                const LogFunc& logf);

}  // namespace qmesh::vnc

// Replaceable platform calls of the server, for tests.
#pragma once

#include <functional>
#include <string>

#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

// Binds and listens on "host:port"; returns the socket.
extern std::function<Result<int>(const std::string&)> listenFunc;
// Accepts one connection of a listening socket.
extern std::function<Result<int>(int)> acceptFunc;
bool isAddrNotAvailErr(const Error& e);
// An accept error carrying its errno, as the platform call reports it.
Error AcceptErrorWithErrno(int e);
Result<int> listenWithBindRetry(const std::string& address, const LogFunc& logf);

}  // namespace qmesh::vnc

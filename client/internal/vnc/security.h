// Security types of the handshake: None and VNC authentication. The
// handshake offers exactly one, chosen by whether a password is set.
#pragma once

#include "client/internal/vnc/server_impl.h"

namespace qmesh::vnc {

class MsgWriter;

inline constexpr uint8_t kSecNone = 1;
inline constexpr uint8_t kSecVncAuth = 2;

class SecurityType {
 public:
  virtual ~SecurityType() = default;
  virtual uint8_t Number() const = 0;
  // Runs the type's exchange, reading from `in` and writing through `out`;
  // true when the client is in.
  virtual Result<bool> Run(ConnIO& in, MsgWriter& out) = 0;
};

// Where the challenge comes from (the secure random source).
using RandomBytes = std::function<Status(uint8_t* p, size_t n)>;
Status SystemRandomBytes(uint8_t* p, size_t n);

std::unique_ptr<SecurityType> NewSecurityNone();
std::unique_ptr<SecurityType> NewSecurityVncAuth(std::string password, RandomBytes random);

}  // namespace qmesh::vnc

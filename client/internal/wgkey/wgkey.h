// WireGuard key pairs: X25519 keys as standard Base64 with padding.
#pragma once

#include <string>

#include "base/error.h"

namespace qmesh::wgkey {

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// A fresh clamped private key and its public key. Fails only when the secure
// random source does.
Result<KeyPair> Generate();

// The public key of a Base64 private key: the decoding error unchanged, or
// "bad scalar length: N, expected 32" for a key that is not 32 bytes.
Result<std::string> PublicFromPrivate(const std::string& private_key);

}  // namespace qmesh::wgkey

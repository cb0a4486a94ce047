// Secrets at rest. Every stored secret (tunnel keys, agent tokens, the
// screen-share password, the device key) is one blob: Base64 of a 12-byte
// nonce and its AES-256-GCM sealing, under a key derived (HKDF-SHA256) afresh
// for every call from the machine identity and the stored device secret.
#pragma once

#include <string>

#include "base/error.h"

namespace qmesh::config {

// The device key's blob did not open; callers test for it by identity.
extern const Error ErrDeviceKeyDecrypt;

// Replaces the stored device secret. Every blob sealed before stops opening.
Status SaveServerSecret(const std::string& secret);

// A tunnel's private key sealed into a blob.
Result<std::string> StorePrivateKey(const std::string& agent_id, const std::string& private_key);
// Opens a blob; an empty blob falls back to the entry an older release left
// in the Windows credential store ("no key found for tunnel <id>").
Result<std::string> LoadPrivateKey(const std::string& agent_id, const std::string& blob);
// Removes that older entry; the outcome does not matter.
void DeletePrivateKey(const std::string& agent_id);

struct DeviceKey {
  std::string private_key;
  std::string public_key;
};
// The device-wide WireGuard key pair, created on first use. A stored key that
// does not open fails with ErrDeviceKeyDecrypt and is never replaced.
Result<DeviceKey> LoadOrCreateWGDeviceKey();
// Deletes wg-device.key (missing is success).
Status WipeWGDeviceKey();

}  // namespace qmesh::config

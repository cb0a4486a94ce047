// Secrets at rest. Every stored secret (tunnel keys, agent tokens, the
// screen-share password, the device key) is one blob: Base64 of a 12-byte
// nonce and its AES-256-GCM sealing, under a key derived (HKDF-SHA256) afresh
// for every call from the machine identity and the stored device secret.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/exec/exec.h"

namespace qmesh::config {

// The device key's blob did not open; callers test for it by identity.
extern const Error ErrDeviceKeyDecrypt;

// The answer of `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v
// MachineGuid`; a failed query falls back to the machine-id file.
using MachineGuidQuery = std::function<platform::exec::Outcome()>;

// What sealing and opening need of the machine; every seal and open is
// handed one.
struct Keystore {
  MachineGuidQuery machine_guid;   // the machine's identity
  std::string legacy_credentials;  // the credential store's folder (older releases' keys)
};
// The real ones: the reg query, asked once per process (the id does not
// change while we run), and the machine's credential store.
const Keystore& SystemKeystore();

// Replaces the stored device secret. Every blob sealed before stops opening.
Status SaveServerSecret(const std::string& secret);

// A tunnel's private key sealed into a blob.
Result<std::string> StorePrivateKey(const std::string& agent_id, const std::string& private_key,
                                    const Keystore& keys = SystemKeystore());
// Opens a blob; an empty blob falls back to the entry an older release left
// in the Windows credential store ("no key found for tunnel <id>").
Result<std::string> LoadPrivateKey(const std::string& agent_id, const std::string& blob,
                                   const Keystore& keys = SystemKeystore());
// Removes that older entry; the outcome does not matter.
void DeletePrivateKey(const std::string& agent_id, const Keystore& keys = SystemKeystore());

struct DeviceKey {
  std::string private_key;
  std::string public_key;
};
// The device-wide WireGuard key pair, created on first use. A stored key that
// does not open fails with ErrDeviceKeyDecrypt and is never replaced.
Result<DeviceKey> LoadOrCreateWGDeviceKey(const Keystore& keys = SystemKeystore());
// Deletes wg-device.key (missing is success).
Status WipeWGDeviceKey();

}  // namespace qmesh::config

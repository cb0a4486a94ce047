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

// Where the machine's identity comes from: the answer of `reg query
// HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid` (a failed query falls
// back to the machine-id file). Every seal and open is handed one.
using MachineGuidQuery = std::function<platform::exec::Outcome()>;
// The real query, run once per process: the id does not change while we run.
const MachineGuidQuery& SystemMachineGuidQuery();

// Replaces the stored device secret. Every blob sealed before stops opening.
Status SaveServerSecret(const std::string& secret);

// A tunnel's private key sealed into a blob.
Result<std::string> StorePrivateKey(const std::string& agent_id, const std::string& private_key,
                                    const MachineGuidQuery& machine_guid = SystemMachineGuidQuery());
// Opens a blob; an empty blob falls back to the entry an older release left
// in the Windows credential store ("no key found for tunnel <id>").
Result<std::string> LoadPrivateKey(const std::string& agent_id, const std::string& blob,
                                   const MachineGuidQuery& machine_guid = SystemMachineGuidQuery());
// Removes that older entry; the outcome does not matter.
void DeletePrivateKey(const std::string& agent_id);

struct DeviceKey {
  std::string private_key;
  std::string public_key;
};
// The device-wide WireGuard key pair, created on first use. A stored key that
// does not open fails with ErrDeviceKeyDecrypt and is never replaced.
Result<DeviceKey> LoadOrCreateWGDeviceKey(const MachineGuidQuery& machine_guid = SystemMachineGuidQuery());
// Deletes wg-device.key (missing is success).
Status WipeWGDeviceKey();

}  // namespace qmesh::config

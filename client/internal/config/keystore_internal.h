// Inside the config package: the seal and open primitives and their inputs.
// No other package seals or opens stored secrets.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "client/internal/config/keystore.h"
#include "platform/exec/exec.h"

namespace qmesh::config {

// Build settings (see CMakeLists.txt).
extern const std::string encryptionSalt;
extern const std::string keystoreLabel;

// Runs `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid`.
extern std::function<platform::exec::Outcome()> runMachineGuidQuery;

Result<std::string> getMachineID();
Result<std::string> getOrCreateMachineID();
std::string loadServerSecret();

// The AES key; `secret` replaces the stored device secret when given.
Result<std::string> deriveKey(const std::optional<std::string>& secret = std::nullopt);

Result<std::string> encryptKey(const std::string& plaintext);
Result<std::string> decryptKey(const std::string& blob);
// Opens a blob under an explicitly given device secret ("" = none).
Result<std::string> decryptKeyWithSecret(const std::string& blob, const std::string& secret);

// The credential-store target of an agent's key in older releases.
std::string legacyCredentialTarget(const std::string& agent_id);

Result<DeviceKey> generateAndPersistDeviceKey(const std::string& path);

}  // namespace qmesh::config

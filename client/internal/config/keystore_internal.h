// Inside the config package: the seal and open primitives and their inputs.
// No other package seals or opens stored secrets.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "client/internal/config/keystore.h"

namespace qmesh::config {

// Build settings (see CMakeLists.txt).
extern const std::string encryptionSalt;
extern const std::string keystoreLabel;

Result<std::string> getMachineID(const Keystore& keys);
Result<std::string> getOrCreateMachineID();
std::string loadServerSecret();

// The AES key; `secret` replaces the stored device secret when given.
Result<std::string> deriveKey(const Keystore& keys,
                              const std::optional<std::string>& secret = std::nullopt);

Result<std::string> encryptKey(const std::string& plaintext, const Keystore& keys);
Result<std::string> decryptKey(const std::string& blob, const Keystore& keys);
// Opens a blob under an explicitly given device secret ("" = none).
Result<std::string> decryptKeyWithSecret(const std::string& blob, const std::string& secret,
                                         const Keystore& keys);

// The credential-store target of an agent's key in older releases.
std::string legacyCredentialTarget(const std::string& agent_id);

Result<DeviceKey> generateAndPersistDeviceKey(const std::string& path, const Keystore& keys);

}  // namespace qmesh::config

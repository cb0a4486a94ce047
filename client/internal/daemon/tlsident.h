// The listener's TLS identity in the data directory: cert.pem, key.pem and
// the marker .trusted once the certificate is in the machine's root store.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon {

struct Deps;

// The folder of cert.pem, key.pem and .trusted: the data directory of those
// hooks (a backend's own), or of the production ones.
std::string CertDir(const Deps& d);
std::string CertDir();

// The stored certificate and key when they load, match and have not expired;
// otherwise a fresh pair, written back (a write failure is logged or ignored,
// the in-memory pair is served either way).
[[nodiscard]] Result<http::TLSIdentity> LoadOrGenerateCert(const Deps& d);
[[nodiscard]] Result<http::TLSIdentity> LoadOrGenerateCert();

// A fresh P-256 key and self-signed server certificate for localhost and
// 127.0.0.1, valid from now for `validity`.
[[nodiscard]] Result<http::TLSIdentity> GenerateCert(std::chrono::hours validity = std::chrono::hours(87600));

// Adds the certificate file to the machine's trusted root store with
// certutil and writes the marker; reports on standard output.
void ForceInstallCert(const Deps& d, const std::string& cert_path);
void ForceInstallCert(const std::string& cert_path);

}  // namespace qmesh::daemon

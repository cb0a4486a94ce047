// Whom the local API client trusts: the service's cert.pem alone. A server
// on 127.0.0.1 whose certificate comes from an authority the system trusts
// never sees the bearer token, while the control plane's clients keep
// trusting the system's store. The probe runs with the test authority added
// to the system store in a mount namespace of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/temp_dir.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh::localapi {
namespace {

using testsupport::RunIn;

// A self-signed certificate for 127.0.0.1 that has nothing to do with the server.
Status WriteUnrelatedCertificate(const std::string& dir, const std::string& cert) {
  auto r = RunIn("", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
                      dir + "/unrelated.key", "-out", cert});
  if (!r.ok()) return Failf("openssl: {}", r.output);
  return Ok();
}

TEST(LocalAPITrust, OnlyTheServiceCertificateGetsTheToken) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root for a mount namespace";
  auto cp = tests::FakeControlPlane::Start();
  ASSERT_TRUE(cp) << cp.error().message();
  const std::string server_cert = std::filesystem::path((*cp)->CAFile()).parent_path() / "server.pem";

  enum class CertPem { Unrelated, Missing, ServersOwn };
  const struct {
    const char* name;
    CertPem cert;
    bool trusted;
  } cases[] = {
      {"an unrelated cert.pem", CertPem::Unrelated, false},
      {"no cert.pem", CertPem::Missing, false},
      {"the server's own certificate as cert.pem", CertPem::ServersOwn, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir machine;
    const std::string data = machine / "Quillmesh";
    ASSERT_TRUE(base::MkdirAll(data, 0700));
    const std::string cert = data + "/cert.pem";
    if (c.cert == CertPem::Unrelated) {
      ASSERT_TRUE(WriteUnrelatedCertificate(machine.path(), cert));
    }
    if (c.cert == CertPem::ServersOwn) std::filesystem::copy_file(server_cert, cert);
    const std::string token = "local-api-token-" + std::to_string(++n);
    ASSERT_TRUE(base::WriteFile(machine / "daemon-auth.token", token + "\n", 0600));
    ASSERT_TRUE((*cp)->Reset());

    auto r = RunIn("", {"sh", QMESH_WITH_SYSTEM_AUTHORITY_SH, (*cp)->CAFile(), "env",
                        "PROGRAMDATA=" + machine.path(),
                        "QUILLMESH_DAEMON_AUTH_TOKEN_PATH=" + (machine / "daemon-auth.token"),
                        QMESH_TRUST_PROBE, (*cp)->URL()});
    ASSERT_TRUE(r.ok()) << r.output;
    // The authority is the system's: the control plane's client accepts the server.
    EXPECT_NE(r.output.find("control plane: answered\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.trusted ? "local api: answered\n" : "local api: failed: "), std::string::npos)
        << r.output;

    auto seen = (*cp)->Requests();
    ASSERT_TRUE(seen) << seen.error().message();
    int with_token = 0;
    for (const auto& req : *seen)
      if (req.Header("Authorization") == "Bearer " + token) ++with_token;
    EXPECT_EQ(with_token, c.trusted ? 1 : 0);
  }
}

}  // namespace
}  // namespace qmesh::localapi

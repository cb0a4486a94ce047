/*
 * Builds the environment and command line for a service under test, starts it and waits until its
 * output shows the local API's listening line. The map from MachineEnv is passed as `env`, and the
 * words from TrustingSystemAuthority can serve as `qmesh`, because StartServe only appends to
 * them.
 */
#include "tests/support/service.h"

#include "tests/support/eventually.h"

namespace qmesh::testsupport {

std::map<std::string, std::string> MachineEnv(const std::string& root) {
  return {{"PROGRAMDATA", root + "/pd"},
          {"HOME", root + "/home"},
          {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", root + "/state/daemon-auth.token"},
          {"QMESH_LOG_DIR", root + "/logs"}};
}

std::vector<std::string> TrustingSystemAuthority(const std::string& ca_pem, std::vector<std::string> argv) {
  // The wrapper goes in front, so {"qmesh"} becomes {"/bin/sh", script, ca_pem, "qmesh"}.
  argv.insert(argv.begin(), {"/bin/sh", QMESH_WITH_SYSTEM_AUTHORITY_SH, ca_pem});
  return argv;
}

Result<std::unique_ptr<NsProcess>> StartServe(const std::string& ns, const std::vector<std::string>& qmesh,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env,
                                              std::chrono::milliseconds limit) {
  std::vector<std::string> argv = qmesh;
  argv.insert(argv.end(), {"serve", "--headless"});
  argv.insert(argv.end(), args.begin(), args.end());
  QM_TRY(auto p, NsProcess::Start(ns, argv, env));
  auto listening = [&] { return p->Output().find("Listening on https://127.0.0.1:9876") != std::string::npos; };
  // Waiting also ends when the process does, so the output is searched once more to tell a start
  // from an early exit.
  if (!Eventually([&] { return listening() || !p->Running(); }, limit) || !listening())
    return Failf("the service did not start listening:\n{}", p->Output());
  return p;
}

}  // namespace qmesh::testsupport

// A machine for end-to-end tests of the service: everything `qmesh` keeps
// (data folder, home, daemon token, logs) lies under one root folder.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/netns.h"

namespace qmesh::testsupport {

// The variables that put a service, or a client command talking to it, on
// the machine under `root`.
std::map<std::string, std::string> MachineEnv(const std::string& root);

// `argv` run with the authority in `ca_pem` added to the system's
// certificate store, in a mount namespace of the program's own (the
// machine's store is never touched); the pid stays the program's.
std::vector<std::string> TrustingSystemAuthority(const std::string& ca_pem, std::vector<std::string> argv);

// Starts `qmesh serve --headless` with `args` in namespace `ns` ("" for this
// one) and returns once it listens on the local API; an error with its output
// when it ends first or stays silent for `limit`. `qmesh` is the program's
// path, or the words that start it (TrustingSystemAuthority's).
Result<std::unique_ptr<NsProcess>> StartServe(const std::string& ns, const std::vector<std::string>& qmesh,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qmesh::testsupport

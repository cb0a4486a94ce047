// Helpers shared by the command-line tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "client/cmd/cmd.h"
#include "client/cmd/services.h"

namespace qmesh::cmd::testing {

// The admin commands' clients of `s` become the real ones trusting
// `ca_file` alone (a test control plane's authority).
inline void TrustAdminClientsOf(Services& s, const std::string& ca_file) {
  s.newAdminClient = [ca_file](const std::string& url, const std::string& api_key) {
    return NewAPIClient(url, api_key, ca_file);
  };
  s.newAdminSessionClient = [ca_file](const std::string& url, const std::string& session) {
    return NewAPISessionClient(url, session, ca_file);
  };
}

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the entry (after the console attach) over `args` with captured
// streams, `services` and the tree of `bodies`.
inline RunResult RunArgs(std::vector<std::string> args, const Services& services, const BodyTable& bodies,
                         const std::string& input = "") {
  std::ostringstream out, err;
  std::istringstream in(input);
  RunResult r;
  r.status = RunMain(std::move(args), Streams{&out, &err, &in}, services, bodies);
  r.out = out.str();
  r.err = err.str();
  return r;
}
// The same with every body of the build over `services`.
inline RunResult RunArgs(std::vector<std::string> args, const Services& services, const std::string& input = "") {
  return RunArgs(std::move(args), services, DefaultBodies(services), input);
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-cmd-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes an executable shell script.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = File(name);
    (void)base::WriteFile(p, "#!/bin/sh\n" + body, 0755);
    return p;
  }
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace qmesh::cmd::testing

// A router over SSH for tests: OpenSSH's sshd in a network namespace, in a
// mount namespace of its own (a private /etc/shadow that gives root the test
// password, a tmpfs /run), password logins only. Every command a client runs
// is answered from a table of outputs keyed by the exact command text
// (unknown commands exit 127); a shell request gets a real /bin/sh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tests/support/netns.h"

namespace qmesh::tests {

class SSHRouter {
 public:
  static constexpr const char* kPassword = "router-test-pw";

  // One answer of the table.
  struct Answer {
    std::string out;
    int status = 0;
    std::string err;
    // When set, this shell code runs instead and gives the answer itself.
    std::string run;
  };

  // Starts sshd in namespace `ns` on `ports` with a fresh host key of
  // `key_type` ("ed25519", "ecdsa", "rsa").
  static Result<std::unique_ptr<SSHRouter>> Start(const std::string& ns, std::vector<int> ports = {22},
                                                  const std::string& key_type = "ed25519");
  ~SSHRouter();
  SSHRouter(const SSHRouter&) = delete;
  SSHRouter& operator=(const SSHRouter&) = delete;

  // Replaces the table the forced command answers from.
  Status SetTable(const std::map<std::string, Answer>& table);

  // Stops sshd and starts it again, with a new host key when asked.
  Status Restart(std::vector<int> ports, const std::string& key_type, bool new_key);

  // sshd's own log so far.
  std::string Log() const;
  // Whether any password was offered to sshd so far.
  bool PasswordTried() const;
  // The host key's public line ("type base64 comment").
  std::string PublicKey() const;
  const std::string& dir() const { return dir_; }

 private:
  SSHRouter() = default;
  Status Launch(const std::vector<int>& ports);
  Status MakeKey(const std::string& key_type);

  std::string ns_, dir_;
  std::unique_ptr<testsupport::NsProcess> sshd_;
  int generation_ = 0;
};

}  // namespace qmesh::tests

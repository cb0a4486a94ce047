// Network namespaces for tests: a uniquely named pair joined by veth, with
// processes started inside a namespace and stopped by pid. Everything made is
// removed by the destructors; namespaces left behind by a crashed test process
// are swept the next time a pair is made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::testsupport {

// Empty when this process can make namespaces (root, iproute2); otherwise why
// it cannot, for GTEST_SKIP.
std::optional<std::string> NetnsUnavailable();

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
  bool ok() const { return exit_code == 0; }
};

// Runs argv (argv[0] found in PATH) inside namespace `ns` ("" = the current
// one) and waits, at most `timeout`.
CommandResult RunIn(const std::string& ns, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// `argv` with a keymap folder of its own: /var/lib/xkb on a tmpfs in a mount
// namespace of its own. X servers of one display number in several network
// namespaces otherwise compile their keymaps to the same file there, and one
// that finds it taken away ends. Needs root; the pid stays the program's.
std::vector<std::string> WithPrivateKeymaps(const std::vector<std::string>& argv);

// Runs fn on a thread that has entered namespace `ns`; sockets and devices it
// opens stay in that namespace.
Status InNetns(const std::string& ns, const std::function<void()>& fn);

// A process started inside a namespace; stopped (SIGTERM, then SIGKILL) by
// Stop or the destructor.
class NsProcess {
 public:
  static Result<std::unique_ptr<NsProcess>> Start(const std::string& ns, const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env = {});
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Returns the exit status (or 128+signal); idempotent.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Standard output and error collected so far.
  std::string Output() const;

 private:
  NsProcess(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_;
  std::string log_;
  std::optional<int> status_;
};

// Two namespaces "qmt<pid>x<n>a" and "...b" joined by veth, both ends up, with
// addresses 198.18.<n>.1/24 (a) and 198.18.<n>.2/24 (b).
class NetnsPair {
 public:
  static Result<std::unique_ptr<NetnsPair>> Create();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& addr_a() const { return addr_a_; }
  const std::string& addr_b() const { return addr_b_; }
  const std::string& veth_a() const { return veth_a_; }
  const std::string& veth_b() const { return veth_b_; }
  // A further address on a's (b's) veth end (for roaming and multi-homed
  // tests); the first address stays the one routing picks as source.
  Result<std::string> AddAddressA();
  Result<std::string> AddAddressB();
  // Runs a command in a namespace; fails with its output when it exits non-zero.
  Status Must(const std::string& ns, const std::vector<std::string>& argv);

 private:
  NetnsPair() = default;
  Result<std::string> AddAddress(const std::string& ns, const std::string& veth);
  std::string a_, b_, addr_a_, addr_b_, prefix_;
  std::string veth_a_, veth_b_;
  int extra_ = 0;
};

// Interface name unique to this process ("<tag><pid><n>", at most 15 chars).
std::string UniqueIfname(const std::string& tag);

}  // namespace qmesh::testsupport

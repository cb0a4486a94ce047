// Message-mode named pipes. "\\.\pipe\NAME" is an AF_UNIX SOCK_SEQPACKET
// socket at NAME in a folder only root can write, so nobody else can set up
// an instance. An instance takes one client: once it has one, the listening
// socket is closed and unlinked, and later clients are refused. The name
// stays taken (a held lock file) until the server end is closed or its
// process ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/acl/acl.h"

namespace qmesh::platform::pipe {

// Folder of the pipe sockets (hook).
extern std::string pipeRoot;

// Errors of pipe I/O, as Windows reports them.
extern const Error ErrBrokenPipe;        // 109: the other end has gone
extern const Error ErrMoreData;          // 234: the message was longer than the buffer
extern const Error ErrOperationAborted;  // 995: the handle was closed under the call
extern const Error ErrTimeout;           // 1460: the wait ran out

// Rights of a pipe in an access mask: read data / write data.
inline constexpr uint32_t kFileReadData = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;

// The socket path of a pipe name ("\\.\pipe\NAME" or a bare NAME).
Result<std::string> PipePath(std::string_view name);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One connected end. Read and Write may run on two threads at once; Shutdown
// may come from any thread and wakes both.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One whole message into `buf`: its length. timeout_ms < 0 waits without
  // limit. A longer message fails with ErrMoreData (and is consumed), the
  // other end gone with ErrBrokenPipe, the wait with ErrTimeout, a Shutdown
  // before or during the call with ErrOperationAborted.
  Result<size_t> Read(std::span<uint8_t> buf, int timeout_ms);
  // One whole message.
  Status Write(std::span<const uint8_t> msg);
  // The kernel's record of the process at the other end (SO_PEERCRED).
  Result<PeerCredentials> Peer() const;
  // Wakes blocked calls; every later call fails with ErrOperationAborted.
  void Shutdown();

 private:
  friend class Instance;
  friend Result<std::unique_ptr<Conn>> Open(std::string_view name);
  Conn(int fd, int lock_fd, std::string lock_path) : fd_(fd), lock_fd_(lock_fd), lock_path_(std::move(lock_path)) {}
  int fd_;
  int lock_fd_;  // server end: the name's lock, released on close
  std::string lock_path_;
  std::atomic<bool> shut_{false};
};

// A pipe instance waiting for its client (CreateNamedPipe, ConnectNamedPipe).
class Instance {
 public:
  // Sets up the one instance of `name` with the descriptor's access list
  // (root only without one). A live instance of the name fails with
  // objns::ErrPipeBusy.
  static Result<std::unique_ptr<Instance>> Create(std::string_view name, const acl::SecurityDescriptor* sd);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Waits for one client until `ctx` ends (its error then). On success the
  // listener is gone and the returned server end holds the name.
  Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx);

 private:
  Instance() = default;
  void CloseListener();
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  std::string path_;
  std::string lock_path_;
};

// Opens the pipe as a client (CreateFile). No instance: ErrFileNotFound;
// an instance that already serves a client: objns::ErrPipeBusy; not
// allowed: acl::ErrAccessDenied.
Result<std::unique_ptr<Conn>> Open(std::string_view name);

}  // namespace qmesh::platform::pipe

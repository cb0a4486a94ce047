// One end of the worker-helper message pipe, the helper's pipe server and
// the access rules both objects are made with. One IPC message per read or
// write; reads and writes have separate locks so one of each can run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/screenshareipc/wire.h"
#include "platform/acl/acl.h"
#include "platform/pipe/pipe.h"

namespace qmesh::screenshareipc {

// End of stream: the other end has closed or the pipe broke.
extern const Error ErrEOF;  // "EOF"
// Every call on a closed connection.
extern const Error errPipeClosed;  // "screenshareipc: pipe is closed"

class PipeConn {
 public:
  virtual ~PipeConn() = default;
  virtual Status Close() = 0;
  virtual Result<Message> ReadMessage() = 0;
  virtual Status WriteMessage(MsgType type, ByteView payload) = 0;
};

class DeadlinePipeConn : public PipeConn {
 public:
  // d of zero or less: no deadline.
  virtual Result<Message> ReadMessageWithDeadline(std::chrono::nanoseconds d) = 0;
};

// Reads with the deadline when conn can, else without one.
Result<Message> ReadMessageDeadline(PipeConn& conn, std::chrono::nanoseconds d);

class pipeConn final : public DeadlinePipeConn {
 public:
  explicit pipeConn(std::unique_ptr<platform::pipe::Conn> handle) : handle_(std::move(handle)) {}
  ~pipeConn() override { (void)Close(); }  // a destructor has no one to tell

  Status Close() override;
  Result<Message> ReadMessage() override { return readMessageWithCancel(std::chrono::nanoseconds(0)); }
  Result<Message> ReadMessageWithDeadline(std::chrono::nanoseconds d) override { return readMessageWithCancel(d); }
  Status WriteMessage(MsgType type, ByteView payload) override;
  // The kernel's process id of the other end.
  Result<uint32_t> ClientPID();

 private:
  Result<Message> readMessageWithCancel(std::chrono::nanoseconds d);
  std::mutex rMu_;
  std::mutex wMu_;
  std::unique_ptr<platform::pipe::Conn> handle_;
  // Set first by Close: any read or write that has not begun fails at once,
  // and the shutdown wakes those that have.
  std::atomic<bool> closing_{false};
};

Result<std::shared_ptr<pipeConn>> newPipeConnFromHandle(std::unique_ptr<platform::pipe::Conn> handle);

// Non-inheritable security attributes of an SDDL text.
struct SecurityAttributes {
  platform::acl::SecurityDescriptor descriptor;
  bool inheritHandle = false;
};
Result<SecurityAttributes> makeSecurityAttributesFromSDDL(const std::string& sddl);

class PipeServer {
 public:
  PipeServer(std::string pipeName, std::string userSID, uint32_t sessionID)
      : pipeName_(std::move(pipeName)), userSID_(std::move(userSID)), sessionID_(sessionID) {}
  // One pipe instance, the first client's connection; ends with ctx.
  Result<std::shared_ptr<pipeConn>> Accept(const base::Context& ctx);
  Status Close();

  // Replaces the built rules when not empty.
  std::string sddlOverride;

 private:
  std::string pipeName_;
  std::string userSID_;
  uint32_t sessionID_;
  std::mutex mu_;
  bool closed_ = false;
};

inline std::unique_ptr<PipeServer> NewPipeServer(std::string pipeName, std::string userSID, uint32_t sessionID) {
  return std::make_unique<PipeServer>(std::move(pipeName), std::move(userSID), sessionID);
}

// The name of an environment variable.
class EnvVar {
 public:
  constexpr explicit EnvVar(const char* name) : name_(name) {}
  std::string String() const { return name_; }
  // The value, empty when unset.
  std::string Get() const;

 private:
  const char* name_;
};

inline constexpr EnvVar EnvHelperPipe{"QMESH_HELPER_PIPE"};
inline constexpr EnvVar EnvHelperShm{"QMESH_HELPER_SHM"};
inline constexpr EnvVar EnvHelperAuth{"QMESH_HELPER_AUTH"};
inline constexpr EnvVar EnvHelperExpectedWorkerPID{"QMESH_HELPER_EXPECTED_WORKER_PID"};
inline constexpr EnvVar EnvWorkerAuthToken{"QMESH_WORKER_AUTH_TOKEN"};

}  // namespace qmesh::screenshareipc

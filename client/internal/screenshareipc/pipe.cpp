/*
 * Carries IPC messages over a named pipe and accepts the helper's client. Accept builds the access
 * rules, creates one pipe instance, waits for a client and wraps the connection in a pipeConn;
 * from then on a write encodes one whole message and a read decodes one. Reads and writes hold
 * separate mutexes, and Close frees the handle only while holding both, so the handle outlives a
 * call in progress.
 */
#include "client/internal/screenshareipc/pipe.h"

#include <algorithm>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "base/time.h"

namespace qmesh::screenshareipc {

const Error ErrEOF("EOF");
const Error errPipeClosed("screenshareipc: pipe is closed");

namespace pp = platform::pipe;

Result<Message> ReadMessageDeadline(PipeConn& conn, std::chrono::nanoseconds d) {
  // The deadline is dropped silently for a connection of another kind, so such a read may wait
  // without limit.
  if (auto* dc = dynamic_cast<DeadlinePipeConn*>(&conn)) return dc->ReadMessageWithDeadline(d);
  return conn.ReadMessage();
}

Result<std::shared_ptr<pipeConn>> newPipeConnFromHandle(std::unique_ptr<platform::pipe::Conn> handle) {
  if (!handle) return Fail(errPipeClosed);
  return std::make_shared<pipeConn>(std::move(handle));
}

Status pipeConn::WriteMessage(MsgType type, ByteView payload) {
  if (payload.size() > MaxPayloadBytes) {
    return Fail(Wrapf(errPayloadTooLarge, "{}: {} > {}", errPayloadTooLarge, payload.size(), MaxPayloadBytes));
  }
  // Holding either mutex keeps handle_ alive, because Close resets it under both. The check must
  // stay inside the lock for that reason.
  std::lock_guard lock(wMu_);
  if (!handle_ || closing_.load()) return Fail(errPipeClosed);
  QM_TRY(const Bytes msg, EncodeMessage(type, payload));
  if (auto st = handle_->Write(msg); !st) return Fail(Wrapf(st.error(), "WriteFile: {}", st.error()));
  return Ok();
}

Result<Message> pipeConn::readMessageWithCancel(std::chrono::nanoseconds d) {
  std::lock_guard lock(rMu_);
  if (!handle_ || closing_.load()) return Fail(errPipeClosed);
  int timeout_ms = -1;
  if (d.count() > 0) {
    // Whole milliseconds are cut downwards, so 500us becomes 0 and the clamp lifts it to 1. The
    // upper bound keeps the cast to int from overflowing.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, 0x7FFFFFFF));
  }
  Bytes buf(ReadBufferBytes);
  auto n = handle_->Read(buf, timeout_ms);
  if (!n) {
    if (n.error().Is(pp::ErrTimeout)) {
      return Fail(Wrapf(errReadDeadlineExceeded, "ReadMessage: deadline exceeded after {}: {}", base::GoDuration(d),
                        errReadDeadlineExceeded));
    }
    // A broken pipe becomes the shared ErrEOF, so callers can tell a departed peer from other
    // failures.
    if (n.error().Is(pp::ErrBrokenPipe)) return Fail(ErrEOF);
    return Fail(n.error());
  }
  return decodeReadResult(ByteView(buf.data(), *n));
}

Result<uint32_t> pipeConn::ClientPID() {
  // The write mutex is enough to protect the handle, and taking it means a long read does not hold
  // this call up.
  std::lock_guard lock(wMu_);
  if (!handle_ || closing_.load()) return Fail(errPipeClosed);
  auto peer = handle_->Peer();
  if (!peer) return Fail(Wrapf(peer.error(), "GetNamedPipeClientProcessId: {}", peer.error()));
  return static_cast<uint32_t>(peer->pid);
}

Status pipeConn::Close() {
  {
    std::lock_guard lock(wMu_);
    if (!handle_) return Ok();
  }
  // One caller wins the exchange and goes on to free the handle; a later one returns at once,
  // perhaps before that is done.
  if (closing_.exchange(true)) return Ok();
  // Cancels what is pending on the handle, from any thread.
  handle_->Shutdown();
  // Taken after the shutdown, since a read waiting without a deadline holds rMu_ until it is
  // woken. Locking first would wait for that read forever.
  std::scoped_lock both(wMu_, rMu_);
  handle_.reset();
  return Ok();
}

Result<SecurityAttributes> makeSecurityAttributesFromSDDL(const std::string& sddl) {
  auto sd = platform::acl::ParseSDDL(sddl);
  if (!sd) {
    return Fail(Wrapf(sd.error(), "ConvertStringSecurityDescriptorToSecurityDescriptorW: {}", sd.error()));
  }
  return SecurityAttributes{std::move(*sd), false};
}

Result<std::shared_ptr<pipeConn>> PipeServer::Accept(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("screenshareipc: server is closed");
  }
  std::string sddl = sddlOverride;
  if (sddl.empty()) {
    // System and administrators get full access. When a user SID is known, a third entry admits
    // that account with its own mask.
    sddl = userSID_.empty() ? "D:(A;;GA;;;SY)(A;;GA;;;BA)"
                            : "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;" + userSID_ + ")";
  }
  auto sa = makeSecurityAttributesFromSDDL(sddl);
  if (!sa) return Fail(Wrapf(sa.error(), "build SDDL {}: {}", base::GoQuote(sddl), sa.error()));
  if (!base::ValidUTF8(pipeName_)) {
    return Fail(Wrapf(platform::acl::ErrInvalidParameter, "encode pipe name: {}", platform::acl::ErrInvalidParameter));
  }
  auto inst = pp::Instance::Create(pipeName_, &sa->descriptor);
  if (!inst) return Fail(Wrapf(inst.error(), "CreateNamedPipeW: {}", inst.error()));
  // The wait ends at a client or at the context's end; the instance goes
  // with it either way when nobody came.
  auto conn = (*inst)->Connect(ctx);
  if (!conn) {
    // The context's error goes first and unwrapped, so a cancelled caller sees the cancellation
    // and not a ConnectNamedPipe failure.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(Wrapf(conn.error(), "ConnectNamedPipe: {}", conn.error()));
  }
  auto pc = newPipeConnFromHandle(std::move(*conn));
  if (!pc) return Fail(Wrapf(pc.error(), "alloc events: {}", pc.error()));
  return pc;
}

Status PipeServer::Close() {
  std::lock_guard lock(mu_);
  // Accept looks at this flag on entry. A wait already under way ends through its context instead.
  closed_ = true;
  return Ok();
}

std::string EnvVar::Get() const { return base::Getenv(name_); }

}  // namespace qmesh::screenshareipc

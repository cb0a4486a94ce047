// A connection's buffered socket I/O under an optional read deadline, and
// the hook that runs when the connection's context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmesh::vnc {

using SteadyClock = std::chrono::steady_clock;

extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrTimeout;        // "i/o timeout"

class ConnIO {
 public:
  explicit ConnIO(int fd) : fd_(fd) {}
  // Reads exactly n bytes (EOF when none came, unexpected EOF when some did).
  Status ReadFull(uint8_t* p, size_t n);
  Status Skip(uint64_t n);
  void SetDeadline(std::optional<SteadyClock::time_point> d) { deadline_ = d; }
  void Write(const uint8_t* p, size_t n);
  void Write(const std::vector<uint8_t>& b) { Write(b.data(), b.size()); }
  Status Flush();
  // Flushes what is buffered, then sends b straight from its own buffer.
  Status WriteNow(const std::vector<uint8_t>& b);
  int fd() const { return fd_; }

 private:
  Status Fill();
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
  uint8_t rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
  std::vector<uint8_t> wbuf_;
};

// Runs fn when ctx is cancelled, and never after this object is gone: a
// cancellation running on another task is waited for by the destructor.
class CancelHook {
 public:
  CancelHook(const base::Context& ctx, std::function<void()> fn);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<State> st_;
  base::Context ctx_;
  uint64_t id_ = 0;
};

}  // namespace qmesh::vnc

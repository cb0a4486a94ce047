// Buffered reads with a deadline and buffered writes over a socket.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "client/internal/vnc/connio.h"

namespace qmesh::vnc {

// Reads through a fixed buffer and gathers small writes into larger sends. ReadFull and Skip drain
// the buffer and call Fill once it is empty; Fill waits no longer than the deadline. Write only
// collects bytes, and nothing leaves until Flush or WriteNow. CancelHook ties a callback to a
// context's cancellation for as long as the hook lives.
const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");
const Error ErrTimeout("i/o timeout");

Status ConnIO::Fill() {
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
      if (left.count() <= 0) return Fail(ErrTimeout);
      pollfd p{fd_, POLLIN, 0};
      // The extra millisecond makes up for truncation: 250.7 ms left counts as 250 and polls for
      // 251. The cap keeps the value within an int.
      int n = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 1'000'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;  // re-check the deadline
    }
    ssize_t n = ::recv(fd_, rbuf_, sizeof rbuf_, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Fail(ErrTimeout);
      return Fail(SysError("read", errno));
    }
    if (n == 0) return Fail(ErrEOF);
    rpos_ = 0;
    rlen_ = size_t(n);
    return Ok();
  }
}

Status ConnIO::ReadFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (rpos_ == rlen_) {
      Status s = Fill();
      if (!s) {
        // End of stream before the first byte stays ErrEOF; after a partial read it means a
        // cut-off message.
        if (got > 0 && s.error().SameAs(ErrEOF)) return Fail(ErrUnexpectedEOF);
        return s;
      }
    }
    size_t take = std::min(n - got, rlen_ - rpos_);
    std::copy(rbuf_ + rpos_, rbuf_ + rpos_ + take, p + got);
    rpos_ += take;
    got += take;
  }
  return Ok();
}

Status ConnIO::Skip(uint64_t n) {
  bool any = false;
  while (n > 0) {
    if (rpos_ == rlen_) {
      Status s = Fill();
      if (!s) {
        if (any && s.error().SameAs(ErrEOF)) return Fail(ErrUnexpectedEOF);
        return s;
      }
    }
    size_t take = size_t(std::min<uint64_t>(n, rlen_ - rpos_));
    rpos_ += take;
    n -= take;
    any = true;
  }
  return Ok();
}

void ConnIO::Write(const uint8_t* p, size_t n) {
  if (wbuf_.capacity() < 65536) wbuf_.reserve(65536);
  wbuf_.insert(wbuf_.end(), p, p + n);
}

static Status SendAll(int fd, const uint8_t* p, size_t len) {
  size_t off = 0;
  while (off < len) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, p + off, len - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", errno));
    }
    off += size_t(n);
  }
  return Ok();
}

Status ConnIO::Flush() {
  Status s = SendAll(fd_, wbuf_.data(), wbuf_.size());
  // Cleared even after a failure, so unsent bytes are not retried.
  wbuf_.clear();
  return s;
}

Status ConnIO::WriteNow(const std::vector<uint8_t>& b) {
  // Flushing first keeps earlier buffered bytes ahead of these.
  QM_CHECK(Flush());
  return SendAll(fd_, b.data(), b.size());
}

CancelHook::CancelHook(const base::Context& ctx, std::function<void()> fn)
    : st_(std::make_shared<State>()), ctx_(ctx) {
  st_->fn = std::move(fn);
  // The callback holds shared state, so it stays valid even if the hook is destroyed meanwhile.
  id_ = ctx_.OnCancel([s = st_] {
    std::lock_guard lk(s->mu);
    if (s->fn) s->fn();
  });
}

CancelHook::~CancelHook() {
  ctx_.RemoveOnCancel(id_);
  // Waits for a callback already running; afterwards it cannot run again. The callback must
  // therefore not destroy its own hook.
  std::lock_guard lk(st_->mu);
  st_->fn = nullptr;
}

}  // namespace qmesh::vnc

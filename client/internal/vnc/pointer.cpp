// Viewers' pointer events, and the watcher that gives the person at the
// machine priority over remote pointer moves.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "client/internal/vnc/input_compositor.h"
#include "client/internal/vnc/server_impl.h"

namespace qmesh::vnc {

std::function<int64_t()> unixNanoNow = [] {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
};

static uint64_t PackPos(int x, int y) { return uint64_t(uint32_t(x)) << 32 | uint32_t(y); }

static void noteMove(Server::Impl& srv, int x, int y, int64_t now) {
  // A click repeats its position: it must not push out the place before it,
  // whose echo a busy compositor may show only now.
  const uint64_t here = PackPos(x, y);
  if (srv.lastInjectedPos.load() != here) srv.prevInjectedPos.store(srv.lastInjectedPos.exchange(here));
  srv.lastInjectionAt.store(now);
}

static bool localPriority(Server::Impl& srv, int64_t now, uint8_t lastButtons) {
  const int64_t until = srv.localUserActiveUntil.load();
  return until > 0 && until > now && lastButtons == 0;
}

void applyPointerEvent(Server::Impl& srv, connState& st, const PointerEvent& ev) {
  if (!srv.input) return;
  std::unique_lock lk(st.pointerMu);
  const int64_t now = unixNanoNow();
  const uint8_t last = st.lastButtons.load();
  const bool recent = st.lastButtonEventTimeNs != 0 && now - st.lastButtonEventTimeNs < 2'000'000'000;
  const bool priority = localPriority(srv, now, last);
  const bool maskChanged = ev.ButtonMask != last;
  const int dist = std::abs(int(ev.X) - st.lastPointerX) + std::abs(int(ev.Y) - st.lastPointerY);
  bool move = last != 0 || (!priority && (!st.havePointerPos || maskChanged || dist >= 8 || recent));
  if (maskChanged || (recent && st.havePointerPos)) st.kick();
  if (move) {
    noteMove(srv, ev.X, ev.Y, now);
    (void)srv.input->MoveMouse(ev.X, ev.Y);  // a refused move is like one lost on the wire
    st.lastPointerX = ev.X;
    st.lastPointerY = ev.Y;
    st.havePointerPos = true;
    st.heldMove.reset();
  } else if (!st.havePointerPos || ev.X != st.lastPointerX || ev.Y != st.lastPointerY) {
    // Held back: the last position follows once the pointer is quiet.
    st.heldMove = std::make_pair(ev.X, ev.Y);
    st.heldMoveAtNs = now;
    if (st.events != nullptr) st.events->Post(kEvPointer);
  }
  if (maskChanged) {
    st.lastButtonEventTimeNs = now;
    srv.lastInjectionAt.store(now);
  } else if (last != 0) {
    st.lastButtonEventTimeNs = now;
  }
  for (int bit = 0; bit < 8; bit++) {
    const uint8_t m = uint8_t(1u << bit);
    if ((ev.ButtonMask & m) == (last & m)) continue;
    const bool down = (ev.ButtonMask & m) != 0;
    Status s = srv.input->Button(uint8_t(bit), down);
    const int64_t until = srv.localUserActiveUntil.load();
    const std::string gate = until <= 0 ? std::string("unset") : std::to_string((until - now) / 1'000'000);
    srv.logf(fmt::format("[vnc] input: button event button={} down={} injected={} inject_err={} gate_ms={} remoteHeld={}",
                         bit, down, bool(s), s ? std::string("ok") : s.error().message(), gate, last != 0));
  }
  st.lastButtons.store(ev.ButtonMask);
}

void followHeldMove(Server::Impl& srv, connState& st) {
  if (!srv.input) return;
  std::lock_guard lk(st.pointerMu);
  if (!st.heldMove) return;
  const int64_t now = unixNanoNow();
  if (now - st.heldMoveAtNs < 100'000'000) return;
  if (localPriority(srv, now, st.lastButtons.load())) {
    // Still the local user's turn: try again once the pointer is quiet again.
    st.heldMoveAtNs = now;
    return;
  }
  auto [x, y] = *st.heldMove;
  st.heldMove.reset();
  noteMove(srv, x, y, now);
  (void)srv.input->MoveMouse(x, y);  // a refused move is like one lost on the wire
  st.lastPointerX = x;
  st.lastPointerY = y;
  st.havePointerPos = true;
}

int64_t LocalPointerJudge::Observe(int x, int y, int64_t nowNs, int64_t lastInjectionAtNs, uint64_t injected1,
                                   uint64_t injected2) {
  if (!haveLast) {
    haveLast = true;
    lastX = x;
    lastY = y;
    return 0;
  }
  if (x == lastX && y == lastY) return 0;
  const int d = std::abs(x - lastX) + std::abs(y - lastY);
  lastX = x;
  lastY = y;
  const bool timeAlone = injected1 == ~0ull && injected2 == ~0ull;  // no positions given
  const uint64_t here = PackPos(x, y);
  // A reading at a position a remote move produced is the viewer's own for
  // longer than time alone allows: a busy compositor shows the move late,
  // and the viewer must not be gated by its own pointer.
  const int64_t window = timeAlone ? 150'000'000 : 2'000'000'000;
  if (lastInjectionAtNs > 0 && nowNs - lastInjectionAtNs < window && (timeAlone || here == injected1 || here == injected2)) {
    return 0;  // the viewer's own move
  }
  if (d < 4) return 0;                                                              // jitter
  return nowNs + 500'000'000;
}

void startLocalCursorPoll(const base::Context& ctx, Server::Impl& srv) {
  srv.watcher = std::thread([ctx, &srv] {
    LocalPointerJudge judge;
    std::optional<int64_t> lastFailLog;
    auto interval = std::chrono::milliseconds(30);
    // With motion notices the watcher sleeps while nothing moves and reads
    // at the polling pace only while something does; a look once a second
    // covers a notice that never came.
    auto motion = openPointerMotion ? openPointerMotion() : nullptr;
    int cancelFd = -1;
    std::unique_ptr<CancelHook> hook;
    if (motion) {
      cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (cancelFd < 0) motion = nullptr;
    }
    if (motion) {
      hook = std::make_unique<CancelHook>(ctx, [cancelFd] {
        uint64_t one = 1;
        (void)!::write(cancelFd, &one, sizeof one);
      });
    }
    for (;;) {
      if (motion && judge.haveLast) {
        auto moved = motion(1000, cancelFd);
        if (ctx.Done()) break;
        if (!moved) motion = nullptr;  // back to polling
      }
      // The reading comes an interval after the notice, as a poll would,
      // not in step with the moves that woke it.
      if (ctx.WaitFor(interval)) break;
      const int64_t now = unixNanoNow();
      const int64_t until = srv.localUserActiveUntil.load();
      interval = until > 0 && now < until ? std::chrono::milliseconds(16) : std::chrono::milliseconds(30);
      auto pos = getCursorPos();
      if (!pos) {
        if (pos.error().Is(ErrPointerNotShownYet)) continue;  // no reading yet, nothing failed
        if (!lastFailLog || now - *lastFailLog > 60'000'000'000) {
          srv.logf(fmt::format("[vnc] local-cursor poll: GetCursorPos failed: {}", pos.error()));
          lastFailLog = now;
        }
        continue;
      }
      if (int64_t u = judge.Observe(pos->first, pos->second, now, srv.lastInjectionAt.load(), srv.lastInjectedPos.load(),
                                    srv.prevInjectedPos.load());
          u != 0) {
        srv.localUserActiveUntil.store(u);
      }
    }
    hook.reset();
    if (cancelFd >= 0) ::close(cancelFd);
  });
}

}  // namespace qmesh::vnc

// The protocol's timers, driven by events on the data path and expired by
// one timer thread: handshake retransmission with jitter, keepalive after
// received data, a new handshake when sent data goes unanswered, zeroing of
// key material, and persistent keepalive.
#include "wireguard/device_impl.h"

namespace qmesh::wg {
namespace {

// Keeps each peer's timers as optional deadlines, where an empty one means the timer is off. The
// event methods arm or clear deadlines and call WakeTimers, which rouses the timer thread if the
// new deadline comes before its planned wake-up. TimerLoop scans the peers under their locks, lets
// ExpireTimers turn due deadlines into TimerActions, and sends only after those locks are
// released. Arm overwrites an earlier deadline and Due clears the one it reports, so an armed
// timer fires once.
Clock::time_point Arm(std::optional<Clock::time_point>& t, Clock::duration d) {
  t = Clock::now() + d;
  return *t;
}

bool Due(std::optional<Clock::time_point>& t, Clock::time_point now) {
  if (!t || *t > now) return false;
  t.reset();
  return true;
}

}  // namespace

Clock::duration DeviceImpl::Jitter() {
  uint32_t r;
  RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
  auto range = std::chrono::duration_cast<std::chrono::microseconds>(timings_.max_jitter).count();
  // The result lies in [0, max_jitter): with a range of 333000 µs, r = 1000000 gives 1000 µs. A
  // zero range is caught first, since the remainder would divide by zero.
  return range > 0 ? std::chrono::microseconds(r % range) : Clock::duration::zero();
}

void DeviceImpl::TimersDataSent(Peer& p) {
  // Counts from the first unanswered packet; arming again on each send would let steady traffic
  // push the deadline away for good.
  if (!p.timers.new_handshake) {
    WakeTimers(Arm(p.timers.new_handshake, timings_.keepalive_timeout + timings_.rekey_timeout + Jitter()));
  }
}

void DeviceImpl::TimersDataReceived(Peer& p) {
  if (!p.timers.send_keepalive) {
    WakeTimers(Arm(p.timers.send_keepalive, timings_.keepalive_timeout));
  } else {
    // A keepalive is already due; the flag makes ExpireTimers schedule one more after it.
    p.timers.need_another_keepalive = true;
  }
}

void DeviceImpl::TimersAnyAuthenticatedPacketSent(Peer& p) { p.timers.send_keepalive.reset(); }

void DeviceImpl::TimersAnyAuthenticatedPacketReceived(Peer& p) { p.timers.new_handshake.reset(); }

void DeviceImpl::TimersAnyAuthenticatedPacketTraversal(Peer& p) {
  if (p.persistent_keepalive > 0) {
    // Overwritten on each packet, so it fires only after a full idle interval.
    WakeTimers(Arm(p.timers.persistent_keepalive, seconds(p.persistent_keepalive)));
  }
}

void DeviceImpl::TimersHandshakeInitiated(Peer& p) {
  WakeTimers(Arm(p.timers.retransmit_handshake, timings_.rekey_timeout + Jitter()));
}

void DeviceImpl::TimersHandshakeComplete(Peer& p) {
  p.timers.retransmit_handshake.reset();
  p.timers.handshake_attempts = 0;
  p.timers.sent_lastminute_handshake = false;
  // Wall-clock time, because IpcGet reports this value as time since the epoch.
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  p.last_handshake_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
}

void DeviceImpl::TimersSessionDerived(Peer& p) {
  WakeTimers(Arm(p.timers.zero_key_material, timings_.reject_after_time * 3));
}

TimerActions DeviceImpl::ExpireTimers(Peer& p, Clock::time_point now) {
  TimerActions a;
  auto& t = p.timers;
  if (Due(t.retransmit_handshake, now)) {
    int max_attempts = static_cast<int>(timings_.rekey_attempt_time / timings_.rekey_timeout);
    // Counting from 0, a limit of 18 lets counts 0 to 18 through, which makes 19 retries.
    if (t.handshake_attempts > max_attempts) {
      // Give up until new traffic asks again; drop what waited for a session.
      t.send_keepalive.reset();
      p.staged.clear();
      // A deadline already set for older keys must not move later.
      if (!t.zero_key_material) Arm(t.zero_key_material, timings_.reject_after_time * 3);
    } else {
      t.handshake_attempts++;
      a.send_initiation = true;
      a.initiation_is_retry = true;
    }
  }
  if (Due(t.send_keepalive, now)) {
    a.send_keepalive = true;
    if (t.need_another_keepalive) {
      t.need_another_keepalive = false;
      // No WakeTimers needed: TimerLoop reads the deadlines right after this call.
      Arm(t.send_keepalive, timings_.keepalive_timeout);
    }
  }
  if (Due(t.new_handshake, now)) a.send_initiation = true;
  if (Due(t.zero_key_material, now)) p.ZeroKeys(index_);
  if (Due(t.persistent_keepalive, now) && p.persistent_keepalive > 0) a.send_keepalive = true;
  return a;
}

void DeviceImpl::WakeTimers(Clock::time_point deadline) {
  // The timer thread sleeps until its earliest deadline; only an earlier one
  // needs to wake it.
  if (deadline.time_since_epoch().count() >= next_wake_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(timer_mu_);
    // Set under the mutex, so a kick between the waiter's check and its sleep is not lost.
    timer_kick_ = true;
  }
  timer_cv_.notify_one();
}

void DeviceImpl::TimerLoop() {
  while (!closing_) {
    auto now = Clock::now();
    auto next = now + seconds(1);
    // Holds shared pointers, so a peer removed after mu_ is released stays alive until its sends
    // are done.
    std::vector<std::pair<PeerPtr, TimerActions>> todo;
    {
      std::shared_lock dlock(mu_);
      for (const auto& peer : peers_) {
        std::lock_guard lock(peer->mu);
        TimerActions a = ExpireTimers(*peer, now);
        if (a.send_initiation || a.send_keepalive) todo.emplace_back(peer, a);
        auto& t = peer->timers;
        for (const auto* d : {&t.retransmit_handshake, &t.send_keepalive, &t.new_handshake, &t.zero_key_material,
                              &t.persistent_keepalive})
          if (*d && **d < next) next = **d;
      }
    }
    for (auto& [peer, a] : todo) {
      if (a.send_initiation) SendInitiation(peer, a.initiation_is_retry);
      if (a.send_keepalive) SendKeepalive(peer);
    }
    std::unique_lock lock(timer_mu_);
    // Sending may have armed new deadlines, so scan again before choosing how long to sleep.
    if (!todo.empty()) continue;
    next_wake_.store(next.time_since_epoch().count());
    timer_cv_.wait_until(lock, next, [&] { return timer_kick_ || closing_; });
    timer_kick_ = false;
    // While the thread is not waiting, any newly armed deadline counts as earlier and sets the
    // kick, so one armed during a scan cuts the next wait short.
    next_wake_.store(INT64_MAX);
  }
}

}  // namespace qmesh::wg

/*
 * Cancellation lives in a State shared by the copies of a Context; its mutex guards the error, the
 * deadline and the callbacks. A child registers a callback with its parent, so a cancel travels
 * down the tree: each level stores the error, wakes its waiters, then runs its callbacks. The
 * first error stored stays. No timer watches a deadline: calls compare it with the clock, and its
 * callbacks run only once a WaitFor notices that it has passed.
 */
#include "base/context.h"

#include <map>

namespace qmesh::base {

struct Context::State : std::enable_shared_from_this<State> {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1, so 0 is free to mean "nothing registered" in parent_reg and in OnCancel's
  // result.
  uint64_t next_id = 1;
  std::shared_ptr<State> parent;
  uint64_t parent_reg = 0;
  std::optional<std::stop_callback<std::function<void()>>> stop_cb;

  // The caller must hold mu. True past the deadline even while err is still empty.
  bool DoneLocked() const { return err.has_value() || (deadline && Clock::now() >= *deadline); }

  // The callbacks are moved out under the lock and run after it is released, since a child's
  // callback locks this same mu to read err. A second call finds err set and returns, so no
  // callback runs twice.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->DoneLocked();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->err) return s_->err;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Context::Clock::duration Context::Remaining() const {
  std::lock_guard lk(s_->mu);
  if (!s_->deadline) return Clock::duration::max();
  const auto now = Clock::now();
  return *s_->deadline > now ? *s_->deadline - now : Clock::duration::zero();
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  const auto now = Clock::now();
  // Adding duration::max() to now would overflow, so a huge d is clamped to time_point::max(),
  // which the loop takes as no time limit.
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  while (!s_->DoneLocked()) {
    if (until == Clock::time_point::max()) {
      s_->cv.wait(lk);
    } else if (s_->cv.wait_until(lk, until) == std::cv_status::timeout) {
      break;
    }
  }
  const bool done = s_->DoneLocked();
  if (done && !s_->err) {
    // Deadline reached: fire the callbacks once, as a cancellation would.
    lk.unlock();
    // Cancel locks mu itself, hence the unlock. If another thread cancelled in between, its error
    // stands and this call does nothing.
    s_->Cancel(ErrDeadlineExceeded);
  }
  return done;
}

void Context::Wait() const { WaitFor(Clock::duration::max()); }

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->err) {
    // Released first so that fn may use this context.
    lk.unlock();
    fn();
    return 0;
  }
  const uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  return id;
}

// An unknown id, 0 included, is ignored. A callback that Cancel has already taken out still runs.
void Context::RemoveOnCancel(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.s_->mu);
    st->deadline = parent.s_->deadline;
  }
  std::weak_ptr<Context::State> weak = st;
  // Background is never cancelled: nothing to propagate, nothing to leak.
  if (parent.s_ != Context::Background().s_) st->parent = parent.s_;
  // parent is set before this because an already cancelled parent runs the callback at once. The
  // weak pointer keeps the parent's callback map from holding the child alive.
  if (st->parent) st->parent_reg = parent.OnCancel([weak] {
    if (auto s = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lk(s->parent->mu);
        why = s->parent->err;
      }
      s->Cancel(why.value_or(ErrCanceled));
    }
  });
  Context child(st);
  CancelFunc cancel = [st] {
    st->Cancel(ErrCanceled);
    // Takes the entry out of the parent, which may live far longer than the child.
    if (st->parent && st->parent_reg) Context(st->parent).RemoveOnCancel(st->parent_reg);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child.s_->mu);
    // The earlier deadline wins: under a parent with 30 ms left, asking for 10 s changes nothing.
    if (!child.s_->deadline || deadline < *child.s_->deadline) child.s_->deadline = deadline;
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithStopToken(const Context& parent, std::stop_token token) {
  auto [child, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = child.s_;
  // The state owns this callback, so a strong pointer inside it would be a cycle. A token already
  // stopped cancels the child during emplace.
  child.s_->stop_cb.emplace(std::move(token), std::function<void()>([weak] {
                              if (auto s = weak.lock()) s->Cancel(ErrCanceled);
                            }));
  return child;
}

}  // namespace qmesh::base

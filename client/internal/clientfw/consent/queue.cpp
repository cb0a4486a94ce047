/*
 * Holds firewall requests that wait for an answer, one per rule ID, and tells the user about them
 * from background tasks. Add stores the entry and its dedupe key under one mutex, then starts a
 * task outside it if the key is new. Decide takes the entry out and hands the answer to the store.
 * A second mutex guards the count of running tasks, on which WaitNotifications and the destructor
 * wait.
 */
#include <condition_variable>

#include "base/log.h"
#include "base/taskgroup.h"
#include "client/internal/clientfw/consent/consent.h"

namespace qmesh::clientfw::consent {

namespace {

std::string DedupeKey(const PendingEntry& e) { return fmt::format("{}|{}/{}", e.PeerName, e.Proto, e.Port); }

}  // namespace

// The notification tasks are the queue's: they see only this state, which
// the queue joins them before it lets go of.
struct PendingQueue::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  base::TaskGroup group;
};

PendingQueue::PendingQueue(std::shared_ptr<Notifier> notifier)
    : notifier_(std::move(notifier)), tasks_(std::make_shared<Tasks>()) {}

// The tasks hold a bare pointer to the shared state, so they must be over before tasks_ is
// released.
PendingQueue::~PendingQueue() {
  WaitNotifications();
  tasks_->group.StopAndJoin();
}

std::shared_ptr<PendingQueue> NewPendingQueue(std::shared_ptr<Notifier> notifier) {
  return std::make_shared<PendingQueue>(std::move(notifier));
}

void PendingQueue::Spawn(const base::Context& ctx, PendingNotification n, std::string failurePrefix) {
  {
    std::lock_guard lk(tasks_->mu);
    // Counted before the task starts, so that a waiter cannot see 0 while a notification is on its
    // way.
    ++tasks_->running;
  }
  Tasks* tasks = tasks_.get();
  auto done = [tasks] {
    std::lock_guard lk(tasks->mu);
    if (--tasks->running == 0) tasks->cv.notify_all();
  };
  const bool started = tasks->group.Spawn(
      "fw-notify", [done, notifier = notifier_, ctx, n = std::move(n), prefix = std::move(failurePrefix)](std::stop_token) {
        if (auto st = notifier->Notify(ctx, n); !st) base::Logf("{}: {}", prefix, st.error().message());
        done();
      });
  // A task that did not start will not call done, so the count is taken back here; otherwise
  // WaitNotifications would never return.
  if (!started) done();
}

void PendingQueue::WaitNotifications() {
  std::unique_lock lk(tasks_->mu);
  tasks_->cv.wait(lk, [&] { return tasks_->running == 0; });
}

bool PendingQueue::Add(const base::Context& ctx, PendingEntry entry) {
  if (entry.AddedAt == base::SystemTime{}) entry.AddedAt = std::chrono::system_clock::now();
  bool newKey = false;
  {
    std::lock_guard lk(mu_);
    // A rule that is already queued keeps its first entry and time.
    if (entries_.count(entry.RuleID)) return false;
    entries_[entry.RuleID] = entry;
    newKey = dedupeKeys_.insert(DedupeKey(entry)).second;
  }
  if (newKey && notifier_) {
    PendingNotification n{entry.RuleID, entry.PeerName, entry.Port, entry.Proto, false, 0};
    Spawn(ctx, std::move(n), fmt::format("[firewall-queue] notify failed for rule {}", entry.RuleID));
  }
  return true;
}

void PendingQueue::NotifyConsolidated(const base::Context& ctx) {
  int count = 0;
  {
    std::lock_guard lk(mu_);
    if (entries_.empty()) return;
    count = static_cast<int>(entries_.size());
    // The summary covers these connections, so their keys count as told and a later Add for one of
    // them stays quiet until ResetDedupe.
    for (const auto& [id, e] : entries_) dedupeKeys_.insert(DedupeKey(e));
  }
  if (!notifier_) return;
  PendingNotification n;
  n.Consolidated = true;
  n.ConsolidatedCount = count;
  Spawn(ctx, std::move(n), "[firewall-queue] consolidated notify failed");
}

void PendingQueue::Remove(const std::string& ruleID) {
  std::lock_guard lk(mu_);
  entries_.erase(ruleID);
}

std::vector<PendingEntry> PendingQueue::List() const {
  std::lock_guard lk(mu_);
  std::vector<PendingEntry> out;
  for (const auto& [id, e] : entries_) out.push_back(e);  // the map keeps byte order
  return out;
}

size_t PendingQueue::Len() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Status PendingQueue::Decide(Store* store, const std::string& ruleID, const std::string& decision) {
  // Remove lets go of mu_ before it returns, so the queue is not locked while the store writes its
  // file.
  Remove(ruleID);
  if (store == nullptr) return Fail(ErrDecideNilStore);
  return store->SetDecision(ruleID, decision, "user");
}

void PendingQueue::ResetDedupe() {
  std::lock_guard lk(mu_);
  dedupeKeys_.clear();
}

}  // namespace qmesh::clientfw::consent

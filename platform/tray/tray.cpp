/*
 * Keeps the tray's menu items, icon and tooltip as a model under one mutex and tells the presenter
 * which id changed, so that it can read the state back. A click on an item with a handler waits in
 * a lane until a worker thread runs it, while a click on an item without one is counted for
 * WaitClicked and WaitAny. One condition variable wakes the waiters for readiness, clicks and
 * quitting. Run blocks in the presenter; once that returns it quits, joins the ready task and the
 * click workers, and calls on_exit last.
 */
#include "platform/tray/tray.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "base/log.h"

namespace qmesh::platform::tray {

namespace {

// Clicks beyond this many untaken ones on one item are dropped, as a user
// hammering an item faster than its task runs gains nothing.
constexpr int kMaxPendingClicks = 8;

// Shows nothing: Run reports that it started and blocks until Stop, and a Stop that came first
// makes it return at once.
class HeadlessPresenter final : public Presenter {
 public:
  void Run(Tray&, const std::function<void()>& started) override {
    started();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
  }
  void Changed(int) override {}
  void Stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Presenter> NewHeadlessPresenter() { return std::make_shared<HeadlessPresenter>(); }

std::shared_ptr<dialogs::Box> Presenter::OpenBox(const dialogs::BoxSpec& spec) {
  return dialogs::OpenHeadlessBox(spec);
}

Tray::Tray() : Tray(NewHeadlessPresenter()) {}
Tray::Tray(std::shared_ptr<Presenter> presenter) : presenter_(std::move(presenter)) {}
dialogs::BoxOpener Tray::Boxes() const {
  return [presenter = presenter_](const dialogs::BoxSpec& spec) { return presenter->OpenBox(spec); };
}

Tray::~Tray() {
  Quit();
  JoinClicks();
}

Item* Tray::add(int parent, Kind kind, const std::string& title, const std::string& tooltip, bool checked) {
  Item* out;
  int id;
  {
    std::lock_guard lk(mu_);
    // The id is the index in items_. Entries are only appended, so an id stays valid and a
    // parent's is lower than its children's.
    id = static_cast<int>(items_.size());
    Entry e;
    e.state.id = id;
    e.state.parent = parent;
    e.state.kind = kind;
    e.state.title = title;
    e.state.tooltip = tooltip;
    e.state.checked = checked;
    e.handle.reset(new Item(this, id));
    out = e.handle.get();
    items_.push_back(std::move(e));
  }
  // Told after the lock is released, because a presenter may call State, which takes the same
  // lock.
  presenter_->Changed(id);
  return out;
}

Item* Tray::AddMenuItem(const std::string& title, const std::string& tooltip) {
  return add(-1, Kind::Item, title, tooltip, false);
}
Item* Tray::AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return add(-1, Kind::Checkbox, title, tooltip, checked);
}
void Tray::AddSeparator() { add(-1, Kind::Separator, "", "", false); }

void Tray::SetIcon(std::string bytes) {
  {
    std::lock_guard lk(mu_);
    icon_ = std::move(bytes);
  }
  presenter_->Changed(-1);
}

void Tray::SetTooltip(const std::string& tooltip) {
  {
    std::lock_guard lk(mu_);
    if (tooltip_ == tooltip) return;
    tooltip_ = tooltip;
  }
  presenter_->Changed(-1);
}

template <typename F>
void Tray::update(int id, F&& f) {
  {
    std::lock_guard lk(mu_);
    if (id < 0 || id >= static_cast<int>(items_.size())) return;
    ItemState& s = items_[id].state;
    const ItemState before = s;
    // f runs under the lock and so must not call back into the Tray. A call that alters nothing,
    // such as Check on a checked item, is not passed on to the presenter.
    f(s);
    if (s == before) return;
  }
  presenter_->Changed(id);
}

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  std::jthread ready_task;
  presenter_->Run(*this, [&] {
    {
      std::lock_guard lk(mu_);
      ready_ = true;
      cv_.notify_all();
    }
    // on_ready gets a thread of its own, so the presenter's loop starts without waiting for it to
    // end.
    if (on_ready) ready_task = std::jthread([on_ready] { on_ready(); });
  });
  // The presenter may have returned without a Quit; asking for it here ends the waits that
  // on_ready may still be in, without which the join below could block for good.
  Quit();
  if (ready_task.joinable()) ready_task.join();
  JoinClicks();
  if (on_exit) on_exit();
}

void Tray::Quit() {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    quit_ = true;
    cv_.notify_all();
  }
  quitSource_.request_stop();
  presenter_->Stop();
}

bool Tray::Quitting() const {
  std::lock_guard lk(mu_);
  return quit_;
}

bool Tray::WaitReady(int ms) const {
  std::unique_lock lk(mu_);
  // Also true when the tray quits before it was ready; false means the time ran out.
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return ready_ || quit_; });
}

bool Tray::WaitQuit(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return quit_; });
}

void Tray::Click(int id) {
  std::lock_guard lk(mu_);
  if (id < 0 || id >= static_cast<int>(items_.size()) || quit_) return;
  Entry& e = items_[id];
  if (e.handler) {
    Lane& lane = lanes_[e.lane];
    // Counted per item, not per lane: with eight clicks of this item waiting, a ninth is dropped.
    // The click being run has left the list and does not count.
    if (std::count(lane.clicks.begin(), lane.clicks.end(), id) >= kMaxPendingClicks) return;
    lane.clicks.push_back(id);
    // A lane stands in readyLanes_ at most once and never while it runs, which keeps its handlers
    // one at a time. A second waiting click finds size 2 and adds nothing; during a run,
    // clickWorker puts the lane back itself.
    if (!lane.running && lane.clicks.size() == 1) readyLanes_.push_back(e.lane);
  } else if (e.pending < kMaxPendingClicks) {
    ++e.pending;
  }
  cv_.notify_all();
}

void Tray::onClicked(int id, std::function<void()> fn, int lane) {
  std::lock_guard lk(mu_);
  if (id < 0 || id >= static_cast<int>(items_.size())) return;
  Entry& e = items_[id];
  e.handler = std::make_shared<std::function<void()>>(std::move(fn));
  // By default an item has a lane under its own id; items given the same number run their clicks
  // one after another.
  e.lane = lane < 0 ? id : lane;
  e.pending = 0;
  if (quit_ || clicksStarted_) return;
  clicksStarted_ = true;
  for (int i = 0; i < kClickThreads; ++i) clicks_.Spawn("tray-click", [this](std::stop_token) { clickWorker(); });
}

void Tray::clickWorker() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !readyLanes_.empty(); });
    if (quit_) return;
    const int laneId = readyLanes_.front();
    readyLanes_.erase(readyLanes_.begin());
    Lane& lane = lanes_[laneId];
    const int id = lane.clicks.front();
    lane.clicks.erase(lane.clicks.begin());
    lane.running = true;
    // The copy keeps the function alive if OnClicked replaces it during the run, which happens
    // without the lock.
    const auto handler = items_[id].handler;
    lk.unlock();
    try {
      (*handler)();
    } catch (const std::exception& ex) {
      base::Logf("[tray] click on item {} failed: {}", id, ex.what());
    }
    lk.lock();
    lane.running = false;
    if (!lane.clicks.empty()) {
      // The lane goes to the back with one click taken per turn, so other waiting lanes come
      // first.
      readyLanes_.push_back(laneId);
      cv_.notify_all();
    }
  }
}

void Tray::JoinClicks() {
  Quit();  // the dispatcher's threads end on it
  clicks_.StopAndJoin();
}

bool Tray::waitClick(int id) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return quit_ || items_[id].pending > 0; });
  // Quitting wins over clicks still pending.
  if (quit_) return false;
  --items_[id].pending;
  return true;
}

Item* Tray::WaitAny(const std::vector<Item*>& items) {
  std::unique_lock lk(mu_);
  Item* got = nullptr;
  cv_.wait(lk, [&] {
    if (quit_) return true;
    // With clicks pending on several items, the earliest in the caller's list wins.
    for (Item* it : items) {
      if (items_[it->id()].pending > 0) {
        got = it;
        return true;
      }
    }
    return false;
  });
  if (quit_) return nullptr;
  --items_[got->id()].pending;
  return got;
}

std::vector<ItemState> Tray::Snapshot() const {
  std::lock_guard lk(mu_);
  std::vector<ItemState> out;
  out.reserve(items_.size());
  for (const auto& e : items_) out.push_back(e.state);
  return out;
}

std::optional<ItemState> Tray::State(int id) const {
  std::lock_guard lk(mu_);
  if (id < 0 || id >= static_cast<int>(items_.size())) return std::nullopt;
  return items_[id].state;
}

std::string Tray::Tooltip() const {
  std::lock_guard lk(mu_);
  return tooltip_;
}

std::string Tray::Icon() const {
  std::lock_guard lk(mu_);
  return icon_;
}

Item* Tray::Find(int id) const {
  std::lock_guard lk(mu_);
  if (id < 0 || id >= static_cast<int>(items_.size())) return nullptr;
  return items_[id].handle.get();
}

void Item::SetTitle(const std::string& title) {
  tray_->update(id_, [&](ItemState& s) { s.title = title; });
}
void Item::SetTooltip(const std::string& tooltip) {
  tray_->update(id_, [&](ItemState& s) { s.tooltip = tooltip; });
}
void Item::Check() {
  tray_->update(id_, [](ItemState& s) { s.checked = true; });
}
void Item::Uncheck() {
  tray_->update(id_, [](ItemState& s) { s.checked = false; });
}
void Item::Enable() {
  tray_->update(id_, [](ItemState& s) { s.enabled = true; });
}
void Item::Disable() {
  tray_->update(id_, [](ItemState& s) { s.enabled = false; });
}
void Item::Show() {
  tray_->update(id_, [](ItemState& s) { s.visible = true; });
}
void Item::Hide() {
  tray_->update(id_, [](ItemState& s) { s.visible = false; });
}
// State is empty only for an unknown id, and an Item's id comes from add, so the optional holds a
// value here.
bool Item::Checked() const { return tray_->State(id_)->checked; }
bool Item::Disabled() const { return !tray_->State(id_)->enabled; }
Item* Item::AddSubMenuItem(const std::string& title, const std::string& tooltip) {
  return tray_->add(id_, Kind::Item, title, tooltip, false);
}
Item* Item::AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return tray_->add(id_, Kind::Checkbox, title, tooltip, checked);
}
bool Item::WaitClicked() { return tray_->waitClick(id_); }
void Item::OnClicked(std::function<void()> fn, int lane) { tray_->onClicked(id_, std::move(fn), lane); }

}  // namespace qmesh::platform::tray

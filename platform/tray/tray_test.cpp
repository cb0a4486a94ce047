/*
 * Drives the tray through a headless presenter and checks its menu model, its click dispatcher and
 * the message boxes it opens. Tests that need the loop run it on a second thread, wait until it is
 * ready, then change items and click from the test's own thread. Dispatcher handlers report to a
 * shared Board, whose condition variable both wakes held handlers and lets the test wait for an
 * expected state. Quit comes before joining the loop's thread, since Run returns only after it.
 */
#include "platform/tray/tray.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dialogs/dialogs.h"

namespace qmesh::platform::tray {
namespace {

// Passes Run and Stop on to a headless presenter, so the loop blocks and ends as usual, and counts
// the calls on the way. The counters are atomic because the model may report changes from any
// thread.
class Recorder final : public Presenter {
 public:
  void Run(Tray& t, const std::function<void()>& started) override { inner_->Run(t, started); }
  void Changed(int id) override { changes.fetch_add(1), last = id; }
  void Stop() override {
    stops.fetch_add(1);
    inner_->Stop();
  }
  std::atomic<int> changes{0}, stops{0}, last{-2};

 private:
  std::shared_ptr<Presenter> inner_ = NewHeadlessPresenter();
};

TEST(TrayModel, ItemsChangesAndClickChannels) {
  auto rec = std::make_shared<Recorder>();
  Tray t(rec);
  std::atomic<bool> on_thread_of_its_own{false};
  const auto runner = std::this_thread::get_id();
  std::thread loop([&] {
    t.Run([&] {
      on_thread_of_its_own = std::this_thread::get_id() != runner;
    });
  });
  ASSERT_TRUE(t.WaitReady(5000));
  Item* a = t.AddMenuItem("A", "tip A");
  t.AddSeparator();
  Item* box = t.AddMenuItemCheckbox("B", "", true);
  Item* sub = a->AddSubMenuItem("A1", "");
  auto snap = t.Snapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[1].kind, Kind::Separator);
  EXPECT_TRUE(snap[2].checked);
  EXPECT_EQ(snap[3].parent, a->id());

  const int before = rec->changes.load();
  a->SetTitle("A");  // unchanged: nothing to tell
  EXPECT_EQ(rec->changes.load(), before);
  box->Uncheck();
  sub->Hide();
  a->Disable();
  EXPECT_EQ(rec->changes.load(), before + 3);
  EXPECT_FALSE(box->Checked());
  EXPECT_TRUE(a->Disabled());
  EXPECT_FALSE(t.State(sub->id())->visible);

  // Clicks wait on their item's channel; WaitAny takes whichever is pending.
  t.Click(box->id());
  EXPECT_EQ(t.WaitAny({a, box}), box);
  t.Click(a->id());
  // Clicks on one item add up: two before anyone waits satisfy two waits.
  t.Click(a->id());
  EXPECT_TRUE(a->WaitClicked());
  EXPECT_TRUE(a->WaitClicked());
  t.Click(9999);  // unknown: ignored

  std::atomic<bool> woke{false};
  // Nobody clicks sub, so its wait can end only through Quit, which makes WaitClicked return
  // false; this holds whether the thread starts waiting before or after Quit.
  std::thread waiter([&] { woke = !sub->WaitClicked(); });
  t.Quit();
  t.Quit();  // a second request to end does nothing
  waiter.join();
  loop.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(rec->stops.load(), 1);
  EXPECT_TRUE(on_thread_of_its_own);
  EXPECT_EQ(t.WaitAny({a}), nullptr);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What handlers record: who runs now per lane, the most that ran at once.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> running, most;
  std::vector<std::string> done;
  bool release = false;
  // The running count and its peak are updated under one lock, so a peak of 1 shows that no two
  // handlers of the lane overlapped.
  void enter(const std::string& lane) {
    std::lock_guard lk(mu);
    most[lane] = std::max(most[lane], ++running[lane]);
    cv.notify_all();
  }
  // The row handlers call this without enter, so for them just the entry in done has a meaning.
  void leave(const std::string& lane, const std::string& what) {
    std::lock_guard lk(mu);
    --running[lane];
    done.push_back(what);
    cv.notify_all();
  }
  // Bounded: the events come within seconds or the test fails.
  template <typename P>
  bool until(P p) {
    // p runs with mu held: it may read the fields directly but must not lock mu itself.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), p);
  }
};

TEST(ClickDispatcher, LanesInTurnSideBySideOnAFixedPool) {
  Tray t(NewHeadlessPresenter());
  std::thread loop([&] { t.Run({}); });
  ASSERT_TRUE(t.WaitReady(5000));
  Board b;
  // A handler that holds its lane until released.
  auto held = [&](const std::string& lane, const std::string& what) {
    return [&b, lane, what] {
      b.enter(lane);
      {
        // The wait gives up b.mu so that handlers of other lanes can enter, and the inner scope
        // releases it before leave locks it again.
        std::unique_lock lk(b.mu);
        b.cv.wait(lk, [&] { return b.release; });
      }
      b.leave(lane, what);
    };
  };
  Item* a = t.AddMenuItemCheckbox("A", "", false);
  Item* c = t.AddMenuItem("C", "");
  Item* d = t.AddMenuItem("D", "");
  Item* e = d->AddSubMenuItem("E", "");
  a->OnClicked(held("a", "a"));
  c->OnClicked(held("c", "c"));
  d->OnClicked(held("de", "d"));
  e->OnClicked(held("de", "e"), d->id());
  // Counted after the first OnClicked calls, so the dispatcher's threads and the loop are already
  // in it.
  const size_t withFew = threadCount();
  std::vector<Item*> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(t.AddMenuItemCheckbox("row", "", false));
    many.back()->OnClicked([&b, i] { b.leave("rows", "row" + std::to_string(i)); });
  }
  EXPECT_EQ(threadCount(), withFew) << "threads grew with the rows";

  t.Click(a->id());
  t.Click(a->id());
  t.Click(c->id());
  t.Click(d->id());
  t.Click(e->id());
  // Three lanes at once: a, c and the shared d/e lane; one click each.
  ASSERT_TRUE(b.until([&] { return b.running["a"] == 1 && b.running["c"] == 1 && b.running["de"] == 1; }));
  {
    std::lock_guard lk(b.mu);
    b.release = true;
    b.cv.notify_all();
  }
  ASSERT_TRUE(b.until([&] { return b.done.size() == 5; }));
  {
    std::lock_guard lk(b.mu);
    EXPECT_EQ(b.most["a"], 1);
    EXPECT_EQ(b.most["de"], 1);
    EXPECT_EQ(std::count(b.done.begin(), b.done.end(), "a"), 2);
    // The shared lane keeps the order of its clicks.
    EXPECT_LT(std::find(b.done.begin(), b.done.end(), "d"), std::find(b.done.begin(), b.done.end(), "e"));
  }
  for (Item* r : many) t.Click(r->id());
  ASSERT_TRUE(b.until([&] { return b.done.size() == 205; }));
  // A click without a handler still waits for whoever takes it.
  Item* plain = t.AddMenuItem("plain", "");
  t.Click(plain->id());
  EXPECT_TRUE(plain->WaitClicked());
  t.Quit();
  loop.join();
  // Once the tray has ended no handler runs and no thread is left.
  t.Click(a->id());
  // withFew included the loop's thread and the four dispatcher threads; these five have ended.
  EXPECT_EQ(threadCount(), withFew - Tray::kClickThreads - 1);
  std::lock_guard lk(b.mu);
  EXPECT_EQ(b.done.size(), 205u);
}

TEST(ClickDispatcher, EndingWaitsForTheRunningHandler) {
  Board b;
  std::atomic<bool> finished{false};
  {
    // b and finished are declared outside this scope because the handler uses them until the tray
    // is gone.
    Tray t(NewHeadlessPresenter());
    Item* slow = t.AddMenuItem("slow", "");
    slow->OnClicked([&] {
      b.enter("slow");
      std::unique_lock lk(b.mu);
      b.cv.wait(lk, [&] { return b.release; });
      finished = true;
    });
    // No Run is needed here: the dispatcher starts with OnClicked, independent of the presenter.
    t.Click(slow->id());
    ASSERT_TRUE(b.until([&] { return b.running["slow"] == 1; }));
    std::thread releaser([&] {
      // Let the handler go only once the tray is being ended.
      while (!t.Quitting()) std::this_thread::yield();
      std::lock_guard lk(b.mu);
      b.release = true;
      b.cv.notify_all();
    });
    // JoinClicks quits first, which lets releaser free the handler, and then waits for that
    // handler, so finished must be set on return.
    t.JoinClicks();
    EXPECT_TRUE(finished.load());
    releaser.join();
  }
}

TEST(HeadlessBoxes, WaitForGivesUpAtItsLimitOrStop) {
  // A headless tray opens its boxes among the headless ones.
  Tray t;
  auto box = t.Boxes()({"c", "t", dialogs::MB_YESNO});
  ASSERT_EQ(dialogs::HeadlessBoxes().size(), 1u);
  EXPECT_FALSE(box->WaitFor(std::chrono::milliseconds(1)).has_value());
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested beforehand, so the wait ends without using up its hour.
  EXPECT_FALSE(box->WaitFor(std::chrono::hours(1), stop.get_token()).has_value());
  box->Close();
  EXPECT_EQ(box->WaitFor(std::chrono::hours(1)), dialogs::kIDClose);
}

TEST(HeadlessBoxes, AnsweredOrClosedEachOnItsOwn) {
  dialogs::BoxSpec spec{"Same caption", "text", dialogs::MB_YESNO};
  auto one = dialogs::OpenHeadlessBox(spec);
  auto two = dialogs::OpenHeadlessBox(spec);
  auto open = dialogs::HeadlessBoxes();
  ASSERT_EQ(open.size(), 2u);
  two->Close();
  EXPECT_EQ(two->Wait(), dialogs::kIDClose);
  ASSERT_EQ(dialogs::HeadlessBoxes().size(), 1u);
  EXPECT_TRUE(dialogs::HeadlessAnswer(open[0].serial, dialogs::kIDYes));
  // The first answer settles a box; a later one is refused and does not replace it.
  EXPECT_FALSE(dialogs::HeadlessAnswer(open[0].serial, dialogs::kIDNo));
  EXPECT_EQ(one->Wait(), dialogs::kIDYes);
}

}  // namespace
}  // namespace qmesh::platform::tray

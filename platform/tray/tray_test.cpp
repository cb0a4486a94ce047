#include "platform/tray/tray.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dialogs/dialogs.h"

namespace qmesh::platform::tray {
namespace {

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
  t.Click(a->id());
  EXPECT_TRUE(a->WaitClicked());
  EXPECT_TRUE(a->WaitClicked());
  t.Click(9999);  // unknown: ignored

  std::atomic<bool> woke{false};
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

TEST(HeadlessBoxes, AnsweredOrClosedEachOnItsOwn) {
  dialogs::BoxSpec spec{"Same caption", "text", dialogs::MB_YESNO};
  auto one = dialogs::openMessageBox(spec);
  auto two = dialogs::openMessageBox(spec);
  auto open = dialogs::HeadlessBoxes();
  ASSERT_EQ(open.size(), 2u);
  two->Close();
  EXPECT_EQ(two->Wait(), dialogs::kIDClose);
  ASSERT_EQ(dialogs::HeadlessBoxes().size(), 1u);
  EXPECT_TRUE(dialogs::HeadlessAnswer(open[0].serial, dialogs::kIDYes));
  EXPECT_FALSE(dialogs::HeadlessAnswer(open[0].serial, dialogs::kIDNo));
  EXPECT_EQ(one->Wait(), dialogs::kIDYes);
}

}  // namespace
}  // namespace qmesh::platform::tray

// Stand-in for the system-tray library: one thread-safe menu model (items,
// checkboxes, separators, sub-menus, title, tooltip, check, enabled and
// visible states, the icon's bytes), its clicks and a presenter that shows
// it. The headless presenter shows nothing (tests read a snapshot and
// click); the GTK presenter (platform/tray/gtk) puts it in the desktop's
// notification area. Any thread may change the model.
//
// An item's sub-items make it a sub-menu, except under a checkbox: a
// checkbox is there to be clicked, so its sub-items are shown right below
// it (indented) and the checkbox keeps its own clicks and check mark.
//
// Clicks reach either a handler (OnClicked), run by the tray's one click
// dispatcher on a small fixed pool of threads, or, for items without one,
// whoever waits on the item (WaitClicked, WaitAny).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/taskgroup.h"
#include "platform/dialogs/dialogs.h"

namespace qmesh::platform::tray {

enum class Kind { Item, Checkbox, Separator };

// One item as the model holds it; parent -1 is the top level.
struct ItemState {
  int id = 0;
  int parent = -1;
  Kind kind = Kind::Item;
  std::string title, tooltip;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  friend bool operator==(const ItemState&, const ItemState&) = default;
};

class Tray;

// A menu item; owned by its tray and valid as long as the tray lives.
class Item {
 public:
  int id() const { return id_; }
  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);
  void Check();
  void Uncheck();
  void Enable();
  void Disable();
  void Show();
  void Hide();
  bool Checked() const;
  bool Disabled() const;
  Item* AddSubMenuItem(const std::string& title, const std::string& tooltip);
  Item* AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  // Takes one click, waiting for it; false once the tray has quit.
  bool WaitClicked();
  // Runs fn for every later click, on the click dispatcher. Clicks of one
  // lane run one after the other; lanes run side by side (as many at once
  // as the dispatcher has threads). An item is its own lane unless given
  // another item's id, so several items can share one.
  void OnClicked(std::function<void()> fn, int lane = -1);

 private:
  friend class Tray;
  Item(Tray* t, int id) : tray_(t), id_(id) {}
  Tray* tray_;
  int id_;
};

// Shows a model. Run blocks until Stop; Changed says an item (or, with -1,
// the icon or tooltip) changed or was added; both may be called from any
// thread, never with the model's lock held.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual void Run(Tray& tray, const std::function<void()>& started) = 0;
  virtual void Changed(int id) = 0;
  virtual void Stop() = 0;
  // Opens a message box on the desktop the tray shows on; the default keeps
  // it for tests to read and answer (dialogs::OpenHeadlessBox).
  virtual std::shared_ptr<dialogs::Box> OpenBox(const dialogs::BoxSpec& spec);
};

// Shows nothing; Run waits for Stop.
std::shared_ptr<Presenter> NewHeadlessPresenter();

class Tray {
 public:
  // Headless unless given the presenter of the program's desktop.
  Tray();
  explicit Tray(std::shared_ptr<Presenter> presenter);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  Item* AddMenuItem(const std::string& title, const std::string& tooltip);
  Item* AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void AddSeparator();
  void SetIcon(std::string bytes);
  void SetTooltip(const std::string& tooltip);

  // How boxes open where this tray shows (its presenter's OpenBox).
  dialogs::BoxOpener Boxes() const;

  // Runs the presenter on this thread; `on_ready` runs on a thread of its own
  // once the presenter is up. Returns after Quit, once on_ready has returned;
  // then `on_exit` runs.
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit = {});
  // Ends Run; a second call does nothing.
  void Quit();
  bool Quitting() const;
  // Stopped once the tray quits: a handler that waits on a person (a box)
  // gives up on it.
  std::stop_token QuitToken() const { return quitSource_.get_token(); }
  // Blocks until Run has started the ready callback (or quit), at most `ms`.
  bool WaitReady(int ms) const;
  // Sleeps up to `d`; true when the tray quit meanwhile (or before).
  bool WaitQuit(std::chrono::milliseconds d) const;

  // Threads of the click dispatcher (started with the first OnClicked).
  static constexpr int kClickThreads = 4;
  // Quits and ends the dispatcher once the handlers running now have
  // returned; nothing runs after it. Not for a handler to call (Run and the
  // destructor call it).
  void JoinClicks();

  // Waits for a click on any of `items`; nullptr once the tray has quit.
  Item* WaitAny(const std::vector<Item*>& items);
  // A click from the presenter or a test; ignored for unknown ids.
  void Click(int id);

  std::vector<ItemState> Snapshot() const;
  std::optional<ItemState> State(int id) const;
  std::string Tooltip() const;
  std::string Icon() const;
  // The item of an id (nullptr when unknown).
  Item* Find(int id) const;

 private:
  friend class Item;
  Item* add(int parent, Kind kind, const std::string& title, const std::string& tooltip, bool checked);
  template <typename F>
  void update(int id, F&& f);
  bool waitClick(int id);
  void onClicked(int id, std::function<void()> fn, int lane);
  void clickWorker();

  struct Entry {
    ItemState state;
    std::unique_ptr<Item> handle;
    int pending = 0;
    std::shared_ptr<std::function<void()>> handler;
    int lane = -1;
  };
  // A lane's clicks not yet run, and whether one of them runs now.
  struct Lane {
    std::vector<int> clicks;
    bool running = false;
  };
  std::shared_ptr<Presenter> presenter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> items_;
  std::string tooltip_, icon_;
  bool quit_ = false;
  bool ready_ = false;
  std::map<int, Lane> lanes_;
  std::vector<int> readyLanes_;  // lanes with clicks and none running, oldest first
  std::stop_source quitSource_;
  bool clicksStarted_ = false;
  base::TaskGroup clicks_;  // the click dispatcher
};

}  // namespace qmesh::platform::tray

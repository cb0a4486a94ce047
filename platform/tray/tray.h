// Stand-in for the system-tray library: one thread-safe menu model (items,
// checkboxes, separators, sub-menus, title, tooltip, check, enabled and
// visible states, one click channel per item, the icon's bytes) and a
// presenter that shows it. The headless presenter shows nothing (tests read
// a snapshot and click); the GTK presenter (platform/tray/gtk) puts it in the
// desktop's notification area. Any thread may change the model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
};

// Shows nothing; Run waits for Stop.
std::shared_ptr<Presenter> NewHeadlessPresenter();

// The presenter a new tray gets (headless unless a program installs another).
extern std::function<std::shared_ptr<Presenter>()> newPresenter;

class Tray {
 public:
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

  // Runs the presenter on this thread; `on_ready` runs on a thread of its own
  // once the presenter is up. Returns after Quit, once on_ready has returned;
  // then `on_exit` runs.
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit = {});
  // Ends Run; a second call does nothing.
  void Quit();
  bool Quitting() const;
  // Blocks until Run has started the ready callback (or quit), at most `ms`.
  bool WaitReady(int ms) const;
  // Sleeps up to `d`; true when the tray quit meanwhile (or before).
  bool WaitQuit(std::chrono::milliseconds d) const;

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

  struct Entry {
    ItemState state;
    std::unique_ptr<Item> handle;
    int pending = 0;
  };
  std::shared_ptr<Presenter> presenter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry> items_;
  std::string tooltip_, icon_;
  bool quit_ = false;
  bool ready_ = false;
};

}  // namespace qmesh::platform::tray

/*
 * Shows the tray's model as a GTK 3 menu under an icon, and message boxes as GTK dialogs. A change
 * arrives as an item id, or -1 for icon and tooltip, and is queued to the GTK loop, where the
 * current state is read back from the Tray and laid over the widgets. Clicks go the other way,
 * from a widget's activate signal to Tray::Click. Run builds the widgets, runs the loop and takes
 * the icon down. Message boxes live on the same loop, while their answers reach waiting threads
 * under each box's own mutex.
 */
#include "platform/tray/gtk/gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <X11/Xlib.h>
#undef Status

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/gtk/messagebox.h"
#include "platform/tray/tray.h"

namespace qmesh::platform::tray::gtk {

namespace {

// Runs fn on the GTK loop.
void onLoop(std::function<void()> fn) {
  // The function moves to the heap because it runs after this call has returned; the destroy
  // notifier frees it once the source is removed. Sources of one priority run in the order they
  // were added, so posted changes keep their order.
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GdkPixbuf* pixbufOfIcon(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err);
  if (!loader) {
    base::Logf("[tray] no ICO loader: {}", err ? err->message : "?");
    if (err) g_error_free(err);
    return nullptr;
  }
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns its pixbuf, so a reference is taken for the caller before the loader goes.
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

// Asked with the bus's own time-out: a busy desktop's late answer would
// otherwise put the icon where the desktop does not show it.
bool watcherOnSessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  // NameHasOwner asks the bus itself and starts no service. A call that fails counts as no
  // watcher, which leads to the XEmbed icon.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  bool has = false;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

class GtkPresenter final : public Presenter {
 public:
  std::shared_ptr<dialogs::Box> OpenBox(const dialogs::BoxSpec& spec) override;
  void Run(Tray& tray, const std::function<void()>& started) override {
    tray_ = &tray;
    menu_ = gtk_menu_new();
    // A reference of the presenter's own keeps the menu when the indicator is dropped at the end
    // of Run, as queued changes may still add items to it.
    g_object_ref_sink(menu_);
    if (watcherOnSessionBus()) {
      char tmpl[] = "/tmp/qmesh-tray-icon-XXXXXX";
      if (mkdtemp(tmpl)) iconDir_ = tmpl;
      // Made from its properties, as app_indicator_new does: from 0.5.93
      // the library marks its constructors deprecated (its successor is
      // packaged in neither release), not the type.
      indicator_ = APP_INDICATOR(g_object_new(APP_INDICATOR_TYPE, "id", "quillmesh", "category", "ApplicationStatus",
                                              "icon-name", "", nullptr));
      if (!iconDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_menu(indicator_, GTK_MENU(menu_));
      base::Logf("[tray] showing the icon as a StatusNotifierItem");
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      status_ = gtk_status_icon_new();
      gtk_status_icon_set_title(status_, "Quillmesh");
      gtk_status_icon_set_name(status_, "quillmesh");
      auto popup = +[](GtkStatusIcon*, gpointer self) {
        auto* p = static_cast<GtkPresenter*>(self);
        gtk_menu_popup_at_pointer(GTK_MENU(p->menu_), nullptr);
      };
      g_signal_connect(status_, "activate", G_CALLBACK(popup), this);
      g_signal_connect(status_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* s, guint, guint, gpointer self) {
                         auto* p = static_cast<GtkPresenter*>(self);
                         (void)s;
                         gtk_menu_popup_at_pointer(GTK_MENU(p->menu_), nullptr);
                       }),
                       this);
      G_GNUC_END_IGNORE_DEPRECATIONS
      base::Logf("[tray] showing the icon in the XEmbed notification area");
    }
    applyTray();
    // Items added before Run are caught up here. Snapshot lists them by id, and a parent's id is
    // lower than its children's, so the parent has its widget before place looks for it.
    for (const auto& s : tray.Snapshot()) apply(s.id);
    {
      std::lock_guard lk(mu_);
      // Set before stopped_ is read below, so that no Stop is lost: one that came earlier is seen
      // in stopped_, and a later one finds running_ set and queues gtk_main_quit for the loop.
      running_ = true;
    }
    started();
    bool stop;
    {
      std::lock_guard lk(mu_);
      stop = stopped_;
    }
    if (!stop) gtk_main();
    {
      std::lock_guard lk(mu_);
      running_ = false;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) {
      gtk_status_icon_set_visible(status_, FALSE);
      g_object_unref(status_);
      // Cleared because changes still queued run while the events are drained below, and applyTray
      // tests these pointers.
      status_ = nullptr;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    const bool onBus = indicator_ != nullptr;
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (onBus) {
      // A menu click that ended the loop came as a D-Bus call: its answer,
      // queued on the bus's own thread, leaves before the process may end.
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);  // a bus already gone has nothing to send
        g_object_unref(bus);
      }
    }
    if (!iconDir_.empty()) {
      ::unlink((iconDir_ + "/quillmesh-tray.png").c_str());
      ::rmdir(iconDir_.c_str());
    }
  }

  void Changed(int id) override {
    if (!tray_) return;  // Run builds everything that exists by then
    // Only the id travels; the state is read when the loop gets to it, so several quick changes
    // all end at the newest one.
    onLoop([this, id] { id < 0 ? applyTray() : apply(id); });
  }

  void Stop() override {
    std::lock_guard lk(mu_);
    // Nothing resets this flag, so a Stop before Run makes Run skip its loop.
    stopped_ = true;
    if (running_) onLoop([] { gtk_main_quit(); });
  }

 private:
  struct W {
    GtkWidget* item = nullptr;
    GtkWidget* submenu = nullptr;
    GtkWidget* menu = nullptr;  // the menu the item is in
    gulong handler = 0;
    int anchor = -1;             // the checkbox shown above it, for a checkbox's sub-item
    std::vector<int> below;      // for a checkbox: its sub-items (and theirs), in order
    int depth = 0;
    bool visible = true;         // as the model says
  };

  void applyTray() {
    const std::string icon = tray_->Icon();
    const std::string tip = tray_->Tooltip();
    if (icon != lastIcon_) {
      // Remembered before decoding, so bytes that fail are not decoded again on every tooltip
      // change, which comes through here too.
      lastIcon_ = icon;
      if (GdkPixbuf* pb = pixbufOfIcon(icon)) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (status_) gtk_status_icon_set_from_pixbuf(status_, pb);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (indicator_ && !iconDir_.empty()) {
          const std::string path = iconDir_ + "/quillmesh-tray.png";
          // The indicator takes an icon by name, not as pixels: the PNG goes into the theme path
          // set in Run, and the name below is the file's without its extension.
          gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
          app_indicator_set_icon_full(indicator_, "quillmesh-tray", "Quillmesh");
        }
        g_object_unref(pb);
      }
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (status_) {
      gtk_status_icon_set_tooltip_text(status_, tip.c_str());
      gtk_status_icon_set_visible(status_, TRUE);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (indicator_) app_indicator_set_title(indicator_, tip.c_str());
  }

  // The menu for the children of `parent`, -1 being the top one. A sub-menu is made for the first
  // child, and from then on the item's activate handler stops reporting clicks.
  GtkWidget* menuOf(int parent) {
    if (parent < 0) return menu_;
    auto it = widgets_.find(parent);
    if (it == widgets_.end()) return nullptr;
    if (!it->second.submenu) {
      it->second.submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(it->second.item), it->second.submenu);
    }
    return it->second.submenu;
  }

  // Where a new item goes: a checkbox's sub-items right below it (and
  // below those added before), others at the end of their menu.
  bool place(const ItemState& st, W& w) {
    if (st.parent < 0) {
      w.menu = menu_;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w.item);
      return true;
    }
    auto p = widgets_.find(st.parent);
    if (p == widgets_.end()) return false;
    // A parent with an anchor is itself below a checkbox, so deeper levels join the same flat run
    // instead of opening a sub-menu.
    const bool underCheckbox = p->second.anchor >= 0 || GTK_IS_CHECK_MENU_ITEM(p->second.item);
    if (!underCheckbox) {
      GtkWidget* sub = menuOf(st.parent);
      if (!sub) return false;
      w.menu = sub;
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w.item);
      return true;
    }
    w.anchor = p->second.anchor >= 0 ? p->second.anchor : st.parent;
    W& a = widgets_[w.anchor];
    // The new item follows the last one of the run. With the checkbox at index 3 and no sub-items,
    // the first goes to 4; the next finds that one at 4 and goes to 5.
    GtkWidget* last = a.below.empty() ? a.item : widgets_[a.below.back()].item;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(a.menu));
    const int at = g_list_index(kids, last);
    g_list_free(kids);
    w.menu = a.menu;
    gtk_menu_shell_insert(GTK_MENU_SHELL(a.menu), w.item, at + 1);
    a.below.push_back(st.id);
    // Indented by its depth below the checkbox.
    w.depth = p->second.anchor >= 0 ? p->second.depth + 1 : 1;
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w.item))) gtk_widget_set_margin_start(label, 18 * w.depth);
    return true;
  }

  // Shown when the model says so and, below a checkbox, when that is shown.
  void applyVisible(int id) {
    W& w = widgets_[id];
    bool on = w.visible;
    // The item's own flag is left as it is, so hiding a checkbox and showing it again brings back
    // just the sub-items that are visible by themselves.
    if (w.anchor >= 0) on = on && widgets_[w.anchor].visible;
    gtk_widget_set_visible(w.item, on);
  }

  void apply(int id) {
    auto st = tray_->State(id);
    if (!st) return;
    auto it = widgets_.find(id);
    if (it == widgets_.end()) {
      W w;
      if (st->kind == Kind::Separator) {
        w.item = gtk_separator_menu_item_new();
      } else if (st->kind == Kind::Checkbox) {
        w.item = gtk_check_menu_item_new_with_label(st->title.c_str());
      } else {
        w.item = gtk_menu_item_new_with_label(st->title.c_str());
      }
      if (st->kind != Kind::Separator) {
        struct Ctx {
          GtkPresenter* self;
          int id;
        };
        // The closure owns ctx and frees it when the signal is disconnected, at the latest with
        // the widget.
        auto* ctx = new Ctx{this, id};
        w.handler = g_signal_connect_data(
            w.item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
              auto* c = static_cast<Ctx*>(p);
              // A parent of a sub-menu opens it; it is no click.
              auto& ww = c->self->widgets_[c->id];
              if (ww.submenu) return;
              c->self->tray_->Click(c->id);
              // The check mark is the program's to set.
              c->self->apply(c->id);
            }),
            ctx, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
      }
      // Without a widget for its parent the item is dropped; nothing enters widgets_, so a later
      // change to it tries again.
      if (!place(*st, w)) {
        gtk_widget_destroy(w.item);
        return;
      }
      it = widgets_.emplace(id, w).first;
    }
    W& w = it->second;
    if (st->kind != Kind::Separator) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w.item), st->title.c_str());
      gtk_widget_set_tooltip_text(w.item, st->tooltip.empty() ? nullptr : st->tooltip.c_str());
      gtk_widget_set_sensitive(w.item, st->enabled);
      if (st->kind == Kind::Checkbox) {
        // gtk_check_menu_item_set_active emits activate when the mark changes, which would count
        // as a click and call apply again, so the handler is blocked meanwhile. After a user's
        // click on an unchecked box GTK has set the mark, and this takes it back to the model's
        // false until the program calls Check.
        g_signal_handler_block(w.item, w.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.item), st->checked);
        g_signal_handler_unblock(w.item, w.handler);
      }
    }
    w.visible = st->visible;
    applyVisible(id);
    for (int below : w.below) applyVisible(below);
  }

  Tray* tray_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* status_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string iconDir_, lastIcon_;
  std::map<int, W> widgets_;  // GTK loop only
  std::mutex mu_;
  bool running_ = false, stopped_ = false;
};

// ---- Message boxes ----------------------------------------------------------

class GtkBox final : public dialogs::Box, public std::enable_shared_from_this<GtkBox> {
 public:
  // Separate from construction, because shared_from_this works only once a shared_ptr owns the
  // box. The queued lambda holds a reference, so the box is still there when the loop runs it.
  void open(const dialogs::BoxSpec& spec) {
    auto self = shared_from_this();
    onLoop([self, spec] { self->create(spec); });
  }
  // Blocks until answered. On the GTK loop's own thread it would never return, as that loop has to
  // build the box and take the response.
  int Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return answer_.has_value(); });
    return *answer_;
  }
  std::optional<int> WaitFor(std::chrono::milliseconds limit, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  void Close() override {
    auto self = shared_from_this();
    onLoop([self] { self->closeByWM(); });
  }

 private:
  void create(const dialogs::BoxSpec& spec) {
    namespace bx = dialogs::gtk;
    // The low four bits of the style choose the buttons and the next four the icon; anything but
    // MB_YESNO gets a lone OK.
    const bool yesno = (spec.style & 0xF) == dialogs::MB_YESNO;
    const uint32_t icon = spec.style & 0xF0;
    const bx::Icon shown = icon == dialogs::MB_ICONWARNING       ? bx::Icon::Warning
                           : icon == dialogs::MB_ICONINFORMATION ? bx::Icon::Information
                           : icon == dialogs::MB_ICONERROR       ? bx::Icon::Error
                                                                 : bx::Icon::Plain;
    dialog_ = bx::NewMessageDialog(nullptr, GtkDialogFlags(0), shown, yesno ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                   spec.text);
    gtk_window_set_title(GTK_WINDOW(dialog_), spec.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog_), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog_), GTK_WIN_POS_CENTER);
    bx::PlaceAmongOpenBoxes(GTK_WINDOW(dialog_));
    if (yesno && (spec.style & dialogs::MB_DEFBUTTON2)) gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_NO);
    if (yesno && (spec.style & dialogs::MB_DEFBUTTON2)) {
      if (GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_NO)) gtk_widget_grab_focus(no);
    }
    self_ = shared_from_this();  // kept until the box answers
    g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       auto* box = static_cast<GtkBox*>(p);
                       const int a = response == GTK_RESPONSE_YES  ? dialogs::kIDYes
                                     : response == GTK_RESPONSE_NO ? dialogs::kIDNo
                                     : response == GTK_RESPONSE_OK ? dialogs::kIDOK
                                                                   : dialogs::kIDClose;
                       // finish may drop the last reference to the box, so only the dialog is
                       // touched after it.
                       box->finish(a);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     this);
    // A Close that ran before the dialog existed takes effect here. Destroying a dialog emits no
    // response, so the answer is given by hand.
    if (closeAsked_) {
      gtk_widget_destroy(dialog_);
      finish(dialogs::kIDClose);
      return;
    }
    gtk_widget_show_all(dialog_);
    gtk_window_present(GTK_WINDOW(dialog_));
  }

  // Asks the window to close as the window manager does: WM_DELETE_WINDOW.
  void closeByWM() {
    if (!dialog_) {
      closeAsked_ = true;
      return;
    }
    // dialog_ is not cleared when the dialog is destroyed; an empty self_ is the sign that it must
    // no longer be touched.
    std::shared_ptr<GtkBox> keep = self_;
    if (!keep) return;  // answered already
    GdkWindow* gw = gtk_widget_get_window(dialog_);
    if (gw && GDK_IS_X11_WINDOW(gw)) {
      Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
      // GTK turns this message into a delete event, for which the dialog emits a response that is
      // neither Yes, No nor OK, so the handler in create finishes the box with kIDClose.
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = GDK_WINDOW_XID(gw);
      ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, GDK_WINDOW_XID(gw), False, NoEventMask, &ev);
      XFlush(dpy);
    } else {
      gtk_window_close(GTK_WINDOW(dialog_));
    }
  }

  void finish(int a) {
    {
      std::lock_guard lk(mu_);
      if (!answer_) answer_ = a;
      cv_.notify_all();
    }
    // Released after the lock is gone, since this may destroy the box together with its mutex.
    auto keep = std::move(self_);
    self_.reset();
  }

  GtkWidget* dialog_ = nullptr;  // GTK loop only
  std::shared_ptr<GtkBox> self_;
  bool closeAsked_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> answer_;
};

std::shared_ptr<dialogs::Box> GtkPresenter::OpenBox(const dialogs::BoxSpec& spec) {
  auto box = std::make_shared<GtkBox>();
  box->open(spec);
  return box;
}

}  // namespace

// The first call decides for the whole process: a failure is stored and returned to later callers
// without another try. call_once makes concurrent callers wait until the result is written.
Status OpenDisplay() {
  // GTK is set up once a process, whoever asks first.
  static std::once_flag once;
  static std::optional<Error> failed;
  std::call_once(once, [] {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* d = std::getenv("DISPLAY");
      failed = Errorf("cannot open display {}", d && *d ? d : "(DISPLAY unset)");
    }
  });
  if (failed) return Fail(*failed);
  return Ok();
}

Result<std::shared_ptr<Presenter>> NewPresenter() {
  QM_CHECK(OpenDisplay());
  return std::shared_ptr<Presenter>(std::make_shared<GtkPresenter>());
}

}  // namespace qmesh::platform::tray::gtk

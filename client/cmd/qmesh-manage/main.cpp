// qmesh-manage: the connection-manager window. Lists the stored site
// connections with their state and throughput, connects, disconnects and
// deletes them through the local API, opens the dashboard and shows the
// tails of the service and tray logs.
//   qmesh-manage [-Url address] [-LogPath path] [-IconPath path] [-TokenPath path]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/cmd/qmesh-manage/core.h"
#include "client/internal/daemon/manage.h"
#include "platform/dialogs/gtk/messagebox.h"

namespace {

using qmesh::base::Json;
using qmesh::manage::diag;
namespace bx = qmesh::platform::dialogs::gtk;

constexpr const char* kAppId = "Quillmesh.ManageConnections";
constexpr const char* kTitle = "Quillmesh";

// One value is the column's index in the list store, its index in kColumns and its position in the
// vector given to addRow. A new column needs the same place in all of them and one more type in
// gtk_list_store_new. kCols is the count and has to stay last.
enum Col { kSiteName, kServer, kAddress, kAllowed, kEndpoint, kConnected, kBandwidth, kAgentId, kCols };
struct ColumnSpec {
  const char* header;
  int weight;  // share of the width; 0: hidden
};
// The weights add up to 122, the divisor connectionsTab uses for the first widths. agentId is
// hidden but stays in the model, where selectedRow and reselect read it.
const ColumnSpec kColumns[kCols] = {{"Site Name", 18}, {"Server", 22},    {"VPN IP", 12},   {"Allowed IPs", 18},
                                    {"Endpoint", 18},  {"Connected", 12}, {"Bandwidth", 22}, {"agentId", 0}};

// The window's state; main makes the one instance and GTK's handlers get it
// as their data.
struct App {
  qmesh::manage::Params params;
  std::unique_ptr<qmesh::manage::Api> api;
  GtkWidget* window = nullptr;
  GtkWidget* notebook = nullptr;
  GtkWidget* tree = nullptr;
  GtkListStore* store = nullptr;
  GtkTreeViewColumn* columns[kCols] = {};
  GtkWidget* menu = nullptr;  // the rows' context menu, made at its first use
  // -1 equals no real width, so the first allocation is laid out.
  int laidOutWidth = -1;
  GtkWidget* daemonView = nullptr;
  GtkWidget* trayView = nullptr;
  GtkWidget* autoRefresh = nullptr;
  // The log text as read from disk, before any UTF-8 repair, for loadLogBox to compare with the
  // next read.
  std::string daemonText, trayText;
  bool daemonLoaded = false, trayLoaded = false;
  guint timer = 0;
  bool shown = false;
  // Where the window is, for the stack of an unhandled failure.
  std::vector<std::string> whereStack;
  // Set once gtk_init_check has succeeded; until then fatal must not create a dialog.
  bool gtkUp = false;
};

// Names a step for as long as the object lives. The destructor removes the last entry, not its own
// by search, so instances have to be locals that end in reverse order.
struct Where {
  Where(App& app, std::string w) : app_(app) { app_.whereStack.push_back(std::move(w)); }
  ~Where() { app_.whereStack.pop_back(); }

 private:
  App& app_;
};

// Prints to standard error first, so the text is out even if no dialog can be shown. The innermost
// step is listed first. std::exit does not unwind the stack, so the destructors of the callers'
// locals do not run.
[[noreturn]] void fatal(App& app, const std::string& message) {
  std::string stack;
  for (auto it = app.whereStack.rbegin(); it != app.whereStack.rend(); ++it) stack += "   at " + *it + "\r\n";
  if (stack.empty()) stack = "   at main\r\n";
  const std::string text = "Manage Connections error: " + message + "\r\n\r\nStack:\r\n" + stack;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (app.gtkUp) {
    GtkWidget* box = bx::NewMessageDialog(nullptr, GTK_DIALOG_MODAL, bx::Icon::Error, GTK_BUTTONS_OK, text);
    gtk_window_set_title(GTK_WINDOW(box), kTitle);
    gtk_dialog_run(GTK_DIALOG(box));
  }
  std::exit(1);
}

// Runs a handler; a failure it throws ends the window as an unhandled one.
template <typename F>
void guarded(App& app, const char* where, F&& f) {
  // Stands outside the try block, so its entry is still on whereStack when a catch clause calls
  // fatal. Handlers run beneath GTK's C code, which a C++ exception must not cross.
  Where w(app, where);
  try {
    f();
  } catch (const std::exception& e) {
    fatal(app, e.what());
  } catch (...) {
    fatal(app, "unknown failure");
  }
}


// gtk_dialog_run blocks the caller but runs a main loop of its own, so timers and idle handlers
// can still fire while the box is open.
void messageBox(App& app, const std::string& text, bx::Icon icon = bx::Icon::Information) {
  // Plain text: whatever the service answered is never read as markup.
  GtkWidget* box = bx::NewMessageDialog(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, icon, GTK_BUTTONS_OK, text);
  gtk_window_set_title(GTK_WINDOW(box), kTitle);
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

// gtk_tree_model_get hands out a copy of the string, which has to be freed here. A cell without a
// value gives null and reads as empty.
std::string cell(GtkTreeModel* model, GtkTreeIter* it, int col) {
  gchar* v = nullptr;
  gtk_tree_model_get(model, it, col, &v, -1);
  std::string s = v ? v : "";
  g_free(v);
  return s;
}

// Holds copies of the cells, so it stays usable after the list store has been cleared or refilled.
struct Selected {
  std::string agentId, siteName, connected;
};
std::optional<Selected> selectedRow(App& app) {
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  // This call does not work with multiple selection; connectionsTab sets the single mode it needs.
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(app.tree)), &model, &it))
    return std::nullopt;
  return Selected{cell(model, &it, kAgentId), cell(model, &it, kSiteName), cell(model, &it, kConnected)};
}

// Cells past the end of v become empty strings, so a message row can pass two values and gets an
// empty agentId.
void addRow(App& app, const std::vector<std::string>& v) {
  GtkTreeIter it;
  gtk_list_store_append(app.store, &it);
  for (int c = 0; c < kCols; ++c) gtk_list_store_set(app.store, &it, c, c < static_cast<int>(v.size()) ? v[c].c_str() : "", -1);
}

std::string str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void reselect(App& app, const std::string& agent) {
  GtkTreeIter it;
  GtkTreeModel* model = GTK_TREE_MODEL(app.store);
  for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
    if (cell(model, &it, kAgentId) != agent) continue;
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(app.tree)), &it);
    return;
  }
}

void fillGrid(App& app);

void loadGrid(App& app) {
  Where w(app, "loadGrid");
  // The row the user had stays selected when it is still there.
  const auto before = selectedRow(app);
  // Clears the store, and the selection with it, which is why the selected row was copied
  // beforehand.
  fillGrid(app);
  if (before) reselect(app, before->agentId);
}

void fillGrid(App& app) {
  // Cleared before the call, so after a failure the message row stands alone and not beneath old
  // sites.
  gtk_list_store_clear(app.store);
  auto sites = app.api->Call("GET", "/sites");
  if (!sites) {
    // A refused token is no unreachable service: the user must fix the token.
    if (qmesh::manage::httpStatusOf(sites.error()) == 401) {
      addRow(app, {"(not authorized)", "The service refused the local API token (missing or wrong): " +
                                      qmesh::manage::errorText(sites.error())});
      return;
    }
    addRow(app, {"(daemon unreachable)", qmesh::manage::errorText(sites.error())});
    return;
  }
  // Points into sites, which has to outlive it. Null means the answer had no array under "sites";
  // the grid then stays empty, as it does for an empty list.
  const Json* list = nullptr;
  if (sites->is_object())
    if (auto it = sites->find("sites"); it != sites->end() && it->is_array()) list = &*it;
  if (list == nullptr || list->empty()) return;
  std::map<std::string, Json> stats;
  // Statistics are optional: when this call fails the map stays empty, the sites are still listed,
  // and the connected ones show "(no data)".
  if (auto st = app.api->Call("GET", "/tunnels/stats"); st && st->is_object()) {
    // Keyed by agentId to be matched with the sites below; of two entries with one id, the later
    // replaces the earlier.
    if (auto t = st->find("tunnels"); t != st->end() && t->is_array())
      for (const auto& e : *t)
        if (e.is_object()) stats[str(e, "agentId")] = e;
  }
  for (const auto& s : *list) {
    if (!s.is_object()) continue;
    const bool connected = s.value("connected", false) == true;
    auto found = stats.find(str(s, "agentId"));
    // The values follow the order of Col.
    addRow(app, {str(s, "siteName"), str(s, "serverURL"), str(s, "address"), str(s, "allowedIPs"), str(s, "endpoint"),
            connected ? "Yes" : "No",
            qmesh::manage::throughputLabel(connected, found == stats.end() ? nullptr : &found->second),
            str(s, "agentId")});
  }
}

// The id is escaped because it forms one segment of the path. "a1" with "connect" gives
// "/sites/a1/connect"; a null verb gives "/sites/a1", the address deleteSelected uses.
std::string sitePath(const std::string& agent, const char* verb) {
  return "/sites/" + qmesh::base::EscapePathSegment(agent) + (verb ? std::string("/") + verb : "");
}

void siteAction(App& app, const char* verb) {
  auto row = selectedRow(app);
  if (!row) return messageBox(app, "Select a connection first.");
  auto res = app.api->Call("POST", sitePath(row->agentId, verb));
  if (!res) return messageBox(app, "Action failed: " + qmesh::manage::errorText(res.error()), bx::Icon::Error);
  // Reloads once, 600 ms after an accepted call, so the grid shows the state the service reports
  // by then; G_SOURCE_REMOVE keeps it from repeating. The callback runs from the main loop,
  // outside the handler that started it, and so needs its own guarded.
  g_timeout_add(600, [](gpointer data) -> gboolean {
    App& a = *static_cast<App*>(data);
    guarded(a, "reload after action", [&a] { loadGrid(a); });
    return G_SOURCE_REMOVE;
  }, &app);
}

void toggleSelected(App& app) {
  auto row = selectedRow(app);
  if (!row) return messageBox(app, "Select a connection first.");
  // Goes by the text of the cell, that is by the state at the last load, without asking the
  // service again.
  siteAction(app, row->connected == "Yes" ? "disconnect" : "connect");
}

void deleteSelected(App& app) {
  auto row = selectedRow(app);
  if (!row) return messageBox(app, "Select a connection first.");
  GtkWidget* box = bx::NewMessageDialog(
      GTK_WINDOW(app.window), GTK_DIALOG_MODAL, bx::Icon::Warning, GTK_BUTTONS_OK_CANCEL,
      "Delete '" + row->siteName + "'? Re-importing the .qmesh file is required to restore.");
  gtk_window_set_title(GTK_WINDOW(box), "Delete connection");
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Cancel, Escape and closing the box all give another response and leave the site alone.
  if (answer != GTK_RESPONSE_OK) return;
  // row was copied before the dialog ran, so the request names the site the question was about,
  // even if a delayed reload changed the grid meanwhile.
  auto res = app.api->Call("DELETE", sitePath(row->agentId, nullptr));
  if (!res) return messageBox(app, "Delete failed: " + qmesh::manage::errorText(res.error()), bx::Icon::Error);
  loadGrid(app);
}

// "/l/daemon.log" gives "/l/tray.log". An empty path stays empty, so loadLogText reports a missing
// file and does not look for tray.log in the working directory.
std::string trayLogPath(App& app) {
  if (app.params.logPath.empty()) return "";
  return qmesh::base::JoinPath(qmesh::base::DirName(app.params.logPath), "tray.log");
}

void loadLogBox(GtkWidget* view, const std::string& path, std::string& shownText, bool& loaded) {
  std::string text = qmesh::manage::loadLogText(path);
  // Unchanged text leaves the buffer and the scroll position alone, so auto-refresh moves a reader
  // to the end only when the log has changed. loaded lets the first call through even if the text
  // equals the initial empty string.
  if (loaded && text == shownText) return;
  // GtkTextBuffer accepts valid UTF-8 only, and log bytes may be anything. With a length given,
  // the check refuses NUL bytes too, and the repair replaces them.
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    // Keeps the text as read, not as repaired: the next read is compared with it, and otherwise a
    // log with invalid bytes would be redrawn at every refresh.
    shownText = text;
    text = fixed;
    g_free(fixed);
  } else {
    shownText = text;
  }
  loaded = true;
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(buf, text.c_str(), static_cast<int>(text.size()));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buf, &end);
  // A mark and not the iterator, because GTK works out line heights later, in idle time; scrolling
  // to a mark takes that into account.
  GtkTextMark* mark = gtk_text_buffer_create_mark(buf, nullptr, &end, FALSE);
  gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(view), mark, 0, FALSE, 0, 1);
  gtk_text_buffer_delete_mark(buf, mark);
}

void loadLogs(App& app) {
  Where w(app, "loadLogs");
  loadLogBox(app.daemonView, app.params.logPath, app.daemonText, app.daemonLoaded);
  loadLogBox(app.trayView, trayLogPath(app), app.trayText, app.trayLoaded);
}

void openDashboard(App& app) {
  // Only http and https addresses reach the desktop's opener.
  const std::string url = qmesh::daemon::browsableURL(app.params.url);
  GError* err = nullptr;
  // The arguments reach the program without a shell, so an & in the address has no special
  // meaning. The array borrows url's characters, so url has to live until the call returns, and
  // null ends the list.
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  // Fails when xdg-open cannot be started; what it does after that is not reported back.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                     nullptr, &err)) {
    const std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    messageBox(app, "Could not open the dashboard: " + msg, bx::Icon::Error);
  }
}

// Fill weights: each visible column gets its share of the grid's width.
void layoutColumns(GtkWidget* tree, GdkRectangle* alloc, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Setting widths can trigger another allocation, and the unchanged width ends the cycle here. It
  // also keeps columns the user has dragged as they are until the grid itself changes width.
  if (alloc->width == app.laidOutWidth) return;
  app.laidOutWidth = alloc->width;
  int total = 0;
  for (const auto& c : kColumns) total += c.weight;
  for (int c = 0; c < kCols; ++c) {
    if (kColumns[c].weight == 0) continue;
    // At 860 pixels a weight of 18 gives 860 * 18 / 122 = 126 and 22 gives 155. The divisions
    // round down, so a few pixels stay over; 20 is the floor for a narrow grid.
    gtk_tree_view_column_set_fixed_width(app.columns[c], std::max(20, alloc->width * kColumns[c].weight / total));
  }
  (void)tree;
}

// What a button or menu item runs, with its window; freed with the widget's
// handler.
struct Action {
  App* app;
  // Only the pointer is kept, so it has to be a string literal or live as long as the handler.
  const char* where;
  void (*on)(App&);
};

// Takes a plain function pointer, so functions and lambdas without captures fit. The Action
// belongs to the signal connection: its notify function deletes it once the handler is gone, as
// when the widget is destroyed, and nothing else may free it.
void connectAction(GtkWidget* widget, const char* signal, App& app, const char* where, void (*on)(App&)) {
  g_signal_connect_data(
      widget, signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* a = static_cast<Action*>(data);
        guarded(*a->app, a->where, [a] { a->on(*a->app); });
      }),
      new Action{&app, where, on}, [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
      static_cast<GConnectFlags>(0));
}

GtkWidget* button(App& app, const char* label, int w, int h, void (*on)(App&)) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_size_request(b, w, h);
  connectAction(b, "clicked", app, "button", on);
  return b;
}

void menuItem(App& app, GtkWidget* menu, const char* label, void (*on)(App&)) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  connectAction(item, "activate", app, "context menu", on);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

// Built at the first right click and reused, which also keeps it attached to the tree just once,
// as GTK requires.
GtkWidget* contextMenu(App& app) {
  if (app.menu) return app.menu;
  GtkWidget* menu = app.menu = gtk_menu_new();
  // The verb is fixed here, unlike in toggleSelected: the request goes out whatever the Connected
  // cell says.
  menuItem(app, menu, "Connect", [](App& a) { siteAction(a, "connect"); });
  menuItem(app, menu, "Disconnect", [](App& a) { siteAction(a, "disconnect"); });
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  menuItem(app, menu, "Delete...", deleteSelected);
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), app.tree, nullptr);
  return menu;
}

gboolean onTreeButton(GtkWidget* tree, GdkEventButton* ev, gpointer data) {
  App& app = *static_cast<App*>(data);
  // A double click also sends a GDK_2BUTTON_PRESS, which the type test leaves out. Returning FALSE
  // passes the event on to the tree's own handling.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 3) return FALSE;
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(tree), static_cast<int>(ev->x), static_cast<int>(ev->y), &path,
                                     nullptr, nullptr, nullptr))
    return FALSE;
  // Comes before the menu opens, because its items act on the selected row and know nothing of the
  // pointer's position.
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree)), path);
  gtk_tree_path_free(path);
  guarded(app, "context menu", [&] { gtk_menu_popup_at_pointer(GTK_MENU(contextMenu(app)), reinterpret_cast<GdkEvent*>(ev)); });
  return TRUE;
}

gboolean onTreeKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
  App& app = *static_cast<App*>(data);
  // Returning TRUE for a key handled here keeps the tree view from acting on it as well.
  if (ev->keyval == GDK_KEY_Delete || ev->keyval == GDK_KEY_KP_Delete) {
    guarded(app, "Delete key", [&] { deleteSelected(app); });
    return TRUE;
  }
  if (ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter || ev->keyval == GDK_KEY_ISO_Enter) {
    guarded(app, "Enter key", [&] { toggleSelected(app); });
    return TRUE;
  }
  return FALSE;
}

GtkWidget* connectionsTab(App& app) {
  // The function reads kCols types from its arguments, so there must be exactly as many as Col has
  // columns. The reference it returns is kept besides the tree's own, so app.store stays valid.
  app.store = gtk_list_store_new(kCols, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                 G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  app.tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(app.store));
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(app.tree), FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(app.tree)), GTK_SELECTION_SINGLE);
  for (int c = 0; c < kCols; ++c) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    g_object_set(r, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(kColumns[c].header, r, "text", c, nullptr);
    // Fixed sizing makes the columns obey the widths set here and in layoutColumns; longer text is
    // cut with an ellipsis.
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    // Starting widths until the first allocation. Weight 0 is raised to 1, which gives the hidden
    // column 7 pixels and not 0.
    gtk_tree_view_column_set_fixed_width(col, 860 * std::max(kColumns[c].weight, 1) / 122);
    gtk_tree_view_column_set_resizable(col, TRUE);
    gtk_tree_view_column_set_visible(col, kColumns[c].weight > 0);
    gtk_tree_view_append_column(GTK_TREE_VIEW(app.tree), col);
    app.columns[c] = col;
  }
  g_signal_connect(app.tree, "size-allocate", G_CALLBACK(layoutColumns), &app);
  g_signal_connect(app.tree, "button-press-event", G_CALLBACK(onTreeButton), &app);
  g_signal_connect(app.tree, "key-press-event", G_CALLBACK(onTreeKey), &app);

  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  gtk_widget_set_size_request(scroll, 860, 400);
  gtk_container_add(GTK_CONTAINER(scroll), app.tree);
  gtk_widget_set_margin_start(scroll, 10);
  gtk_widget_set_margin_end(scroll, 10);
  gtk_widget_set_margin_top(scroll, 10);

  // The 50-pixel bar at the bottom.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(bar, -1, 50);
  GtkWidget* fixed = gtk_fixed_new();
  // The buttons are placed by hand with gaps of 10 pixels: 10 + 160 ends at 170 and the next
  // starts at 180, then 410 and 510. Widening one means moving those after it.
  gtk_fixed_put(GTK_FIXED(fixed), button(app, "Connect / Disconnect", 160, 28, toggleSelected), 10, 12);
  gtk_fixed_put(GTK_FIXED(fixed), button(app, "Delete Selected Connection", 220, 28, deleteSelected), 180, 12);
  gtk_fixed_put(GTK_FIXED(fixed), button(app, "Refresh", 90, 28, loadGrid), 410, 12);
  GtkWidget* dash = button(app, "Open Dashboard", 140, 28, openDashboard);
  // Read once, while the window is built, so params has to be filled before that.
  if (app.params.url.empty()) {
    gtk_widget_set_sensitive(dash, FALSE);
    gtk_widget_set_tooltip_text(dash, "Dashboard URL not configured");
  }
  gtk_fixed_put(GTK_FIXED(fixed), dash, 510, 12);
  gtk_box_pack_start(GTK_BOX(bar), fixed, TRUE, TRUE, 0);
  // Requests a close as the window manager's button would; it ends in the destroy handler set in
  // buildWindow.
  GtkWidget* close = button(app, "Close", 100, 28, [](App& a) { gtk_window_close(GTK_WINDOW(a.window)); });
  gtk_widget_set_valign(close, GTK_ALIGN_START);
  gtk_widget_set_margin_top(close, 12);
  gtk_widget_set_margin_end(close, 14);
  gtk_box_pack_end(GTK_BOX(bar), close, FALSE, FALSE, 0);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(page), scroll, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(page), bar, FALSE, FALSE, 0);
  return page;
}

// Returns the scrolled window for the notebook and stores the text view inside it through view,
// because loadLogBox needs the inner widget.
GtkWidget* logView(GtkWidget** view) {
  *view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(*view), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(*view), GTK_WRAP_NONE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(*view), TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "textview { font-family: Consolas, monospace; font-size: 9pt; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(*view), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the one from gtk_css_provider_new can go.
  g_object_unref(css);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_ALWAYS, GTK_POLICY_ALWAYS);
  gtk_container_add(GTK_CONTAINER(scroll), *view);
  return scroll;
}

GtkWidget* logsTab(App& app) {
  GtkWidget* sub = gtk_notebook_new();
  gtk_notebook_append_page(GTK_NOTEBOOK(sub), logView(&app.daemonView), gtk_label_new("Daemon"));
  gtk_notebook_append_page(GTK_NOTEBOOK(sub), logView(&app.trayView), gtk_label_new("Tray"));

  GtkWidget* bar = gtk_fixed_new();
  gtk_widget_set_size_request(bar, -1, 40);
  gtk_fixed_put(GTK_FIXED(bar), button(app, "Refresh logs", 120, 26, loadLogs), 10, 8);
  app.autoRefresh = gtk_check_button_new_with_label("Auto-refresh (3s)");
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.autoRefresh), TRUE);
  gtk_widget_set_size_request(app.autoRefresh, 160, 22);
  gtk_fixed_put(GTK_FIXED(bar), app.autoRefresh, 140, 12);
  // The joined string is a temporary that lives to the end of this statement, long enough for
  // gtk_label_new to copy it.
  GtkWidget* path = gtk_label_new(app.params.logPath.empty() ? "Log path unknown"
                                                             : ("Daemon: " + app.params.logPath).c_str());
  gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(path), 0);
  gtk_widget_set_size_request(path, 560, 22);
  gtk_fixed_put(GTK_FIXED(bar), path, 310, 12);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(page), sub, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(page), bar, FALSE, FALSE, 0);
  return page;
}

// Goes on ticking while the box is cleared or the other tab is in front; such ticks do nothing.
// Page 1 is Logs because buildWindow appends it second, so reordering the tabs means changing this
// number.
gboolean onTimer(gpointer data) {
  App& app = *static_cast<App*>(data);
  guarded(app, "log timer", [&] {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app.autoRefresh)) &&
        gtk_notebook_get_current_page(GTK_NOTEBOOK(app.notebook)) == 1)
      loadLogs(app);
  });
  return G_SOURCE_CONTINUE;
}

void buildWindow(App& app) {
  Where w(app, "buildWindow");
  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "Quillmesh - Manage Connections");
  gtk_window_set_default_size(GTK_WINDOW(app.window), 900, 560);
  GdkGeometry min{};
  min.min_width = 720;
  min.min_height = 420;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
  // The icon is optional: a missing or unreadable file is logged and the window opens without it.
  if (!app.params.iconPath.empty() && qmesh::base::FileExists(app.params.iconPath)) {
    GError* err = nullptr;
    if (gtk_window_set_icon_from_file(GTK_WINDOW(app.window), app.params.iconPath.c_str(), &err)) {
      diag("icon: loaded " + app.params.iconPath);
    } else {
      diag("icon: could not load " + app.params.iconPath + ": " + (err ? err->message : "unknown error"));
      g_clear_error(&err);
    }
  } else {
    diag("icon: none (" + (app.params.iconPath.empty() ? std::string("no -IconPath") : "missing " + app.params.iconPath) +
         ")");
  }
  // Building the tabs fills in the widget pointers that the timer and the first load use, so it
  // comes before the timer starts and the window is shown.
  app.notebook = gtk_notebook_new();
  gtk_notebook_append_page(GTK_NOTEBOOK(app.notebook), connectionsTab(app), gtk_label_new("Connections"));
  gtk_notebook_append_page(GTK_NOTEBOOK(app.notebook), logsTab(app), gtk_label_new("Logs"));
  gtk_container_add(GTK_CONTAINER(app.window), app.notebook);
  g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     App& a = *static_cast<App*>(data);
                     // Without this, a later tick could reach widgets that have been destroyed.
                     if (a.timer) g_source_remove(a.timer);
                     a.timer = 0;
                     gtk_main_quit();
                   }),
                   &app);
  g_signal_connect(app.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     App& a = *static_cast<App*>(data);
                     // The event comes again when the window is mapped anew, for example after
                     // being restored; the flag limits the first load to one run.
                     if (a.shown) return FALSE;
                     a.shown = true;
                     // Put off to idle time so that this handler returns first: loadGrid waits for
                     // the service, and the main loop stands still meanwhile.
                     g_idle_add([](gpointer idle_data) -> gboolean {
                       App& win = *static_cast<App*>(idle_data);
                       guarded(win, "first show", [&win] {
                         loadGrid(win);
                         loadLogs(win);
                         gtk_window_present(GTK_WINDOW(win.window));
                         // Up front once, then an ordinary window again.
                         gtk_window_set_keep_above(GTK_WINDOW(win.window), FALSE);
                       });
                       return G_SOURCE_REMOVE;
                     }, &a);
                     return FALSE;
                   }),
                   &app);
  // The interval is also stated in the "Auto-refresh (3s)" label; change both together.
  app.timer = g_timeout_add(3000, onTimer, &app);
  gtk_window_set_keep_above(GTK_WINDOW(app.window), TRUE);
  gtk_widget_show_all(app.window);
}

}  // namespace

int main(int argc, char** argv) {
  // The window's one state, living until main returns.
  App app;
  // Declared after app and so destroyed before it, while whereStack still exists.
  Where w(app, "main");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Asked before parsing, because parseParams refuses the help switches as unknown. Help and usage
  // errors both end before GTK starts and need no display.
  if (qmesh::manage::wantsHelp(args)) {
    std::fputs(qmesh::manage::kUsage, stdout);
    return 0;
  }
  auto params = qmesh::manage::parseParams(args);
  if (!params) {
    std::fprintf(stderr, "qmesh-manage: %s\n%s", params.error().message().c_str(), qmesh::manage::kUsage);
    // Tells a wrong command line from the 1 with which fatal exits.
    return 2;
  }
  app.params = *params;
  try {
    app.api = std::make_unique<qmesh::manage::Api>(app.params.tokenPath);
  } catch (const std::exception& e) {
    fatal(app, e.what());
  }
  // The taskbar groups the window under its own id and label.
  g_set_prgname(kAppId);
  g_set_application_name("Quillmesh - Manage Connections");
  diag(std::string("app id: ") + kAppId);
  // Unlike gtk_init, this returns FALSE when there is no display, which leaves the report to
  // fatal; gtkUp is still false, so it goes to standard error alone.
  if (!gtk_init_check(&argc, &argv)) fatal(app, "cannot open display");
  app.gtkUp = true;
  guarded(app, "buildWindow", [&app] { buildWindow(app); });
  // Runs until the window's destroy handler calls gtk_main_quit.
  gtk_main();
  return 0;
}

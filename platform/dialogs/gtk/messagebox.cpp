#include "platform/dialogs/gtk/messagebox.h"

#include <algorithm>
#include <vector>

namespace qmesh::platform::dialogs::gtk {

namespace {

// Far enough that the older box's title and first line stay in sight.
constexpr int kStackOffset = 48;
// What must stay on the screen of a box placed in a stack.
constexpr int kRoomNeeded = 240;

struct IconNames {
  const char* theme;       // the icon theme's name
  const char* accessible;  // what a screen reader says
};
IconNames namesOf(Icon icon) {
  switch (icon) {
    case Icon::Information:
      return {"dialog-information", "Information"};
    case Icon::Warning:
      return {"dialog-warning", "Warning"};
    case Icon::Error:
      return {"dialog-error", "Error"};
    case Icon::Plain:
      break;
  }
  return {"", ""};
}

std::vector<GtkWindow*>& openBoxes() {
  static std::vector<GtkWindow*> boxes;  // GTK loop only, oldest first
  return boxes;
}

}  // namespace

const char* IconName(Icon icon) { return namesOf(icon).theme; }

GtkWidget* NewMessageDialog(GtkWindow* parent, GtkDialogFlags flags, Icon icon, GtkButtonsType buttons,
                            const std::string& text) {
  const GtkMessageType type = icon == Icon::Warning       ? GTK_MESSAGE_WARNING
                              : icon == Icon::Information ? GTK_MESSAGE_INFO
                              : icon == Icon::Error       ? GTK_MESSAGE_ERROR
                                                          : GTK_MESSAGE_OTHER;
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, type, buttons, "%s", text.c_str());
  if (icon == Icon::Plain) return dialog;
  // The message area sits in a row of the dialog's content; the icon goes
  // first in that row, at the size message boxes use.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = area ? gtk_widget_get_parent(area) : nullptr;
  if (!row || !GTK_IS_BOX(row)) return dialog;
  GtkWidget* image = gtk_image_new_from_icon_name(IconName(icon), GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), image, 0);
  if (AtkObject* acc = gtk_widget_get_accessible(image)) atk_object_set_name(acc, namesOf(icon).accessible);
  gtk_widget_show(image);
  return dialog;
}

void PlaceAmongOpenBoxes(GtkWindow* box) {
  auto& boxes = openBoxes();
  if (!boxes.empty()) {
    // The newest open box's frame, as the window manager placed it.
    GtkWindow* newest = boxes.back();
    int x = 0, y = 0;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(newest))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(newest, &x, &y);
    }
    x += kStackOffset;
    y += kStackOffset;
    // A stack that would run off the screen starts again at its corner.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!mon && display) mon = gdk_display_get_monitor(display, 0);
    if (mon) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(mon, &area);
      if (x + kRoomNeeded > area.x + area.width || y + kRoomNeeded / 2 > area.y + area.height) {
        x = area.x + kStackOffset;
        y = area.y + kStackOffset;
      }
    }
    gtk_window_set_position(box, GTK_WIN_POS_NONE);
    gtk_window_move(box, x, y);
  }
  boxes.push_back(box);
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto& b = openBoxes();
                     b.erase(std::remove(b.begin(), b.end(), GTK_WINDOW(w)), b.end());
                   }),
                   nullptr);
}

}  // namespace qmesh::platform::dialogs::gtk

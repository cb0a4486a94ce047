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

namespace {

GdkRectangle workArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!mon && display) mon = gdk_display_get_monitor(display, 0);
  if (mon) gdk_monitor_get_workarea(mon, &area);
  return area;
}

// Where a box was put: where it was asked to go, or the centre of the
// screen that a box of its size takes (asked for, so the window manager
// puts it there). Not the window manager's answer, which may not have come
// yet when boxes open together.
void boxPosition(GtkWindow* w, int& x, int& y) {
  if (g_object_get_data(G_OBJECT(w), "qmesh-box-placed")) {
    x = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qmesh-box-x"));
    y = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "qmesh-box-y"));
    return;
  }
  GtkRequisition size{};
  gtk_widget_get_preferred_size(GTK_WIDGET(w), nullptr, &size);
  const GdkRectangle area = workArea();
  x = area.x + (area.width - size.width) / 2;
  y = area.y + (area.height - size.height) / 2;
}

}  // namespace

void PlaceAmongOpenBoxes(GtkWindow* box) {
  auto& boxes = openBoxes();
  if (!boxes.empty()) {
    int x = 0, y = 0;
    boxPosition(boxes.back(), x, y);
    x += kStackOffset;
    y += kStackOffset;
    // A stack that would run off the screen starts again at its corner.
    const GdkRectangle area = workArea();
    if (area.width > 0 && (x + kRoomNeeded > area.x + area.width || y + kRoomNeeded / 2 > area.y + area.height)) {
      x = area.x + kStackOffset;
      y = area.y + kStackOffset;
    }
    gtk_window_set_position(box, GTK_WIN_POS_NONE);
    gtk_window_move(box, x, y);
    g_object_set_data(G_OBJECT(box), "qmesh-box-placed", GINT_TO_POINTER(1));
    g_object_set_data(G_OBJECT(box), "qmesh-box-x", GINT_TO_POINTER(x));
    g_object_set_data(G_OBJECT(box), "qmesh-box-y", GINT_TO_POINTER(y));
  }
  boxes.push_back(box);
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto& b = openBoxes();
                     b.erase(std::remove(b.begin(), b.end(), GTK_WINDOW(w)), b.end());
                   }),
                   nullptr);
}

}  // namespace qmesh::platform::dialogs::gtk

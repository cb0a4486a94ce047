// GTK 3 message boxes as the programs show them: GtkMessageDialog no longer
// draws the icon of its message type, so the box carries the icon itself,
// taken from the icon theme. A box opened while others are open is placed
// below and right of the newest, so that each one shows.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace qmesh::platform::dialogs::gtk {

enum class Icon { Plain, Information, Warning, Error };

// The text is shown as it is, never read as markup.
GtkWidget* NewMessageDialog(GtkWindow* parent, GtkDialogFlags flags, Icon icon, GtkButtonsType buttons,
                            const std::string& text);

// The icon theme's name of an icon ("" for Plain).
const char* IconName(Icon icon);

// Before the box is shown: places it over the open ones, offset from the
// newest, and keeps count of it until it is destroyed. GTK loop only.
void PlaceAmongOpenBoxes(GtkWindow* box);

}  // namespace qmesh::platform::dialogs::gtk

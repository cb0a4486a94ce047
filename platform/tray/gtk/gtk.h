// The GTK 3 presenter of the tray stand-in and the message boxes over
// GtkMessageDialog. The menu is a GtkMenu built from the model; changes are
// marshalled to the GTK loop. It hangs on a StatusNotifierItem when a
// StatusNotifierWatcher is on the session bus, else on an XEmbed
// GtkStatusIcon. Only programs link this library.
#pragma once

#include "base/error.h"

namespace qmesh::platform::tray::gtk {

// Opens the display (once) and installs the presenter and the message
// boxes; the error says why not (then nothing is installed). The thread
// that calls it first must be the one that runs the tray.
Status Install();

}  // namespace qmesh::platform::tray::gtk

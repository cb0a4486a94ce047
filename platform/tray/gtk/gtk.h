// The GTK 3 presenter of the tray stand-in and the message boxes over
// GtkMessageDialog. The menu is a GtkMenu built from the model; changes are
// marshalled to the GTK loop. It hangs on a StatusNotifierItem when a
// StatusNotifierWatcher is on the session bus, else on an XEmbed
// GtkStatusIcon. Only programs link this library.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/tray/tray.h"

namespace qmesh::platform::tray::gtk {

// Opens the display (once); the error says why not. The thread that calls
// it first must be the one that runs the tray.
Status OpenDisplay();

// A presenter on the display (opened first when it is not yet), whose
// OpenBox shows GTK message boxes; the display's error when it cannot open.
Result<std::shared_ptr<Presenter>> NewPresenter();

}  // namespace qmesh::platform::tray::gtk

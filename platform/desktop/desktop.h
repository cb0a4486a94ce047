// Desktops of the caller's session, kept by the session broker: an X
// display, or a GNOME compositor on Wayland reached over its user's session
// bus. A thread draws on the desktop it was set to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/wts/broker.h"

namespace qmesh::platform::desktop {

struct Desktop {
  uint32_t session = 0;
  std::string name;
  std::string display;
  std::string xauthority;
  // A compositor desktop: display is empty and session_bus names the bus
  // the compositor answers on, which only the session's user (uid, gid)
  // may connect to; runtime_dir is that user's XDG_RUNTIME_DIR.
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string session_bus;
  std::string runtime_dir;
  bool Compositor() const { return !session_bus.empty(); }
  // What the seat's display device shows (a Wayland lock screen or
  // greeter): read from the kernel, input through devices of our own.
  bool seat_display = false;
};
using HDESK = std::shared_ptr<Desktop>;

inline constexpr uint32_t kUOIName = 2;

// The desktop that receives input in the caller's session.
Result<HDESK> OpenInputDesktop(uint32_t flags = 0, bool inherit = false, uint32_t access = 0);
// A desktop of the caller's session by name ("Default", "Winlogon", "Screen-saver").
Result<HDESK> OpenDesktopW(const std::string& name, uint32_t flags = 0, bool inherit = false, uint32_t access = 0);
// A desktop of another session by name, as a SYSTEM caller reaches it.
Result<HDESK> OpenSessionDesktopW(uint32_t session, const std::string& name, uint32_t flags = 0, bool inherit = false,
                                  uint32_t access = 0);
// Whether there are desktops to open at all: the session broker that keeps
// them has its socket in place.
bool DesktopsAvailable();
// Binds the calling thread to the desktop: its display is the one the
// thread's X connections use (ThreadDisplay).
Status SetThreadDesktop(const HDESK& desk);
// The thread's desktop, if it was set.
std::optional<Desktop> ThreadDesktop();

// The compositor desktop the calling thread works on: its desktop when that
// is one; else, when DISPLAY is unset or empty and DBUS_SESSION_BUS_ADDRESS
// is set, the process's environment names it (the bus, XDG_RUNTIME_DIR, the
// ids of that folder's owner, else the process's own); else, with neither
// set, the session broker's compositor desktop of the caller's session, once
// it has one.
std::optional<Desktop> ThreadCompositor();
// Whether the caller's session is a compositor's (its secure desktop is the
// seat's display, as on Wayland) with the input on its own desktop, whose
// compositor may not be up yet.
bool InputOnCompositorSession();

// The display the calling thread works on: its desktop's, else the one
// SetThreadDisplay named, else DISPLAY.
std::string ThreadDisplay();
// The X authority file of the thread's desktop ("" when none is known: the
// process's own XAUTHORITY applies).
std::string ThreadXauthority();
// The authorisation of the thread's desktop from its authority file: the
// protocol name and its data; none when the process's own applies.
struct XAuth {
  std::string name;
  std::string data;
};
std::optional<XAuth> ThreadXauth();
// Moves the calling thread to a display by name alone.
void SetThreadDisplay(const std::string& name);
Status CloseDesktop(HDESK& desk);
// GetUserObjectInformationW(UOI_NAME): the desktop's name.
Result<std::string> GetUserObjectInformationW(const HDESK& desk, uint32_t index);

// Calls `fn` with the session and the new input desktop's name at every
// desktop switch while alive.
class DesktopSwitchEvents {
 public:
  explicit DesktopSwitchEvents(std::function<void(uint32_t session, const std::string& name)> fn);

 private:
  wts::EventSubscription sub_;
};

}  // namespace qmesh::platform::desktop

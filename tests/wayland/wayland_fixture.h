// A headless GNOME on Wayland per test, run as an unprivileged user as the
// signed-in user's session would be (gnome_session.py): its session bus,
// runtime folder, the compositor's own session list, and the picture and
// input log of the test's window (picture_window.py).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/netns.h"

namespace qmesh::waylandtest {

// The user the sessions run as: nobody.
inline constexpr uint32_t kUid = 65534, kGid = 65534;

// Why no headless GNOME can run here (a missing program), if so.
std::optional<std::string> GnomeUnavailable(bool shell = false);

class GnomeSession {
 public:
  struct Options {
    int width = 1280, height = 800;
    bool shell = false;   // gnome-shell instead of bare mutter
    std::string systemBus;  // DBUS_SYSTEM_BUS_ADDRESS (a login1 for the shell)
    bool window = true;   // the test's picture window
  };
  static Result<std::unique_ptr<GnomeSession>> Start(const Options& o);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  const std::string& bus() const { return bus_; }
  const std::string& runtime() const { return run_; }
  // What a program serving this session gets in its environment (no X
  // display, the user's bus and runtime folder).
  std::map<std::string, std::string> Env() const;
  // Starts a program as the session's user in its environment; stopped by
  // pid when the result goes.
  Result<std::unique_ptr<testsupport::NsProcess>> StartAsUser(const std::vector<std::string>& argv) const;
  // Runs a program as the session's user in its environment; its output.
  Result<std::string> RunAsUser(const std::vector<std::string>& argv) const;
  // The remote-desktop and the screen-cast sessions the compositor lists now.
  Result<std::vector<std::string>> RemoteDesktopSessions() const;
  Result<std::vector<std::string>> ScreenCastSessions() const;
  // The window's input log so far.
  std::string InputLog() const;
  // Whether the window has had the keyboard: before that a key goes nowhere,
  // as in a session whose seat has no keyboard yet.
  bool WindowHadKeyboard() const;
  // With the shell: the compositor closes every remote-desktop session and
  // refuses new ones (true), as from a lock, or allows them again (false).
  Status InhibitRemoteAccess(bool inhibit) const;
  // The window draws its next picture (seed + 1).
  Status NextPicture();
  // Turns the virtual monitor through the compositor's display settings as
  // the Settings panel does: `quarter` makes it height x width, false back.
  Status TurnMonitor(bool quarter) const;
  std::string Logs() const;

 private:
  GnomeSession() = default;
  // The child nodes of the compositor's session folder of `api`.
  Result<std::vector<std::string>> Sessions(const std::string& api) const;
  std::string run_, bus_;
  std::unique_ptr<testsupport::NsProcess> proc_;
};

// The window's picture at seed `seed`, as BGRX rows of w pixels.
std::vector<uint8_t> Picture(int w, int h, int seed);

// Waits, retrying every 100 ms up to `limit`, until `ok` holds.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit);

}  // namespace qmesh::waylandtest

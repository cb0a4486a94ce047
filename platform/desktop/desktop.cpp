/*
 * Looks up desktops through the session broker and remembers, for each thread, which one it works
 * on. The open calls end in Open, which turns the broker's answer into a shared record.
 * SetThreadDesktop copies that record into thread-local storage, where the Thread calls read it,
 * so closing the handle later does not change the thread. A thread that was set to nothing falls
 * back to the environment and, for a compositor, to the broker.
 */
#include "platform/desktop/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/file.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::desktop {

namespace {

// The calling thread's desktop and its display, as SetThreadDesktop keeps them.
thread_local struct {
  // A set desktop comes with a set display; a display alone means the thread was moved by name.
  std::optional<Desktop> desktop;
  std::optional<std::string> display;
} thisThread;

Result<uint32_t> OwnSession() { return wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())); }

Result<HDESK> Open(uint32_t session, const std::string& name) {
  QM_TRY(const wts::DesktopDisplay d, wts::SessionDesktopDisplay(session, name));
  auto desk = std::make_shared<Desktop>(
      Desktop{session, name, d.display, d.xauthority, d.uid, d.gid, d.session_bus, d.runtime_dir});
  // The braces above fill members in declaration order, so reordering Desktop would change what
  // lands where; this last member is set by name.
  desk->seat_display = d.seat_display;
  return desk;
}

}  // namespace

Result<HDESK> OpenInputDesktop(uint32_t, bool, uint32_t) {
  QM_TRY(const uint32_t session, OwnSession());
  QM_TRY(const base::Json answer, wts::BrokerCall({{"op", "input-desktop"}, {"session", session}}));
  const auto it = answer.find("desktop");
  // The type is checked first because get throws on a value that is not a string.
  if (it == answer.end() || !it->is_string()) return Fail("session broker: malformed answer");
  return Open(session, it->get<std::string>());
}

Result<HDESK> OpenDesktopW(const std::string& name, uint32_t, bool, uint32_t) {
  QM_TRY(const uint32_t session, OwnSession());
  return Open(session, name);
}

Result<HDESK> OpenSessionDesktopW(uint32_t session, const std::string& name, uint32_t, bool, uint32_t) {
  return Open(session, name);
}

bool DesktopsAvailable() {
  struct stat st{};
  // This shows that a socket exists at the path, not that a broker is listening on it.
  return ::stat(wts::BrokerSocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Status SetThreadDesktop(const HDESK& desk) {
  if (!desk) return Fail("The handle is invalid.");
  thisThread.desktop = *desk;
  thisThread.display = desk->display;
  return Ok();
}

std::optional<Desktop> ThreadDesktop() { return thisThread.desktop; }

namespace {

// A program started before its session's compositor was up has no bus in
// its environment; the broker names the compositor once it answers, and
// that stays its session's for the program's life.
std::optional<Desktop> BrokersCompositor() {
  // The lock is held across the broker call, so threads arriving together wait for one lookup.
  // Only a success is kept: after a failure the next caller asks again.
  static std::mutex mu;
  static std::optional<Desktop> found;
  std::lock_guard lk(mu);
  if (found || !DesktopsAvailable()) return found;
  auto session = OwnSession();
  if (!session) return std::nullopt;
  auto d = Open(*session, "Default");
  if (d && (*d)->Compositor()) found = **d;
  return found;
}

}  // namespace

bool InputOnCompositorSession() {
  if (!DesktopsAvailable()) return false;
  auto session = OwnSession();
  if (!session) return false;
  // The secure desktop being the seat's display is what marks a compositor's session. A failed
  // broker call at any step reads as false.
  auto secure = wts::SessionDesktopDisplay(*session, "Winlogon");
  if (!secure || !secure->seat_display) return false;
  auto input = wts::BrokerCall({{"op", "input-desktop"}, {"session", *session}});
  if (!input) return false;
  const auto it = input->find("desktop");
  return it != input->end() && it->is_string() && it->get<std::string>() == "Default";
}

std::optional<Desktop> ThreadCompositor() {
  if (thisThread.desktop) {
    // A thread's own desktop settles the matter, and the environment is not consulted even when
    // the answer is none.
    if (thisThread.desktop->Compositor()) return thisThread.desktop;
    return std::nullopt;
  }
  // An empty display name does not count as X and falls through to the environment.
  if (thisThread.display && !thisThread.display->empty()) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (display != nullptr && *display != 0) return std::nullopt;
  if (bus == nullptr || *bus == 0) return BrokersCompositor();
  Desktop d;
  d.name = "Default";
  d.session_bus = bus;
  d.uid = ::getuid();
  d.gid = ::getgid();
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != 0) {
    d.runtime_dir = run;
    struct stat st{};
    // The folder's owner replaces the process's own ids: a root process given a folder owned by
    // uid 1000 yields 1000, not 0.
    if (::stat(run, &st) == 0) {
      d.uid = st.st_uid;
      d.gid = st.st_gid;
    }
  }
  return d;
}

std::string ThreadDisplay() {
  // A set but empty display, as on a compositor desktop, is returned as it is and hides DISPLAY.
  if (thisThread.display) return *thisThread.display;
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? d : "";
}

std::string ThreadXauthority() { return thisThread.desktop ? thisThread.desktop->xauthority : std::string(); }

std::optional<XAuth> ThreadXauth() {
  const std::string path = ThreadXauthority();
  if (path.empty()) return std::nullopt;
  auto file = base::ReadFile(path);
  if (!file) return std::nullopt;
  // Entries: family u16, then address, display number, name and data, each
  // a big-endian u16 length and its bytes. The first entry serves: the
  // broker writes one per display.
  const std::string& b = *file;
  // Starts past the family field. A file too short to hold it fails the first bounds check below.
  size_t pos = 2;
  std::string fields[4];
  for (auto& f : fields) {
    if (pos + 2 > b.size()) return std::nullopt;
    // The casts keep bytes above 0x7F from turning negative. Length bytes 0x00 0x12 give 18, the
    // length of "MIT-MAGIC-COOKIE-1".
    const size_t n = (static_cast<uint8_t>(b[pos]) << 8) | static_cast<uint8_t>(b[pos + 1]);
    pos += 2;
    if (pos + n > b.size()) return std::nullopt;
    f = b.substr(pos, n);
    pos += n;
  }
  return XAuth{fields[2], fields[3]};
}

void SetThreadDisplay(const std::string& name) {
  // Dropping the desktop also drops its authority file and bus, which do not belong to the new
  // display.
  thisThread.desktop.reset();
  thisThread.display = name;
}

Status CloseDesktop(HDESK& desk) {
  if (!desk) return Fail("The handle is invalid.");
  // This releases the caller's reference; other holders of the same desktop keep theirs.
  desk.reset();
  return Ok();
}

Result<std::string> GetUserObjectInformationW(const HDESK& desk, uint32_t index) {
  if (!desk) return Fail("The handle is invalid.");
  if (index != kUOIName) return Fail("The parameter is incorrect.");
  return desk->name;
}

DesktopSwitchEvents::DesktopSwitchEvents(std::function<void(uint32_t, const std::string&)> fn)
    : sub_([fn = std::move(fn)](const wts::BrokerEvent& ev) {
        if (ev.kind == "desktop") fn(ev.session, ev.desktop);
      }) {}

}  // namespace qmesh::platform::desktop

/*
 * Runs a headless GNOME session under an unprivileged user and lets a test act on it from outside.
 * Start makes a private directory, launches a Python driver there and waits for it to print its
 * bus address; the later calls need that address and that directory. Commands go through AsUser
 * and StartAsUser to gdbus, while the window is driven by a signal and read back through files in
 * the directory. Picture computes the pixels to compare a capture with, and WaitUntil is the
 * polling loop behind the waits.
 */
#include "tests/wayland/wayland_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/vnc/xtest_support.h"

namespace qmesh::waylandtest {

namespace {

// Keeps names apart when one process starts several sessions; the pid in the name only separates
// processes.
std::atomic<int> counter{0};

// Looks in three fixed directories and ignores PATH, so a program installed elsewhere counts as
// missing.
bool OnPath(const std::string& prog) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file that cannot be opened reads as an empty string; NextPicture and Logs rely on that instead
// of handling an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "--" ends setpriv's own options, so dashes in argv reach the program. Clearing the groups
// drops root's supplementary ones, which a change of uid alone would keep.
std::vector<std::string> AsUser(const std::vector<std::string>& argv) {
  std::vector<std::string> full{"setpriv", fmt::format("--reuid={}", kUid), fmt::format("--regid={}", kGid),
                                "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

std::optional<std::string> GnomeUnavailable(bool shell) {
  if (::geteuid() != 0) return "needs root to run the session as another user";
  for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "gdbus", "setpriv", "python3"}) {
    if (!OnPath(p)) return fmt::format("{} is not installed", p);
  }
  if (!OnPath(shell ? "gnome-shell" : "mutter")) return fmt::format("{} is not installed", shell ? "gnome-shell" : "mutter");
  // Asks the same /usr/bin/python3 that Start launches, since another interpreter may have other
  // modules.
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\"); "
                  "from gi.repository import Gtk; import cairo; gi.require_foreign(\"cairo\")' 2>/dev/null") != 0)
    return "PyGObject with GTK 3 and cairo is not installed";
  return std::nullopt;
}

Result<std::unique_ptr<GnomeSession>> GnomeSession::Start(const Options& o) {
  std::unique_ptr<GnomeSession> s(new GnomeSession());
  // A name of its own, not one from the pid: a process of another pid
  // namespace (a release's root sharing /tmp) may have the same pid.
  std::string dir = "/tmp/qmt-gnome-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail(SysError("creating " + dir, errno));
  s->run_ = dir;
  // mkdtemp creates the directory with mode 0700 for root, so without this the session could not
  // enter it. run_ is already set, so a failure here still has the destructor remove it.
  if (::chown(s->run_.c_str(), kUid, kGid) != 0) return Fail(SysError("handing " + s->run_ + " to the user", errno));
  const std::string name = fmt::format("qmt-wl-{}-{}", ::getpid(), counter++);
  std::vector<std::string> argv{"/usr/bin/python3", vnctest::TestBinDir() + "/gnome_session.py", s->run_, name,
                                fmt::format("{}x{}", o.width, o.height)};
  if (o.shell) argv.push_back("--shell");
  if (!o.window) argv.push_back("--no-window");
  std::map<std::string, std::string> env;
  if (!o.systemBus.empty()) env["DBUS_SYSTEM_BUS_ADDRESS"] = o.systemBus;
  QM_TRY(s->proc_, testsupport::NsProcess::Start("", AsUser(argv), env));
  const std::regex ready(R"(ready bus=(\S+))");
  std::smatch m;
  std::string out;
  // Also stops when the process ends, so an early crash does not cost the full minute. A true
  // result therefore does not prove readiness, and the pattern is searched again below. The match
  // points into out, which must stay unchanged until bus_ is copied.
  const bool up = WaitUntil(
      [&] {
        out = s->proc_->Output();
        return std::regex_search(out, m, ready) || !s->proc_->Running();
      },
      std::chrono::seconds(60));
  if (!up || !std::regex_search(out, m, ready)) return Failf("headless GNOME did not come up: {}\n{}", out, s->Logs());
  s->bus_ = m[1];
  return s;
}

// Also cleans up after a Start that failed halfway, hence the checks. The process goes first
// because it works in the directory being removed; the error_code overload keeps removal errors
// from throwing.
GnomeSession::~GnomeSession() {
  if (proc_) proc_->Stop(std::chrono::seconds(10));
  std::error_code ec;
  if (!run_.empty()) std::filesystem::remove_all(run_, ec);
}

std::map<std::string, std::string> GnomeSession::Env() const {
  return {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"XDG_RUNTIME_DIR", run_}};
}

Result<std::unique_ptr<testsupport::NsProcess>> GnomeSession::StartAsUser(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = AsUser({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_RUNTIME_DIR=" + run_});
  full.insert(full.end(), argv.begin(), argv.end());
  return testsupport::NsProcess::Start("", full);
}

// The wait's result is ignored: Stop follows either way, ends a command still running after 20 s,
// and its return value decides. argv must not be empty, as the error text reads argv[0].
Result<std::string> GnomeSession::RunAsUser(const std::vector<std::string>& argv) const {
  QM_TRY(auto p, StartAsUser(argv));
  WaitUntil([&] { return !p->Running(); }, std::chrono::seconds(20));
  const int rc = p->Stop();
  if (rc != 0) return Failf("{} ended with {}: {}", argv[0], rc, p->Output());
  return p->Output();
}

Result<std::vector<std::string>> GnomeSession::RemoteDesktopSessions() const { return Sessions("RemoteDesktop"); }

Result<std::vector<std::string>> GnomeSession::ScreenCastSessions() const { return Sessions("ScreenCast"); }

// Lists the child nodes under the API's Session path: <node name="u1"> gives "u1". A reply without
// named nodes gives an empty list, not an error.
Result<std::vector<std::string>> GnomeSession::Sessions(const std::string& api) const {
  QM_TRY(const std::string xml, RunAsUser({"gdbus", "introspect", "--session", "--xml", "-d",
                                           "org.gnome.Mutter." + api, "-o", "/org/gnome/Mutter/" + api + "/Session"}));
  std::vector<std::string> out;
  // The backslash keeps the parenthesis and quote from ending the raw string early; the regex
  // still matches a plain quote.
  const std::regex node(R"(<node name="([^"]+)\")");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), node); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

Status GnomeSession::InhibitRemoteAccess(bool inhibit) const {
  QM_CHECK(RunAsUser({"gdbus", "call", "--session", "-d", "org.qmesh.Test.RemoteAccess", "-o",
                      "/org/qmesh/Test/RemoteAccess", "-m",
                      inhibit ? "org.qmesh.Test.RemoteAccess.Inhibit" : "org.qmesh.Test.RemoteAccess.Uninhibit"}));
  return Ok();
}

// Reads the state afresh on each call because mutter refuses a configuration carrying an outdated
// serial.
Status GnomeSession::TurnMonitor(bool quarter) const {
  const std::vector<std::string> config{"gdbus", "call", "--session", "-d", "org.gnome.Mutter.DisplayConfig", "-o",
                                        "/org/gnome/Mutter/DisplayConfig", "-m"};
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = config;
    argv.insert(argv.end(), args.begin(), args.end());
    return RunAsUser(argv);
  };
  // (serial, [((connector, ...), [(mode id, ...)], ...)], ...): the one
  // virtual monitor and its one mode.
  QM_TRY(const std::string state, call({"org.gnome.Mutter.DisplayConfig.GetCurrentState"}));
  std::smatch m;
  // From "(uint32 4, [(('C', 'v', 'p', 's'), [('M', ..." this takes 4, C and M. The [^\[]* skips
  // the rest of the monitor's identity up to its mode list.
  if (!std::regex_search(state, m, std::regex(R"(^\(uint32 (\d+), \[\(\('([^']+)'[^\[]*\[\('([^']+)')")))
    return Failf("no monitor in the display state: {}", state);
  // One primary logical monitor at 0,0 with scale 1, where transform 1 is a quarter turn and 0
  // none. The empty dictionaries need their @a{sv} type, which cannot be inferred from {}.
  QM_CHECK(call({"org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", m[1],
                 "1",  // temporary: nothing is written to monitors.xml
                 fmt::format("[(0, 0, 1.0, uint32 {}, true, [('{}', '{}', @a{{sv}} {{}})])]", quarter ? 1 : 0,
                             m[2].str(), m[3].str()),
                 "@a{sv} {}"}));
  return Ok();
}

std::string GnomeSession::InputLog() const { return ReadAll(run_ + "/input.log"); }

// Returns once the signal is sent, not once the window has redrawn, so the caller has to wait for
// the new picture.
Status GnomeSession::NextPicture() {
  const std::string pid = ReadAll(run_ + "/window.pid");
  if (pid.empty()) return Fail("the window wrote no pid");
  if (::kill(std::stoi(pid), SIGUSR1) != 0) return Fail(SysError("signalling the window", errno));
  return Ok();
}

// Usable on a session that is only partly up, as Start does on failure: a log not yet written
// shows as an empty section.
std::string GnomeSession::Logs() const {
  std::string out;
  for (const char* n : {"compositor", "window", "pipewire", "wireplumber", "dbus"})
    out += fmt::format("--- {}:\n{}\n", n, ReadAll(run_ + "/" + n + ".log"));
  // The session's own word: which of its processes ended, and with what.
  if (proc_) out += fmt::format("--- session (running={}):\n{}\n", proc_->Running(), proc_->Output());
  return out;
}

// Bytes are blue, green, red, 255, in rows without padding. With seed 0, pixel (45, 0) lies in
// tile (1, 0), so red is 37, green 0 and blue 19.
std::vector<uint8_t> Picture(int w, int h, int seed) {
  constexpr int kTile = 40;
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int tx = x / kTile, ty = y / kTile;
      uint8_t r = uint8_t((tx * 37 + seed * 71) & 255), g = uint8_t((ty * 53 + seed * 29) & 255),
              b = uint8_t((((tx ^ ty) * 19) + seed * 13) & 255);
      // Inverts one column per tile, shifted by 7 for each tile row: with seed 0, columns 0, 40,
      // 80 in the top row and 7, 47, 87 in the next. This gives detail inside otherwise flat
      // tiles.
      if (x == tx * kTile + (ty * 7 + seed) % kTile) {
        r = uint8_t(255 - r);
        g = uint8_t(255 - g);
        b = uint8_t(255 - b);
      }
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return out;
}

// Tries ok before looking at the clock, so it runs at least once even with a zero limit, and once
// more after the last sleep. The total may exceed the limit by a sleep and the time ok itself
// takes.
bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qmesh::waylandtest

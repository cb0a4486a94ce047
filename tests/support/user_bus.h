// A user's runtime folder (0700, the user's) with a session bus of that
// user in it, as a signed-in user's session has them; and, on request, a
// Wayland compositor of that user there. Everything is stopped by pid when
// this ends, and the folder removed.
#pragma once

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace qmesh::testsupport {

class UserBus {
 public:
  // The folder is a new one under /tmp (which the user can reach) named
  // after `prefix`; the bus is its "bus".
  static Result<std::unique_ptr<UserBus>> Start(const std::string& prefix, uint32_t uid, uint32_t gid) {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail("making a runtime folder");
    const std::string dir = tmpl;
    auto b = std::unique_ptr<UserBus>(new UserBus(dir, uid, gid));
    if (::chown(dir.c_str(), uid, gid) != 0 || ::chmod(dir.c_str(), 0700) != 0)
      return Fail("handing the runtime folder " + dir + " to its user");
    auto bus = NsProcess::Start("", b->AsUser({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                               "--address=" + b->address()}));
    if (!bus) return Fail(bus.error());
    b->procs_.push_back(std::move(*bus));
    NsProcess& p = *b->procs_.back();
    if (!Eventually([&] { return fs::exists(dir + "/bus") || !p.Running(); }, std::chrono::seconds(10)) ||
        !p.Running())
      return Fail("the session bus did not come up: " + p.Output());
    return b;
  }
  ~UserBus() {
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Stop();
    procs_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  UserBus(const UserBus&) = delete;
  UserBus& operator=(const UserBus&) = delete;

  const std::string& dir() const { return dir_; }
  std::string address() const { return "unix:path=" + dir_ + "/bus"; }

  // weston's headless back-end as the user, on the Wayland socket `socket`
  // of the folder; true once the socket is there.
  bool StartWeston(const std::string& socket) {
    return StartCompositor({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0",
                            "--no-config"},
                           socket);
  }
  // GNOME's compositor, headless with one virtual monitor, on the Wayland
  // socket `socket`; true once the socket is there.
  bool StartMutter(const std::string& socket) {
    return StartCompositor({"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", socket,
                            "--virtual-monitor", "640x480"},
                           socket);
  }

 private:
  bool StartCompositor(const std::vector<std::string>& argv, const std::string& socket) {
    auto c = NsProcess::Start("", AsUser(argv),
                              {{"XDG_RUNTIME_DIR", dir_}, {"DBUS_SESSION_BUS_ADDRESS", address()}, {"HOME", dir_}});
    if (!c) return false;
    procs_.push_back(std::move(*c));
    NsProcess& p = *procs_.back();
    return Eventually([&] { return std::filesystem::exists(dir_ + "/" + socket) || !p.Running(); },
                      std::chrono::seconds(20)) &&
           p.Running();
  }
  UserBus(std::string dir, uint32_t uid, uint32_t gid) : dir_(std::move(dir)), uid_(uid), gid_(gid) {}
  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                 "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string dir_;
  uint32_t uid_, gid_;
  std::vector<std::unique_ptr<NsProcess>> procs_;
};

}  // namespace qmesh::testsupport

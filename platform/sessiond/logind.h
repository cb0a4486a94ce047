// The seats and sessions of logind, read from its D-Bus interface on the
// system bus (GDBus), and its signals, dispatched from the broker's own
// poll loop.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::sessiond {

struct LogindSession {
  std::string id;    // logind's own id ("2", "c1")
  std::string path;  // its object
  uint32_t uid = 0;
  std::string user;
  std::string seat;
  std::string type;     // "x11", "wayland", "tty", ...
  std::string klass;    // "user", "greeter", ...
  std::string display;  // X display of an x11 session
  std::string state;    // "online", "active", "closing"
  std::string runtime_path;  // its user's runtime folder ("" when logind names none)
  bool locked = false;  // LockedHint: the session's own lock screen is up
};

// What logind says at one moment.
struct LogindView {
  std::vector<LogindSession> sessions;
  std::string active;  // id of seat0's active session, "" for none
};

// kRemoved names the session's logind id; the others its object's path.
enum class LogindSignal { kChanged, kRemoved, kLock, kUnlock };

class Logind {
 public:
  // Called from Dispatch with what happened and what it concerns.
  using SignalFn = std::function<void(LogindSignal, const std::string& what)>;

  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and checks
  // that logind answers there.
  static Result<std::unique_ptr<Logind>> Connect(SignalFn on_signal);
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  Result<LogindView> Read();
  // logind's session id of a process.
  Result<std::string> SessionOfPid(uint32_t pid);

  // Adds the descriptors to wait on; lowers `timeout_ms` when the bus needs
  // it sooner. Dispatch then takes the same descriptors, with their events.
  void AddPollFds(std::vector<pollfd>& fds, int& timeout_ms);
  void Dispatch(const pollfd* fds, size_t n);
  // False once the bus connection has closed.
  bool Connected() const;

 private:
  struct Impl;
  explicit Logind(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::sessiond

// A private system bus (dbus-daemon with a configuration of its own) with
// login1.py owning org.freedesktop.login1 on it; both stopped by pid, the
// folder removed, when this goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/temp_dir.h"

namespace qmesh::tests {

class FakeLogin1 {
 public:
  // Why it cannot run here (for a skip), or "".
  static std::string Unavailable();
  static Result<std::unique_ptr<FakeLogin1>> Start();
  ~FakeLogin1();
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  // DBUS_SYSTEM_BUS_ADDRESS of the private bus.
  const std::string& address() const { return address_; }

  // One request to login1.py (see there); returns once its signals are sent.
  Status Do(const base::Json& request);
  Status Add(const std::string& id, uint32_t uid, const std::string& user, const std::string& type,
             const std::string& klass, const std::string& display);
  Status Activate(const std::string& id) { return Do({{"op", "activate"}, {"id", id}}); }
  Status Remove(const std::string& id) { return Do({{"op", "remove"}, {"id", id}}); }

  // Stops the bus (its clients see it close).
  void StopBus();

 private:
  FakeLogin1() = default;
  Result<std::string> ReadLine(int limit_ms);

  base::TempDir dir_{"qmesh-login1"};
  std::string address_;
  pid_t bus_ = -1, fake_ = -1;
  int to_fake_ = -1, from_fake_ = -1;
  std::string buffered_;
};

}  // namespace qmesh::tests

// The service control manager as a service sees it: whether the process runs
// as a service, the dispatcher that hands the process to the manager, the
// queue of control requests and the status reports a handler sends back.
//
// On Linux a process runs "as a service" when systemd started it (its parent
// is process 1 and INVOCATION_ID is set); control requests come from signals:
// SIGTERM is a stop and SIGINT a shutdown. The console runner turns both into
// stops, as console interrupt and close events are on Windows. Session changes
// come from the session broker's events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmesh::platform::scm {

enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;
inline constexpr uint32_t kControlPreshutdown = 15;

inline constexpr uint32_t kErrorServiceSpecificError = 1066;

struct ServiceStatus {
  State state = State::Stopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  // The notification record of the request (empty when it carries none).
  std::vector<uint8_t> event_data;
  ServiceStatus current_status;
};

// The request's fields in their default text form: "{15 0 [] {4 133 0 0 0 0}}".
std::string FormatRequest(const ChangeRequest& r);

// Control requests in arrival order.
class RequestQueue {
 public:
  void Push(ChangeRequest r);
  // The next request; nullopt once `until` is done and nothing is queued.
  std::optional<ChangeRequest> Pop(const base::Context& until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

struct ExecuteResult {
  bool service_specific = false;
  uint32_t exit_code = 0;
};

// A service control handler: reports its states, takes requests until it
// decides to stop, and returns its exit code.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual ExecuteResult Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                const StatusReporter& report) = 0;
};

// Runs the handler, then sends the final stopped report carrying its exit code
// (ERROR_SERVICE_SPECIFIC_ERROR with the code when it is service-specific).
ExecuteResult RunHandler(Handler& handler, const std::vector<std::string>& args, RequestQueue& requests,
                         const StatusReporter& report);

// Whether the process was started by the service manager.
Result<bool> IsWindowsService();

// Hands the process to the service manager under `name`; returns after the
// handler has returned and its final status has been reported. On Linux a
// failure exit code fails the call, so that the service manager records it in
// the process's exit status. `observer`, when set, sees every status
// reported (tests watch it).
qmesh::Status RunDispatcher(const std::string& name, Handler& handler, const StatusReporter& observer = {});

// Runs the handler from a console: interrupt and close events arrive as stop
// requests; reports are taken and not shown. A non-zero exit code fails with
// the system's message for it. `observer` as for RunDispatcher.
qmesh::Status RunConsole(const std::string& name, Handler& handler, const StatusReporter& observer = {});

// The system's message for a Win32 error code.
std::string Win32Message(uint32_t code);

}  // namespace qmesh::platform::scm

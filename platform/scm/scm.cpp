/*
 * Runs a service handler on Linux by turning signals and session broker events into control
 * requests. RunDispatcher and RunConsole both go through RunWithEvents, differing in how they map
 * signals and word failures. Event callbacks push into a RequestQueue, the handler pops from it,
 * and its reports flow back through a wrapper that remembers the last status for the next request.
 * RunHandler adds the closing stopped report.
 */
#include "platform/scm/scm.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/env.h"
#include "platform/console/console.h"
#include "platform/wts/broker.h"

namespace qmesh::platform::scm {

std::string FormatRequest(const ChangeRequest& r) {
  std::string data = "[";
  for (size_t i = 0; i < r.event_data.size(); ++i) {
    if (i) data += ' ';
    data += std::to_string(r.event_data[i]);
  }
  data += ']';
  const ServiceStatus& s = r.current_status;
  // Doubled braces print a single one, so the outer and the status braces are literal text.
  return fmt::format("{{{} {} {} {{{} {} {} {} {} {}}}}}", r.cmd, r.event_type, data, static_cast<uint32_t>(s.state),
                     s.accepts, s.check_point, s.wait_hint, s.win32_exit_code, s.service_specific_exit_code);
}

void RequestQueue::Push(ChangeRequest r) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(r));
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> RequestQueue::Pop(const base::Context& until) {
  // The callback takes and drops mu_ before notifying, so a cancel cannot fall between a waiter's
  // check and its wait and go unheard.
  const uint64_t reg = until.OnCancel([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  // Deadlines fire lazily, so wake now and then to look.
  while (queue_.empty() && !until.Done()) cv_.wait_for(l, std::chrono::milliseconds(200));
  // The queue is looked at even when `until` is done, so requests already queued are still handed
  // out.
  std::optional<ChangeRequest> out;
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
  }
  // Unlocked before the callback is removed, because the callback itself takes mu_.
  l.unlock();
  until.RemoveOnCancel(reg);
  return out;
}

ExecuteResult RunHandler(Handler& handler, const std::vector<std::string>& args, RequestQueue& requests,
                         const StatusReporter& report) {
  const ExecuteResult res = handler.Execute(args, requests, report);
  ServiceStatus final;
  final.state = State::Stopped;
  if (res.service_specific) {
    final.win32_exit_code = kErrorServiceSpecificError;
    final.service_specific_exit_code = res.exit_code;
  } else {
    final.win32_exit_code = res.exit_code;
  }
  report(final);
  return res;
}

Result<bool> IsWindowsService() {
  return ::getppid() == 1 && base::LookupEnv("INVOCATION_ID").has_value();
}

namespace {

// Runs the handler with control events mapped to requests; the requests carry
// the last reported status as the service's current status.
ExecuteResult RunWithEvents(Handler& handler, const std::function<uint32_t(console::CtrlEvent)>& control_of,
                            const StatusReporter& observer) {
  // The queue, mutex and status come before the two subscriptions below, whose callbacks use them,
  // so they are destroyed after them.
  RequestQueue requests;
  std::mutex mu;
  ServiceStatus last;
  const StatusReporter report = [&](const ServiceStatus& s) {
    {
      std::lock_guard l(mu);
      last = s;
    }
    // Called with mu released, so a slow observer does not hold up the event callbacks.
    if (observer) observer(s);
  };
  console::ScopedCtrlHandler ctrl([&](console::CtrlEvent e) {
    ChangeRequest r;
    r.cmd = control_of(e);
    {
      std::lock_guard l(mu);
      r.current_status = last;
    }
    requests.Push(std::move(r));
  });
  // Session changes come from the session broker, as WTSSESSION_NOTIFICATION
  // {cbSize 8, dwSessionId}, to a handler that accepts them.
  wts::EventSubscription sessions([&](const wts::BrokerEvent& ev) {
    if (ev.kind != "session") return;
    ChangeRequest r;
    r.cmd = kControlSessionChange;
    r.event_type = ev.type;
    r.event_data = {8, 0, 0, 0};
    // Appends the session number low byte first: session 258 gives 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) r.event_data.push_back(static_cast<uint8_t>(ev.session >> (8 * i)));
    {
      std::lock_guard l(mu);
      // Tested under mu against the last report, so session changes before the handler accepts
      // them are dropped.
      if ((last.accepts & kAcceptSessionChange) == 0) return;
      r.current_status = last;
    }
    requests.Push(std::move(r));
  });
  return RunHandler(handler, {}, requests, report);
}

}  // namespace

qmesh::Status RunDispatcher(const std::string& name, Handler& handler, const StatusReporter& observer) {
  const ExecuteResult res = RunWithEvents(
      handler,
      [](console::CtrlEvent e) {
        return e == console::CtrlEvent::Close ? kControlStop : kControlShutdown;
      },
      observer);
  if (res.service_specific && res.exit_code != 0) {
    return Failf("service {} stopped with service-specific exit code {}", name, res.exit_code);
  }
  if (res.exit_code != 0) return Fail(Win32Message(res.exit_code));
  return Ok();
}

qmesh::Status RunConsole(const std::string&, Handler& handler, const StatusReporter& observer) {
  const ExecuteResult res = RunWithEvents(handler, [](console::CtrlEvent) { return kControlStop; }, observer);
  // Does not look at service_specific: a service-specific 1 is worded as Win32 code 1, "Incorrect
  // function."
  if (res.exit_code != 0) return Fail(Win32Message(res.exit_code));
  return Ok();
}

std::string Win32Message(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 1: return "Incorrect function.";
    case 5: return "Access is denied.";
    case 1066: return "The service has returned a service-specific error code.";
    default: return fmt::format("Win32 error {}", code);
  }
}

}  // namespace qmesh::platform::scm

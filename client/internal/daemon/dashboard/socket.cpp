#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/testswitches.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "client/internal/daemon/dashboard/commands.h"
#include "client/internal/daemon/dashboard/dashboard.h"

namespace qmesh::daemon::dashboard {

// Tests shorten the write deadline, the wait after the restart line and
// narrow the service's cap.
Settings SettingsFromEnvironment() {
  Settings s;
  const base::TestSwitches sw = base::TestSwitchesFromEnv();
  if (sw.dashboardWriteTimeout) s.write_timeout = *sw.dashboardWriteTimeout;
  if (sw.dashboardMaxCommands) s.total = *sw.dashboardMaxCommands;
  if (sw.dashboardRestartWait) s.restart_wait = *sw.dashboardRestartWait;
  return s;
}

bool Bridge::Acquire(size_t& socket_running) {
  std::lock_guard lk(mu_);
  if (socket_running >= settings_.per_socket || running_ >= settings_.total) return false;
  ++socket_running;
  ++running_;
  return true;
}

void Bridge::Release(size_t& socket_running) {
  std::lock_guard lk(mu_);
  --socket_running;
  --running_;
  cv_.notify_all();
}

void Bridge::WaitIdle(const size_t& socket_running, std::stop_token ended) {
  // Registered before the lock is taken: it runs at once when the socket
  // has already ended.
  std::stop_callback wake(ended, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return socket_running == 0 || ended.stop_requested(); });
}

namespace {

// A socket owns the commands started from it: they run on its task group
// and are joined before its read loop returns.
struct SocketState {
  Bridge& bridge;
  std::shared_ptr<http::WebSocket> ws;
  size_t running = 0;  // under the bridge's lock
  base::TaskGroup tasks;
};

// After the page left: commands under way run to their end on the router
// (their messages are dropped), unless the socket was ended by force (a
// missed write deadline, the service stopping); then they are stopped.
void FinishCommands(SocketState& s) {
  s.bridge.WaitIdle(s.running, s.ws->Ended());
  s.tasks.StopAndJoin();
}

bool HasToken(std::string_view header, std::string_view token) {
  for (const auto& part : base::Split(header, ","))
    if (base::ToLower(base::TrimSpace(part)) == token) return true;
  return false;
}

// A handshake the bridge will not take: the answer and the reason logged.
std::optional<std::pair<int, std::string>> HandshakeProblem(const Bridge& bridge, const http::Request& req) {
  if (req.method != "GET") return std::pair{405, std::string("websocket: request method is not GET")};
  if (!HasToken(req.Header("Connection"), "upgrade"))
    return std::pair{400, std::string("websocket: no 'upgrade' token in the Connection header")};
  if (!HasToken(req.Header("Upgrade"), "websocket"))
    return std::pair{400, std::string("websocket: no 'websocket' token in the Upgrade header")};
  if (base::TrimSpace(req.Header("Sec-WebSocket-Version")) != "13")
    return std::pair{400, std::string("websocket: unsupported version: 13 not in the Sec-WebSocket-Version header")};
  if (!checkDashboardOrigin(bridge, req)) return std::pair{403, std::string("websocket: request origin not allowed")};
  const std::string_view key = base::TrimSpace(req.Header("Sec-WebSocket-Key"));
  if (key.size() != 24 || key.substr(22) != "==")
    return std::pair{400, std::string("websocket: Sec-WebSocket-Key is not 16 bytes in Base64")};
  return std::nullopt;
}

const char* StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
  }
  return "Error";
}

void StartCommand(SocketState& s, const api::AgentCommand& cmd,
                  void (*run)(const Bridge&, const std::shared_ptr<http::WebSocket>&, api::AgentCommand,
                              std::stop_token)) {
  if (!s.bridge.Acquire(s.running)) {
    sendMsg(*s.ws, "error", "", "", 0, "Too many commands in progress", std::nullopt);
    return;
  }
  // The state outlives its tasks: the read loop joins them before it goes.
  const bool started = s.tasks.Spawn("dash-" + cmd.Action, [&s, cmd, run](std::stop_token stop) {
    run(s.bridge, s.ws, cmd, stop);
    s.bridge.Release(s.running);
  });
  if (!started) s.bridge.Release(s.running);
}

void ReadLoop(Bridge& bridge, const std::shared_ptr<http::WebSocket>& ws) {
  base::Logf("Dashboard connected from {}", ws->RemoteAddr());
  ws->SetWriteTimeout(bridge.settings().write_timeout);
  SocketState state{bridge, ws};
  for (;;) {
    auto msg = ws->Read();
    if (!msg) {
      const auto& end = msg.error();
      if (end.kind == http::WebSocket::End::Kind::kClose && end.code != 1000 && end.code != 1001)
        base::Logf("WebSocket error: {}", end.text);
      break;
    }
    auto decoded = api::DecodeAgentCommand(msg->data);
    if (!decoded) {
      sendMsg(*ws, "error", "", "", 0, "Invalid command", std::nullopt);
      continue;
    }
    api::AgentCommand cmd = std::move(*decoded);
    if (cmd.TargetPort == 0) cmd.TargetPort = 22;
    if (cmd.SSHUser.empty()) cmd.SSHUser = "root";
    if (cmd.Action == "ping") {
      sendMsg(*ws, "output", "", "pong", 0, "", std::nullopt);
    } else if (cmd.Action == "probe") {
      if (cmd.TargetHost.empty())
        sendMsg(*ws, "error", "", "", 0, "Missing targetHost", std::nullopt);
      else
        StartCommand(state, cmd, probeDevice);
    } else if (cmd.Action == "deploy") {
      if (cmd.TargetHost.empty() || cmd.DeviceID.empty())
        sendMsg(*ws, "error", "", "", 0, "Missing targetHost or deviceId", std::nullopt);
      else
        StartCommand(state, cmd, deployToDevice);
    } else {
      sendMsg(*ws, "error", "", "", 0, fmt::format("Unknown action: {}", cmd.Action), std::nullopt);
    }
  }
  ws->Close(1000);
  FinishCommands(state);
}

}  // namespace

void sendMsg(http::WebSocket& ws, std::string_view type, std::string_view stream, std::string_view line,
             int64_t exit_code, std::string_view error, const std::optional<api::ProbeResult>& probe) {
  api::OutputMessage m;
  m.Type = type;
  m.Stream = stream;
  m.Line = line;
  m.ExitCode = exit_code;
  m.Error = error;
  m.Probe = probe;
  std::string text;
  try {
    text = base::ToJSON(api::ToJson(m));
  } catch (const std::exception&) {
    return;  // text that is not UTF-8 cannot be encoded; dropped as a failed write
  }
  (void)ws.WriteText(text);  // a dead socket is found by its reader
}

void handleWS(Bridge& bridge, const http::Request& req, http::Response& res) {
  if (auto problem = HandshakeProblem(bridge, req)) {
    base::Logf("WebSocket upgrade failed: {}", problem->second);
    return res.Text(problem->first, StatusText(problem->first));
  }
  res.upgrade = [&bridge](Result<std::shared_ptr<http::WebSocket>> ws) {
    if (!ws) return base::Logf("WebSocket upgrade failed: {}", ws.error());
    ReadLoop(bridge, *ws);
  };
}

}  // namespace qmesh::daemon::dashboard

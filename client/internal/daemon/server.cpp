#include "client/internal/daemon/server.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/enroll.h"
#include "client/internal/daemon/fwsync.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/tlsident.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::daemon {

namespace {

std::string serverURL;
std::string version;

constexpr int kPprofPort = 6060;
constexpr auto kShutdownGrace = std::chrono::seconds(5);

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A route whose handler arrives with a later component: it checks the
// method as that handler will and says it is not available yet.
http::Handler notYet(std::string path, std::string methods) {
  return [path = std::move(path), methods = std::move(methods)](const http::Request& req, http::Response& res) {
    if (methods == "GET" && !allowMethod(req, res, {"GET"}, "GET only")) return;
    if (methods == "POST" && !allowMethod(req, res, {"POST"}, "POST only")) return;
    if (methods == "GET or POST" && !allowMethod(req, res, {"GET", "POST"}, "GET or POST only")) return;
    res.JSON(501, base::Json{{"error", fmt::format("{} is not available in this build", path)}});
  };
}

}  // namespace

const std::string& daemonServerURL() { return serverURL; }

namespace {
std::mutex servingMu;
http::Server* serving = nullptr;
}  // namespace

void stopLocalAPI() {
  std::lock_guard lk(servingMu);
  if (serving) serving->Shutdown(kShutdownGrace);
}
const std::string& daemonVersion() { return version; }

void SetServiceSettingsForTest(const std::string& url, const std::string& v) {
  serverURL = url;
  version = v;
  dashboard::Configure(url);
}

const std::set<std::string>& publicPaths() {
  static const std::set<std::string> p = {"/health", "/local-interfaces", "/ws"};
  return p;
}

const std::set<std::string>& workerPaths() {
  // The worker's status report and action queue take the worker token too:
  // with the service token any local client could forge the listener's
  // state or empty the worker's queue.
  static const std::set<std::string> p = {"/screenshare/system-capture", "/screenshare/system-input",
                                          "/screenshare/system-mode",    "/screenshare-worker/hello",
                                          "/tray/screenshare-status",    "/screenshare-worker/actions"};
  return p;
}

std::set<std::string> hostAllowlist(int port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port), fmt::format("localhost:{}", port)};
}

http::Handler hostAllowlistMiddleware(std::set<std::string> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](const http::Request& req, http::Response& res) {
    if (req.host.empty()) {
      base::Logf("[daemon-auth] reject (host): empty Host from {} on {}", req.remote_addr, req.path);
      return res.Text(403, "host not allowed");
    }
    if (!allowed.count(base::ToLower(req.host))) {
      base::Logf("[daemon-auth] reject (host): {} not in allowlist (from {} on {})", base::GoQuote(req.host),
                 req.remote_addr, req.path);
      return res.Text(403, "host not allowed");
    }
    next(req, res);
  };
}

http::Handler authMiddleware(http::Handler next) {
  return [next = std::move(next)](const http::Request& req, http::Response& res) {
    if (publicPaths().count(req.path) || workerPaths().count(req.path)) return next(req, res);
    auto st = deps().validateToken(req.Header("Authorization"));
    if (!st) {
      base::Logf("[daemon-auth] reject (auth): {} {} from {}: {}", req.method, req.path, req.remote_addr, st.error());
      return res.JSON(401, base::Json{{"error", "unauthorized"}});
    }
    next(req, res);
  };
}

void Router::Handle(const std::string& pattern, http::Handler h) {
  if (!pattern.empty() && pattern.back() == '/')
    subtree_[pattern] = std::move(h);
  else
    exact_[pattern] = std::move(h);
}

void Router::Serve(const http::Request& req, http::Response& res) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return it->second(req, res);
  const http::Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, h] : subtree_) {
    if (req.path.size() >= prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
        prefix.size() > best_len) {
      best = &h;
      best_len = prefix.size();
    }
  }
  if (best) return (*best)(req, res);
  res.Text(404, "404 page not found");
}

bool allowMethod(const http::Request& req, http::Response& res, std::initializer_list<std::string_view> methods,
                 std::string_view refusal) {
  for (auto m : methods)
    if (req.method == m) return true;
  res.Text(405, refusal);
  return false;
}

void handleHealth(const http::Request& req, http::Response& res) {
  res.Set("Access-Control-Allow-Origin", "*");
  res.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  res.RawJSON(200, fmt::format(R"({{"status":"ok","version":"{}"}})", daemonVersion()));
}

void registerRoutes(Router& r, sharing::ScreenShare* share) {
  r.Handle("/ws", dashboard::handleWS);
  r.Handle("/health", handleHealth);
  r.Handle("/local-interfaces", dashboard::handleLocalInterfaces);
  r.Handle("/tunnels", handleTunnels);
  r.Handle("/tunnels/connect", handleTunnelConnect);
  r.Handle("/tunnels/disconnect", handleTunnelDisconnect);
  r.Handle("/tunnels/import", handleTunnelImport);
  r.Handle("/tunnels/stats", handleTunnelStats);
  r.Handle("/sites", handleSites);
  r.Handle("/sites/", handleSiteAction);
  if (share)
    share->RegisterRoutes([&r](const std::string& path, http::Handler h) { r.Handle(path, std::move(h)); });
  else
    for (const auto& route : screenShareRouteNames()) r.Handle(route.path, notYet(route.path, route.methods));
  r.Handle("/firewall/state", handleFirewallState);
  r.Handle("/firewall/decide", handleFirewallDecide);
  r.Handle("/firewall/killswitch", handleFirewallKillswitch);
}

namespace {

// The profiling listener until `st` is stopped.
void runPprof(std::stop_token st) {
  auto router = std::make_shared<Router>();
  registerPprofRoutes(*router);
  const std::string addr = fmt::format("127.0.0.1:{}", kPprofPort);
  base::Logf("[pprof] listening on http://{}/debug/pprof/ (Bearer-gated)", addr);
  http::Limits limits;
  limits.io_threads = 1;
  limits.max_tasks = 8;
  auto server = http::Server::Listen("127.0.0.1", kPprofPort, std::nullopt, limits);
  if (!server) {
    base::Logf("[pprof] exited: {}", server.error());
    return;
  }
  http::Server* srv = server->get();
  std::stop_callback on_stop(st, [srv] { srv->Shutdown(std::chrono::seconds(1)); });
  auto handler = hostAllowlistMiddleware(
      hostAllowlist(kPprofPort),
      authMiddleware([router](const http::Request& req, http::Response& res) { router->Serve(req, res); }));
  auto res = srv->Serve(std::move(handler));
  base::Logf("[pprof] exited: {}", res ? std::string("<nil>") : res.error().message());
}

std::mutex serviceMu;
base::TaskGroup* runningTasks = nullptr;
uint64_t runNumber = 0;

// The service of one Run: the only place where its service-wide tasks
// start (profiling listener, start-up sweep, orphan collector, unattended
// registration and what it starts); tunnels become live in the tunnel
// manager (tunnels.cpp). When it goes, every live tunnel is disconnected
// and every task joined.
class Service {
 public:
  Service() {
    std::lock_guard lk(serviceMu);
    runningTasks = &tasks_;
    ++runNumber;
  }
  ~Service() {
    {
      std::lock_guard lk(serviceMu);
      runningTasks = nullptr;
    }
    // Tunnels first: their tasks remove the interfaces' filters.
    shutdownTunnels();
    if (gc_) gc_->StopAndJoin();
    tasks_.StopAndJoin(kShutdownGrace);
  }

  void StartBackground() {
    auto& d = deps();
    if (base::EnvSwitch("QUILLMESH_PPROF")) tasks_.Spawn("qm-pprof", runPprof);
    d.stopTunnelHelper();
    removeStaleTempFiles(base::JoinPath(d.dataDir(), "tunnels"));
    SweepDuplicateTunnels();
    HydrateAuthHealth();
    tasks_.Spawn("qm-fw-sweep", [](std::stop_token) { SweepOrphanFirewallRules(); });
    gc_ = StartFirewallOrphanGC();
    // Unattended registration; whatever its outcome, the screen-share
    // signalling starts after it.
    tasks_.Spawn("qm-autoconnect",
                 [](std::stop_token st) { AutoConnect(base::WithStopToken(base::Context::Background(), st)); });
  }

 private:
  base::TaskGroup tasks_;
  TaskPtr gc_;
};

}  // namespace

std::pair<base::TaskGroup*, uint64_t> serviceTasks() {
  std::lock_guard lk(serviceMu);
  return {runningTasks, runningTasks ? runNumber : 0};
}

Status Run(const base::Context& ctx, int port, bool headless, const std::string& server_url,
           const std::string& ver) {
  serverURL = server_url;
  version = ver;
  dashboard::Configure(server_url);

  if (!server_url.empty())
    Say(fmt::format("API: {}\n", server_url));
  else
    Say("Warning: no server URL configured. Run 'quillmesh login' first.\n");

  auto& d = deps();
  d.ensureACLs(d.dataDir());
  // The service's accepted router keys live with its data.
  deploy::knownHostsPath = [dir = d.dataDir()]() -> Result<std::string> { return dir + "/known_hosts"; };
  if (const std::string ca = base::Getenv("QMESH_TEST_CA_FILE"); !ca.empty()) deploy::caFileOverride = ca;  // tests only
  if (const std::string ms = base::Getenv("QMESH_TEST_RESTART_WAIT_MS"); !ms.empty())  // tests only
    dashboard::settings.restart_wait = std::chrono::milliseconds(std::atol(ms.c_str()));

  auto identity = LoadOrGenerateCert();
  if (!identity) return Fail(Wrapf(identity.error(), "TLS cert failed: {}", identity.error()));

  const std::string token_path = d.tokenPath();
  auto token = d.loadOrCreateTokenFile(token_path);
  if (!token) return Fail(Wrapf(token.error(), "daemon auth token: {}", token.error()));
  base::Logf("[daemon-auth] token loaded from {} (len={})", token_path, token->size());

  // Screen sharing lives as long as this run; stopped (its tasks joined)
  // on every way out.
  auto share = startScreenShare();
  struct StopShare {
    ~StopShare() { stopScreenShare(); }
  } stop_share;
  auto router = std::make_shared<Router>();
  registerRoutes(*router, share.get());

  std::unique_ptr<http::Server> server;
  std::optional<Error> last;
  for (int i = 0; i < 5; ++i) {
    auto s = http::Server::Listen("127.0.0.1", port + i, *identity);
    if (s) {
      server = std::move(*s);
      break;
    }
    last = s.error();
  }
  if (!server) return Failf("failed to listen on ports {}-{}: {}", port, port + 4, *last);
  const int bound = server->Port();
  Say(fmt::format("Listening on https://127.0.0.1:{} (wss)\n", bound));
  Say("Waiting for dashboard connection...\n");

  // Declared after the server: it goes first, once serving has ended.
  Service service;
  service.StartBackground();

  auto handler = hostAllowlistMiddleware(
      hostAllowlist(bound),
      authMiddleware([router](const http::Request& req, http::Response& res) { router->Serve(req, res); }));

  // Ends with the caller's context, or when serving ends by itself.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  http::Server* srv = server.get();
  std::jthread shutdown_task([run_ctx = run_ctx, srv] {
    run_ctx.Wait();
    srv->Shutdown(kShutdownGrace);
  });

  Status result = Ok();
  if (headless) {
    auto st = server->Serve(std::move(handler));
    if (!st && !st.error().Is(http::ErrServerClosed)) result = Fail(st.error());
  } else {
    {
      std::lock_guard lk(servingMu);
      serving = srv;
    }
    d.runWithTray(
        [srv, &handler, &result] {
          auto st = srv->Serve(std::move(handler));
          if (!st && !st.error().Is(http::ErrServerClosed)) {
            base::Logf("[daemon] serve: {}", st.error());
            result = Fail(st.error());
          }
        },
        ver);
    std::lock_guard lk(servingMu);
    serving = nullptr;
  }
  cancel();
  shutdown_task.join();
  return result;
}

}  // namespace qmesh::daemon

/*
 * Runs the local service from start to shutdown. Run builds a backend from its options, and Serve
 * loads certificate and token, starts screen sharing, binds a port and serves the LocalAPI chain
 * until the context ends or serving stops. The token has to be in place before requests arrive,
 * and the backend has to stop before the server object goes. The profiling server in runPprof uses
 * the same host and token checks on its own port.
 */
#include "client/internal/daemon/server.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/enroll.h"
#include "client/internal/daemon/routetable.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/tlsident.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

namespace {

constexpr int kPprofPort = 6060;
constexpr auto kShutdownGrace = std::chrono::seconds(5);
void Say(std::string_view text) {
  // Flushed at once, because stdout is usually block-buffered when it goes to a pipe or file and
  // the lines would show up late.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::set<std::string> hostAllowlist(int port) {
  return {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port), fmt::format("localhost:{}", port)};
}

http::Handler hostAllowlistMiddleware(std::set<std::string> allowed, http::Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](const http::Request& req, http::Response& res) {
    if (req.host.empty()) {
      base::Logf("[daemon-auth] reject (host): empty Host from {} on {}", req.remote_addr, req.path);
      return res.Text(403, "host not allowed");
    }
    // The entries are lower case, so the header is lowered before the lookup and LOCALHOST:9876 is
    // accepted too.
    if (!allowed.count(base::ToLower(req.host))) {
      base::Logf("[daemon-auth] reject (host): {} not in allowlist (from {} on {})", base::GoQuote(req.host),
                 req.remote_addr, req.path);
      return res.Text(403, "host not allowed");
    }
    next(req, res);
  };
}

// A trailing slash makes the pattern match everything below it; otherwise only the exact path
// matches. Registering a pattern again replaces its handler.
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
    // Keeps the longest matching prefix, whatever order the map yields them in.
    if (req.path.size() >= prefix.size() && req.path.compare(0, prefix.size(), prefix) == 0 &&
        prefix.size() > best_len) {
      best = &h;
      best_len = prefix.size();
    }
  }
  if (best) return (*best)(req, res);
  res.Text(404, "404 page not found");
}

void handleHealth(Backend& backend, const http::Request& req, http::Response& res) {
  // Set before the OPTIONS branch, because a browser's preflight needs these fields just as the
  // real answer does.
  res.Set("Access-Control-Allow-Origin", "*");
  res.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  // The doubled braces are fmt's escapes for the literal braces of the JSON object.
  res.RawJSON(200, fmt::format(R"({{"status":"ok","version":"{}"}})", backend.Version()));
}

// Blocks until the stop token fires or serving ends. Failures are only logged, so a port in use
// does not affect the rest of the service.
void runPprof(Backend& backend, std::stop_token st) {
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
  // If the stop was already requested, the callback runs right here. It is declared after the
  // server and so is destroyed first, which keeps it from touching a server that is gone.
  std::stop_callback on_stop(st, [srv] { srv->Shutdown(std::chrono::seconds(1)); });
  // The profiling paths have no entry in the route table, and the guard asks for the local token
  // on such paths.
  auto handler = hostAllowlistMiddleware(
      hostAllowlist(kPprofPort),
      authMiddleware([&backend](std::string_view authorization) { return backend.CheckLocalToken(authorization); },
                     [router](const http::Request& req, http::Response& res) { router->Serve(req, res); }));
  auto res = srv->Serve(std::move(handler));
  base::Logf("[pprof] exited: {}", res ? std::string("<nil>") : res.error().message());
}

Status Run(const base::Context& ctx, int port, bool headless, const std::string& server_url, const std::string& ver,
           const std::function<void(Backend::Options&)>& customise) {
  Backend::Options options = ServiceOptions(server_url, ver);
  // Runs before the backend exists, so the caller can replace options that the backend is then
  // built from.
  if (customise) customise(options);
  Backend backend(std::move(options));
  return Serve(backend, ctx, port, headless);
}

Status Serve(Backend& backend, const base::Context& ctx, int port, bool headless) {
  const std::string& server_url = backend.ServerURL();

  if (!server_url.empty())
    Say(fmt::format("API: {}\n", server_url));
  else
    Say("Warning: no server URL configured. Run 'quillmesh login' first.\n");

  const auto& d = backend.Hooks();
  d.ensureACLs(d.dataDir());

  auto identity = LoadOrGenerateCert(d);
  if (!identity) return Fail(Wrapf(identity.error(), "TLS cert failed: {}", identity.error()));

  const std::string token_path = d.tokenPath();
  auto token = d.loadOrCreateTokenFile(token_path);
  if (!token) return Fail(Wrapf(token.error(), "daemon auth token: {}", token.error()));
  // Logs the length only, which keeps the token itself out of the log.
  base::Logf("[daemon-auth] token loaded from {} (len={})", token_path, token->size());
  backend.SetLocalToken(std::move(*token));

  // Screen sharing lives as long as this run; the backend stops it (its
  // tasks joined) on every way out.
  backend.StartScreenShare();

  std::unique_ptr<http::Server> server;
  std::optional<Error> last;
  // Tries five ports in a row, so 9876 means 9876 to 9880, and takes the first that binds. A
  // failed attempt stores its error, so last is set whenever the loop ends without a server.
  for (int i = 0; i < 5; ++i) {
    auto s = http::Server::Listen("127.0.0.1", port + i, *identity);
    if (s) {
      server = std::move(*s);
      break;
    }
    last = s.error();
  }
  if (!server) {
    // Needed here because the guard object that stops the backend is only declared further down.
    backend.Stop();
    return Failf("failed to listen on ports {}-{}: {}", port, port + 4, *last);
  }
  // May be higher than the port asked for. The allow-list must use this one, or clients of a
  // fallback port would get 403.
  const int bound = server->Port();
  Say(fmt::format("Listening on https://127.0.0.1:{} (wss)\n", bound));
  Say("Waiting for dashboard connection...\n");

  // Declared after the server: the backend stops once serving has ended,
  // before the server goes.
  struct StopBackend {
    Backend& b;
    ~StopBackend() { b.Stop(); }
  } stop_backend{backend};
  backend.StartBackground();

  auto handler = LocalAPI(backend, bound);

  // Ends with the caller's context, or when serving ends by itself.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  http::Server* srv = server.get();
  // Waits on its own thread because this one is busy serving; Shutdown is what makes Serve return.
  std::jthread shutdown_task([run_ctx = run_ctx, srv] {
    run_ctx.Wait();
    srv->Shutdown(kShutdownGrace);
  });

  Status result = Ok();
  backend.SetServing(srv);
  if (headless) {
    auto st = server->Serve(std::move(handler));
    // ErrServerClosed is the normal end after Shutdown and leaves the result Ok.
    if (!st && !st.error().Is(http::ErrServerClosed)) result = Fail(st.error());
  } else {
    // The callback uses handler and result from this stack frame, so runWithTray must not return
    // before the callback has ended.
    d.runWithTray(backend, [srv, &handler, &result] {
      auto st = srv->Serve(std::move(handler));
      if (!st && !st.error().Is(http::ErrServerClosed)) {
        base::Logf("[daemon] serve: {}", st.error());
        result = Fail(st.error());
      }
    });
  }
  // Withdraws the pointer before the server is destroyed at the end of this function.
  backend.SetServing(nullptr);
  // Has to come before the join: when serving ended by itself, the task would otherwise still be
  // waiting on the context and the join would hang.
  cancel();
  shutdown_task.join();
  return result;
}

}  // namespace qmesh::daemon

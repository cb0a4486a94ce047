// The end user's commands: import, connect, disconnect, connections and
// connections remove. Each acts through the background service when it
// answers; without one, import registers by itself and connect runs the
// tunnels in this process until it is interrupted.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iomanip>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/url.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/testswitches.h"
#include "client/cmd/agent_cmds.h"
#include "client/cmd/cmd.h"
#include "client/internal/localapi/localapi.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/paths.h"
#include "client/internal/config/qmesh_file.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/enroll.h"
#include "platform/console/console.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::cmd {

namespace {

const std::string kBase(localapi::kDaemonBase);

// Site names are compared through this on both sides; agent IDs are compared exactly.
std::string lower(std::string_view s) { return base::ToLower(s); }

// Printed as a pair. `disconnect` and `connections` then succeed, while `connections remove`
// fails.
constexpr const char* kNoDaemon1 = "No running Quillmesh daemon found.\n";
constexpr const char* kNoDaemon2 = "Make sure the Quillmesh Windows service is running (Services.msc → Quillmesh).\n";

// Standalone import's record store must take a new file before the
// single-use enrolment token is spent on a registration.
Status checkTunnelDirWritable() {
  const std::string dir = config::TunnelDir();
  if (auto st = base::MkdirAll(dir, 0700); !st)
    return Fail(Wrapf(st.error(), "cannot store connections in {}: {}", dir, st.error()));
  // The process ID keeps two imports running at once from colliding on the same probe file.
  const std::string probe = base::JoinPath(dir, ".write-test-" + std::to_string(::getpid()));
  // The result is examined after the removal, so the probe is cleaned up whichever way the write
  // went.
  auto st = base::WriteNewFile(probe, "", 0600);
  (void)base::RemoveIfExists(probe);  // a probe left behind is harmless
  if (!st) return Fail(Wrapf(st.error(), "cannot store connections in {}: {}", dir, st.error()));
  return Ok();
}

// The last argument is free text: the directory for a standalone import, a phrase for one the
// daemon keeps.
void printRegistered(Invocation& inv, const std::string& site, const std::string& address, const std::string& stored) {
  inv.Out() << "Registered successfully!\n"
            << "  Site:    " << site << "\n"
            << "  VPN IP:  " << address << "\n"
            << "  Stored:  " << stored << "\n"
            << "\n"
            << "Use the tray menu or 'qmesh connect' to start the VPN tunnel.\n";
}

// Passes the file's fields, enrolment token included, to the daemon, which does the registering.
// The site and address printed at the end come from its answer, not from the file.
Status importViaURL(Invocation& inv, const localapi::DaemonHTTPClient& client, const std::string& base_url,
                    const config::QmeshFile& f) {
  inv.Out() << fmt::format("Registering with {} (site: {}, user: {}) via daemon...\n", f.Server, f.SiteName,
                           f.UserName);
  // Shows the line before a call that may block for as long as the import timeout.
  inv.Out().flush();
  const base::Json body{{"version", f.Version},
                        {"server", f.Server},
                        {"token", f.Token},
                        {"siteName", f.SiteName},
                        {"userName", f.UserName}};
  auto res = client.Post(base_url + "/tunnels/import", "application/json", base::ToJSON(body));
  if (!res) return Fail(Wrapf(res.error(), "posting /tunnels/import: {}", res.error()));
  // Handled ahead of the other errors, so the body of a 401 is not shown.
  if (res->status == 401) return Fail(localapi::surfaceDaemonHTTPError(401, ""));
  if (res->status >= 400) {
    // A JSON body with a non-empty "error" string gives the best message: {"error":"token used"}
    // becomes "daemon import failed: token used". Anything else, such as plain text, falls through
    // to the general message with the trimmed body.
    if (auto j = base::ParseJSON(res->body); j && j->is_object()) {
      if (auto e = j->find("error"); e != j->end() && e->is_string() && !e->get<std::string>().empty())
        return Failf("daemon import failed: {}", e->get<std::string>());
    }
    return Fail(localapi::surfaceDaemonHTTPError(res->status, base::TrimSpace(res->body)));
  }
  auto j = base::ParseJSON(res->body);
  // An array, string or number is turned into an error here, so that bad JSON and JSON of the
  // wrong kind leave through the same check below. Null is let through to the table, just as Go's
  // decoder accepts null for a struct.
  if (j && !j->is_object() && !j->is_null())
    j = std::unexpected(Errorf("json: cannot unmarshal {} into Go value of type cmd.importResp",
                               base::JsonKindName(*j)));
  if (!j) return Fail(Wrapf(j.error(), "decoding daemon response: {}", j.error()));
  struct ImportResp {
    std::string siteName, address;
  };
  // Built on the first call and reused. agentId is checked but has no member to go to, as nothing
  // here needs its value.
  static const auto table = base::JsonTable<ImportResp>("cmd.importResp")
                                .Str("siteName", &ImportResp::siteName)
                                .Str("address", &ImportResp::address)
                                .StrChecked("agentId");
  auto answer = table.Read(*j);
  if (!answer) return Fail(Wrapf(answer.error(), "decoding daemon response: {}", answer.error()));
  printRegistered(inv, answer->siteName, answer->address, "daemon-managed (visible to root-mode `qmesh connect`)");
  return Ok();
}

// Registers from this process and leaves the connection in the tunnel directory, for a later
// `connect` without a daemon to pick up.
Status importStandalone(const Services& s, Invocation& inv, const config::QmeshFile& f) {
  inv.Out() << fmt::format("Registering with {} (site: {}, user: {})...\n", f.Server, f.SiteName, f.UserName);
  inv.Out().flush();
  // Has to stay ahead of the registration: if this fails, the token is still unspent and the same
  // file can be imported again.
  QM_CHECK(checkTunnelDirWritable());
  QM_TRY(const config::TunnelConfig t,
         daemon::RegisterStandalone(s.standalone.enrolment, f, "qmesh-cli/" + s.version, s.version,
                                    [&inv](const Error& e) {
                                      // The callback returns nothing, so it can report a device
                                      // secret that was not saved but cannot stop the import.
                                      inv.Err() << "Warning: could not save device secret: " << e.message() << "\n";
                                    }));
  const std::string site = t.SiteName, address = t.Address;
  printRegistered(inv, site, address, config::TunnelDir());
  return Ok();
}

Status runImport(const Services& s, Invocation& inv) {
  // at() throws if the argument is missing, so the command line has to require it before this body
  // runs.
  const std::string& file = inv.args.at(0);
  QM_TRY(auto f, config::ParseQmeshFile(file));
  // Checked before the two paths part, so a server that is refused is refused with or without a
  // daemon.
  if (auto st = daemon::ValidateEnrolmentServer(s.standalone.enrolment, f.Server); !st)
    return Fail(Wrapf(st.error(), "qmesh file {}: {}", file, st.error()));
  const auto client = daemonClient(s, localapi::kDaemonImportTimeout);
  // The choice is made once. If the daemon answers here and the import then fails, there is no
  // second try from this process, since the daemon may already have spent the single-use token.
  if (localapi::daemonReachable(client, kBase)) return importViaURL(inv, client, kBase, f);
  return importStandalone(s, inv, f);
}

// ---- connect -----------------------------------------------------------

Status connectViaURL(Invocation& inv, const localapi::DaemonHTTPClient& client, const std::string& base_url,
                     const std::vector<std::string>& names) {
  auto sites = localapi::fetchDaemonSites(client, base_url);
  if (!sites) return Fail(Wrapf(sites.error(), "listing sites from daemon: {}", sites.error()));
  if (sites->empty()) return Fail("no connections registered. Import a .qmesh file first");
  std::vector<localapi::daemonSite> kept = *sites;
  if (!names.empty()) {
    // Lower-cased names in a set, so a name given twice or in another case still asks for a site
    // once.
    std::set<std::string> want;
    for (const auto& n : names) want.insert(lower(n));
    // A name without a match is passed over as long as some site is left: with sites oslo and
    // bergen, the names Oslo and Rome keep oslo. The error below appears when nothing is left, and
    // quotes the first name.
    std::erase_if(kept, [&](const localapi::daemonSite& s) { return !want.count(lower(s.siteName)); });
    if (kept.empty()) return Failf("no connection found for site {}", base::GoQuote(names[0]));
  }
  size_t failed = 0;
  for (const auto& s : kept) {
    inv.Out() << "Connecting to " << s.siteName << " via daemon...\n";
    // A status below 400 means the daemon took the request, not that the tunnel is up, hence the
    // hint to look at `qmesh status`.
    auto res = client.Post(fmt::format("{}/sites/{}/connect", base_url, s.agentId), "application/json", std::nullopt);
    if (!res) {
      inv.Out() << "  Failed: " << res.error().message() << "\n";
      ++failed;
    } else if (res->status < 400) {
      inv.Out() << "  Requested (daemon will dial; check `qmesh status` for state)\n";
    } else {
      inv.Out() << "  Failed: " << localapi::surfaceDaemonHTTPError(res->status, base::TrimSpace(res->body)).message()
                << "\n";
      ++failed;
    }
    inv.Out().flush();
  }
  // Partial success counts as success: two failures out of three return Ok, three out of three an
  // error. kept cannot be empty here, so zero failures do not match.
  if (failed == kept.size()) return Failf("all {} connect request(s) failed", failed);
  return Ok();
}

// Until the command ends (its token is stopped).
void heartbeatLoop(const Services& s, const config::TunnelConfig& rec, const std::stop_token& st) {
  const std::string url = base::TrimTrailingSlashes(rec.ServerURL) + "/api/agent/heartbeat";
  const std::string body =
      base::ToJSON(base::Json{{"capabilities", base::Json::array()}, {"tunnelStatus", "connected"}, {"version", s.version}});
  // Nothing notifies this pair. They serve as a sleep that a stop request can cut short, which
  // needs condition_variable_any because the plain condition_variable has no overload that takes a
  // stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lk(mu);
      // The predicate stays false, so the wait ends by timeout or by a stop, and stop_requested
      // tells which. Waiting comes first in the loop, so the first heartbeat goes out one full
      // interval after the tunnel starts.
      if (cv.wait_for(lk, st, s.standalone.heartbeatInterval, [] { return false; }) || st.stop_requested())
        return;
    }
    // The stop token is not passed on, so a stop during this call takes effect when the call
    // returns.
    auto status = s.standalone.postHeartbeat(url, rec.AgentToken, body);
    // A failed or refused heartbeat is logged and the loop carries on; the tunnel itself is not
    // touched.
    if (!status) {
      base::Logf("[heartbeat] {}: failed: {}", rec.SiteName, status.error());
    } else if (*status >= 400) {
      base::Logf("[heartbeat] {}: server returned {}", rec.SiteName, *status);
    }
  }
}

// Runs the tunnels inside this process. They live until the interrupt, and each one that starts
// gets its own heartbeat task.
Status connectStandalone(const Services& s, Invocation& inv) {
  auto listed = s.standalone.listTunnels();
  if (!listed || listed->empty()) return Fail("no connections registered. Import a .qmesh file first");
  std::vector<config::TunnelConfig> kept = *listed;
  if (!inv.args.empty()) {
    const std::string want = lower(inv.args[0]);
    // Every record with that site name stays, so several may be started for one name.
    std::erase_if(kept, [&](const config::TunnelConfig& t) { return lower(t.SiteName) != want; });
    if (kept.empty()) return Failf("no connection found for site {}", base::GoQuote(inv.args[0]));
  }
  // Declared before the task group, so on any way out the heartbeats are destroyed ahead of the
  // tunnels they report on.
  std::vector<std::shared_ptr<tunnel::Tunnel>> started;
  base::TaskGroup heartbeats;  // stopped and joined when the command ends
  for (const auto& t : kept) {
    inv.Out() << "Connecting to " << t.SiteName << "...\n";
    inv.Out().flush();
    auto tun = s.standalone.startTunnel(tunnel::StartConfigOf(t));
    if (!tun) {
      inv.Out() << "  Failed: " << tun.error().message() << "\n";
      // One tunnel that will not start does not hold back the rest; the command fails further down
      // if none did.
      continue;
    }
    inv.Out() << "  Connected on " << (*tun)->Name() << " (VPN IP: " << (*tun)->VpnIP() << ")\n";
    started.push_back(*tun);
    // The record is copied into the task, while the services are borrowed. The borrowing holds
    // because the tasks are joined before this function returns.
    heartbeats.Spawn("qm-heartbeat", [t, &s](std::stop_token st) { heartbeatLoop(s, t, st); });
  }
  if (started.empty()) return Fail("failed to connect any tunnels");
  inv.Out() << "\n" << started.size() << " tunnel(s) active. Press Ctrl+C to disconnect.\n";
  inv.Out().flush();
  // Blocks here for the whole life of the tunnels.
  s.standalone.waitForInterrupt();
  inv.Out() << "\nDisconnecting...\n";
  // Heartbeats end first, because each one reports the tunnel as "connected" and should not be
  // sent once the tunnels are being stopped.
  heartbeats.StopAndJoin();
  for (const auto& t : started) t->Stop();
  inv.Out().flush();
  return Ok();
}

Status runConnect(const Services& s, Invocation& inv) {
  // Tested before anything else, so that `qmesh connect office.qmesh` points to `qmesh import` and
  // does not end in a complaint about an unknown site.
  if (!inv.args.empty() && localapi::looksLikeFilePath(inv.args[0]))
    return Failf("argument {} looks like a file path. To import a .qmesh file, use:\n    qmesh import {}",
                 base::GoQuote(inv.args[0]), inv.args[0]);
  const auto client = daemonClient(s, localapi::kDaemonCallTimeout);
  if (localapi::daemonReachable(client, kBase)) return connectViaURL(inv, client, kBase, inv.args);
  return connectStandalone(s, inv);
}

// ---- disconnect ----------------------------------------------------------

Status disconnectViaURL(Invocation& inv, const localapi::DaemonHTTPClient& client, const std::string& base_url,
                        const std::vector<std::string>& names) {
  // Without names, a single request stops everything, and the site list is not fetched.
  if (names.empty()) {
    auto res = client.Post(base_url + "/tunnels/disconnect", "application/json", std::nullopt);
    if (!res) return Fail(Wrapf(res.error(), "posting /tunnels/disconnect: {}", res.error()));
    if (res->status >= 400) return Fail(localapi::surfaceDaemonHTTPError(res->status, ""));
    inv.Out() << "Disconnect requested from daemon. All tunnels are stopping.\n";
    return Ok();
  }
  auto sites = localapi::fetchDaemonSites(client, base_url);
  if (!sites) return Fail(Wrapf(sites.error(), "listing sites from daemon: {}", sites.error()));
  std::set<std::string> want;
  for (const auto& n : names) want.insert(lower(n));
  std::vector<localapi::daemonSite> kept = *sites;
  std::erase_if(kept, [&](const localapi::daemonSite& s) { return !want.count(lower(s.siteName)); });
  // Also the answer when the daemon has no sites at all, since that case is not told apart here as
  // it is for connect.
  if (kept.empty()) return Failf("no connection found for site {}", base::GoQuote(names[0]));
  size_t failed = 0;
  for (const auto& s : kept) {
    inv.Out() << "Disconnecting " << s.siteName << " via daemon...\n";
    auto res =
        client.Post(fmt::format("{}/sites/{}/disconnect", base_url, s.agentId), "application/json", std::nullopt);
    if (!res) {
      inv.Out() << "  Failed: " << res.error().message() << "\n";
      ++failed;
    } else if (res->status >= 400) {
      inv.Out() << "  Failed: " << localapi::surfaceDaemonHTTPError(res->status, "").message() << "\n";
      ++failed;
    }
  }
  // Same rule as for connect: an error when every request failed, and kept holds at least one
  // site.
  if (failed == kept.size()) return Failf("all {} disconnect request(s) failed", failed);
  return Ok();
}

Status runDisconnect(const Services& s, Invocation& inv) {
  const auto client = daemonClient(s, localapi::kDaemonCallTimeout);
  if (localapi::daemonReachable(client, kBase)) return disconnectViaURL(inv, client, kBase, inv.args);
  // Not a failure. A tunnel run by a standalone `qmesh connect` belongs to that process and ends
  // with its interrupt, so from here the user can just be told how.
  inv.Out() << kNoDaemon1 << kNoDaemon2
            << "If you started a tunnel with `qmesh connect` in another terminal,\n"
            << "send Ctrl+C to that process to disconnect.\n";
  return Ok();
}

// ---- connections -----------------------------------------------------------

std::string padded(const std::string& s, size_t width) {
  // Counts characters, not bytes, so accented names line up: "Zürich" is 7 bytes in UTF-8 but 6
  // characters and gets 14 spaces in a column of 20. Text at or over the width is kept whole and
  // pushes the next column right; the comparison also keeps the unsigned subtraction from
  // wrapping.
  const size_t n = base::RuneCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

Status runConnections(const Services& s, Invocation& inv) {
  const auto client = daemonClient(s, localapi::kDaemonCallTimeout);
  if (!localapi::daemonReachable(client, kBase)) {
    inv.Out() << kNoDaemon1 << kNoDaemon2;
    return Ok();
  }
  auto sites = localapi::fetchDaemonSites(client, kBase);
  if (!sites) return Fail(Wrapf(sites.error(), "listing sites from daemon: {}", sites.error()));
  if (sites->empty()) {
    inv.Out() << "No connections registered. Import a .qmesh file with 'qmesh import <file>'.\n";
    return Ok();
  }
  inv.Out() << padded("SITE", 20) << " " << padded("VPN IP", 18) << " " << padded("ENDPOINT", 40) << "\n";
  // An address wider than its column is not cut, so no value is lost from the listing.
  for (const auto& site : *sites)
    inv.Out() << padded(site.siteName, 20) << " " << padded(site.address, 18) << " "
              << padded(site.serverURL.empty() ? "(unknown)" : site.serverURL, 40) << "\n";
  return Ok();
}

Status runConnectionsRemove(const Services& s, Invocation& inv) {
  const auto client = daemonClient(s, localapi::kDaemonCallTimeout);
  if (!localapi::daemonReachable(client, kBase)) {
    inv.Out() << kNoDaemon1 << kNoDaemon2;
    // Unlike the listing, this reports failure, because the removal that was asked for did not
    // happen.
    return Fail("cannot remove connection without a running daemon");
  }
  auto sites = localapi::fetchDaemonSites(client, kBase);
  if (!sites) return Fail(Wrapf(sites.error(), "listing sites from daemon: {}", sites.error()));
  const std::string& arg = inv.args.at(0);
  // Matches a site name in any case or an agent ID exactly, and the first hit wins. If two
  // connections share a site name, the agent ID picks the right one.
  auto it = std::find_if(sites->begin(), sites->end(), [&](const localapi::daemonSite& site) {
    return lower(site.siteName) == lower(arg) || site.agentId == arg;
  });
  if (it == sites->end()) return Failf("connection {} not found", base::GoQuote(arg));
  localapi::DaemonRequest del;
  del.method = "DELETE";
  // The request goes by agent ID even when the user gave a site name.
  del.url = kBase + "/sites/" + it->agentId;
  del.ctx = base::Context::Background();
  auto res = client.Do(del);
  if (!res) return Fail(Wrapf(res.error(), "removing connection via daemon: {}", res.error()));
  if (res->status >= 400) return Fail(localapi::surfaceDaemonHTTPError(res->status, base::TrimSpace(res->body)));
  inv.Out() << "Removed connection to " << it->siteName << ".\n";
  return Ok();
}

}  // namespace

// Wires each hook to the real system. Tests can replace single members and leave the commands
// above unchanged.
StandaloneHooks SystemStandaloneHooks() {
  StandaloneHooks h;
  h.listTunnels = [] { return config::ListTunnels(config::SystemKeystore()); };
  h.startTunnel = [](const tunnel::Config& c) { return tunnel::Start(c, tunnel::SystemPlatform()); };
  // The handler may run on another thread, so done is guarded by the mutex. Any control event ends
  // the wait, not just Ctrl+C.
  h.waitForInterrupt = [] {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The order of declarations matters. The handler uses mu, cv and done, so it is declared after
    // them and removed before they go. The lock below comes later still and is released first, so
    // a handler waiting for mu can finish.
    platform::console::ScopedCtrlHandler ctrl([&](platform::console::CtrlEvent) {
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // Testing done first means an interrupt that came before the wait began is not missed.
    cv.wait(lk, [&] { return done; });
  };
  // One client for every heartbeat of the run, made at the first.
  struct LazyClient {
    std::once_flag once;
    std::shared_ptr<platform::httpclient::Client> client;
  };
  // The state sits behind a shared pointer because std::function must be copyable and a once_flag
  // is not. Copies of the hook therefore share one client as well.
  h.postHeartbeat = [lazy = std::make_shared<LazyClient>()](const std::string& url, const std::string& token,
                                                             const std::string& body) -> Result<int> {
    // Several heartbeat tasks may get here at the same moment; one makes the client and the others
    // wait for it.
    std::call_once(lazy->once, [&] {
      platform::httpclient::Options o;
      // Also limits how long a heartbeat under way can delay the end of `connect`, which joins its
      // tasks.
      o.timeout = std::chrono::seconds(10);
      lazy->client = std::make_shared<platform::httpclient::Client>(o);
    });
    const auto& client = lazy->client;
    platform::httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.body = body;
    // A transport failure is returned as an error. An HTTP status such as 503 is a normal result,
    // which the heartbeat loop judges for itself.
    QM_TRY(auto res, client->Do(base::Context::Background(), req));
    return res.status;
  };
  // Without the switch, the default from the struct stays in force.
  if (const auto every = base::TestSwitchesFromEnv().heartbeatInterval) h.heartbeatInterval = *every;
  h.enrolment = daemon::DefaultAgentDeps();
  return h;
}

// The keys are full command paths, so `connections remove` has a body of its own beside
// `connections`.
void AddAgentBodies(BodyTable& bodies, const Services& s) {
  bodies["import"].run = withServices(s, runImport);
  bodies["connect"].run = withServices(s, runConnect);
  bodies["disconnect"].run = withServices(s, runDisconnect);
  bodies["connections"].run = withServices(s, runConnections);
  bodies["connections remove"].run = withServices(s, runConnectionsRemove);
}

}  // namespace qmesh::cmd

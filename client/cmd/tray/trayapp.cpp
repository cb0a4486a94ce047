/*
 * Builds the tray menu and keeps it in line with the background service by polling its local HTTP
 * API from one task. Each pass fetches sites, screen-share status and settings, firewall state and
 * queued actions, and puts the results both into the menu items and into atomics. Click handlers
 * read those atomics to choose the request they post, and a later pass shows the outcome. Approval
 * requests wait for the user in tasks of their own, so the poll goes on meanwhile. The menu items
 * must exist before the poll task starts, and the tray must have quit before the application is
 * destroyed.
 */
#include "client/cmd/tray/trayapp.h"

#include <cstdlib>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/config/config.h"
#include "client/cmd/cmd.h"
#include "client/internal/logging/logging.h"
#include "platform/console/console.h"

namespace qmesh::cmd::trayapp {

namespace {

constexpr const char* kJSON = "application/json";

// A key's value of a decoded object, or the fallback when absent or of
// another type.
template <typename T>
T field(const base::Json& j, const char* key, T fallback) {
  // The polls pass list elements in unchecked, so a bare number or string among the sites gives a
  // record of fallbacks instead of an error.
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  // A value of the wrong type makes get throw; catching it here keeps one bad field from ending
  // the whole poll pass.
  try {
    return it->get<T>();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Compares the new text with the one stored for this endpoint and logs only a difference, so an
// outage does not add a line every poll interval. A null err counts as success and drops the
// record.
void TrayApp::logPollError(const std::string& endpoint, const Error* err) {
  if (!err) {
    clearPollError(endpoint);
    return;
  }
  const std::string text = err->message();
  // Stays empty when the endpoint has no record, so a first failure differs from it and is logged.
  // The lock covers just the map access, not the logging.
  std::string old;
  {
    std::lock_guard lk(pollErrMu_);
    auto& m = pollErrors_;
    if (auto it = m.find(endpoint); it != m.end()) old = it->second;
    m[endpoint] = text;
  }
  if (text == old) return;
  base::Logf("[tray] /{} poll failed: {}", endpoint, text);
}

// Forgetting the text makes the next outage count as new, even when its error reads the same as
// the last one.
void TrayApp::clearPollError(const std::string& endpoint) {
  std::lock_guard lk(pollErrMu_);
  pollErrors_.erase(endpoint);
}

// The state a click asked for is read back from the optimistic title: "On" in it means enabled.
// With "Screen Sharing: On (starting...)" and enabled still false the two differ, so the title is
// kept and not cleared. Once enabled is true they agree, and the result is "Screen Sharing: On"
// with clear set. The search is case-sensitive, so a reworded title must keep this property.
std::pair<std::string, bool> computeShareTitle(bool enabled, bool tunnel_up, const std::string& optimistic) {
  if (!optimistic.empty() && enabled != (optimistic.find("On") != std::string::npos)) return {optimistic, false};
  // Enabled wins over the tunnel state: sharing that is on reads "On" even with no tunnel up.
  const std::string title = enabled ? "Screen Sharing: On" : tunnel_up ? "Screen Sharing: Off" : "Screen Sharing (no tunnel)";
  return {title, !optimistic.empty()};
}

TrayApp::TrayApp(Tray& tray, localapi::DaemonHTTPClient client, Options opts)
    : tray_(tray), client_(std::move(client)), opts_(std::move(opts)) {}

// Click handlers and tasks capture this and use its members, so both are joined before any member
// goes away. The poll loop watches the tray's quitting state and not its stop token, so joining it
// before the tray has quit would block.
TrayApp::~TrayApp() {
  tray_.JoinClicks();
  tasks_.StopAndJoin();
}

// An HTTP error status still arrives as a response, not as a failed Result; callers that care must
// look at the status themselves.
Result<localapi::DaemonResponse> TrayApp::get(const std::string& path) {
  localapi::DaemonRequest r;
  r.url = opts_.baseURL + path;
  r.headers = {{"Content-Type", kJSON}};
  return client_.Do(r);
}

// With nullopt there is no body, as for the site connect and disconnect requests; the enable and
// regenerate requests send an empty JSON object instead.
Result<localapi::DaemonResponse> TrayApp::post(const std::string& path, std::optional<std::string> body) {
  return client_.Post(opts_.baseURL + path, kJSON, std::move(body));
}

// The time is kept as a raw steady-clock tick count so that it fits an atomic integer;
// pollScreenShare turns it back into a time point to work out the title's age.
void TrayApp::setOptimisticTitle(const std::string& t, std::chrono::steady_clock::time_point at) {
  optimisticSince_.store(at.time_since_epoch().count());
  optimistic_.store(t);
}

// Creates every item first, then starts the poll, because the poll methods use the item pointers
// without null checks. The screen-share part may hold this up while it probes the service, by
// default for about 10 s.
void TrayApp::Ready() {
  tray::SetSystrayIcon(tray_);
  tray_.SetTooltip("Quillmesh VPN");
  base::Logf("[tray] icon registered");
  auto& m = menu_;
  m.version = tray_.AddMenuItem(fmt::format("Quillmesh {}", opts_.version), "");
  m.version->Disable();
  tray_.AddSeparator();
  m.status = tray_.AddMenuItem("Status: checking...", "");
  m.status->Disable();
  // Has no text yet: pollSites fills it in and shows it once a row is connected.
  m.networks = tray_.AddMenuItem("", "");
  m.networks->Disable();
  m.networks->Hide();
  m.disconnect = tray_.AddMenuItem("Disconnect", "Disconnect all VPN tunnels");
  m.disconnect->Hide();
  tray_.AddSeparator();
  // The rows are created once and hidden; later polls just retitle, show or hide them. That lets
  // each click handler be bound to a fixed slot.
  for (auto& row : m.rows) {
    row.item = tray_.AddMenuItemCheckbox("", "", false);
    row.item->Hide();
  }
  tray_.AddSeparator();
  buildScreenShareItems();
  tray_.AddSeparator();
  m.firewall = tray::initFirewallMenu(tray_);
  tray_.AddSeparator();
  m.manage = tray_.AddMenuItem("Manage Connections", "Open dashboard in browser");
  m.about = tray_.AddMenuItem("About Quillmesh", "");
  m.quit = tray_.AddMenuItem("Quit", "Stop tray icon");

  // The handler keeps the slot number, not an agent: a poll may give the row to another site, so
  // siteRowClick looks up the agent when the click comes.
  for (int i = 0; i < kSiteRows; ++i) m.rows[i].item->OnClicked([this, i] { siteRowClick(i); });
  // The handlers are matched by position: toggle, ignored toggle, retry, ignored retry, kill
  // switch. The two ignored ones have the same signature, so swapping them would still compile.
  tray::wireFirewallClicks(
      m.firewall,
      {[this](int slot, const std::string& rule, const std::string& status, const std::string& action) {
         base::Logf("[tray] click: firewall-toggle slot={} rule={} status={} -> {}", slot, rule, status, action);
         auto body = base::ToJSON(base::Json{{"decision", action}, {"ruleId", rule}});
         auto r = post("/firewall/decide", body);
         // Logf returns nothing, so returning its call logs and leaves the handler in one
         // statement; other handlers below use the same form.
         if (!r) return base::Logf("[tray] /firewall/decide POST failed: {}", r.error().message());
         base::Logf("[tray] /firewall/decide rule={} decision={} -> HTTP {}", rule, action, r->status);
       },
       [](int slot, const std::string& rule, const std::string& status) {
         base::Logf("[tray] click: firewall-toggle slot={} ignored (id={} status={})", slot, base::GoQuote(rule),
                    base::GoQuote(status));
       },
       [this](int slot, const std::string& rule) {
         base::Logf("[tray] click: firewall-retry slot={} rule={}", slot, rule);
         // A retry goes to the same endpoint as the toggle's decisions, with "retry" as the
         // decision.
         auto body = base::ToJSON(base::Json{{"decision", "retry"}, {"ruleId", rule}});
         auto r = post("/firewall/decide", body);
         if (!r) return base::Logf("[tray] /firewall/decide POST failed: {}", r.error().message());
         base::Logf("[tray] /firewall/decide rule={} decision={} -> HTTP {}", rule, "retry", r->status);
       },
       [](int slot, const std::string& rule, const std::string& status) {
         base::Logf("[tray] click: firewall-retry slot={} ignored (id={} status={})", slot, base::GoQuote(rule),
                    base::GoQuote(status));
       },
       [this] {
         // Works from the value the last firewall render left. Just "off" asks for "on"; anything
         // else, an empty string included, asks for "off".
         const std::string cur = killswitch_.load();
         const std::string next = cur == "off" ? "on" : "off";
         base::Logf("[tray] click: firewall-killswitch {} -> {}", cur, next);
         auto r = post("/firewall/killswitch", base::ToJSON(base::Json{{"state", next}}));
         if (!r) return base::Logf("[tray] /firewall/killswitch POST failed: {}", r.error().message());
         base::Logf("[tray] /firewall/killswitch state={} -> HTTP {}", next, r->status);
       }});
  // One task runs the polls one after another, so they never overlap and pollSites can set the
  // tunnel flag before pollScreenShare reads it in the same pass.
  tasks_.Spawn("tray-poll", [this](std::stop_token) {
    while (!tray_.Quitting()) {
      pollSites();
      pollScreenShare();
      pollScreenShareConfig();
      pollFirewallState();
      pollTrayActions();
      // Counted after the last poll of the pass, so a reader who sees the number rise knows that a
      // whole pass is done.
      passes_.fetch_add(1);
      if (tray_.WaitQuit(opts_.pollInterval)) break;
    }
  });
  wireMenuClicks();
}

// The items are built even when the component is not installed and are hidden afterwards, so the
// polls can write to them without checking for null.
void TrayApp::buildScreenShareItems() {
  auto& m = menu_;
  m.toggle = tray_.AddMenuItem("Screen Sharing: Off", "Toggle VNC screen sharing");
  m.settings = tray_.AddMenuItem("Screen Sharing Settings", "Auto-start, approval mode, password");
  m.autoStart = m.settings->AddSubMenuItemCheckbox("Auto-start with service",
                                                   "Enable VNC listener automatically once a tunnel is up", false);
  m.requireApproval = m.settings->AddSubMenuItemCheckbox(
      "Require approval per session", "Prompt for Allow/Deny on every incoming session request", false);
  m.password = m.settings->AddSubMenuItem("Password: …", "VNC-Auth password (read-only)");
  m.password->Disable();
  m.apple = m.settings->AddSubMenuItem("Apple Screen Sharing requires a password",
                                       "Apple's macOS viewer refuses servers without VNC-Auth");
  m.apple->Disable();
  // Shown by pollScreenShare while sharing is on and the status reports no password.
  m.apple->Hide();
  m.regenerate = m.settings->AddSubMenuItem("Regenerate password", "Generate a fresh VNC-Auth password");
  m.setPassword = m.settings->AddSubMenuItem("Set password…", "");
  if (!screenShareInstalled()) {
    base::Logf("[tray] screen-share component not installed — hiding menu");
    for (Item* it : {m.toggle, m.settings, m.autoStart, m.requireApproval, m.password, m.apple, m.regenerate,
                     m.setPassword})
      it->Hide();
  }
}

// In doubt the answer is yes: an unreachable service or a 200 reply that is not a JSON object
// leaves the menu shown. An object without a boolean "installed" counts as no. Any status other
// than 200 is retried like a failed request.
bool TrayApp::screenShareInstalled() {
  const auto deadline = std::chrono::steady_clock::now() + opts_.installProbeLimit;
  int attempts = 0;
  for (;;) {
    auto r = get("/screen-share/installed");
    if (r && r->status == 200) {
      auto j = base::ParseJSON(r->body);
      if (!j || !j->is_object()) return true;
      return field<bool>(*j, "installed", false);
    }
    ++attempts;
    // Checked after the attempt, so even a limit of zero makes one request. With the default 10 s,
    // a 500 ms pause and requests that fail at once, about 21 attempts are made.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The cast drops fractions of a second: a limit of 1500 ms is logged as "1s".
  base::Logf("[tray] /screen-share/installed unreachable after {} attempts ({}); defaulting to shown", attempts,
             fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(opts_.installProbeLimit).count()));
  return true;
}

void TrayApp::pollSites() {
  auto& m = menu_;
  auto r = get("/sites");
  if (!r) {
    logPollError("sites", &r.error());
    m.status->SetTitle("Status: daemon not running");
    m.networks->Hide();
    m.disconnect->Hide();
    tray_.SetTooltip("Quillmesh VPN");
    for (auto& row : m.rows) {
      row.item->Hide();
      // With the ID emptied, siteRowClick ignores a click that was already on its way when the row
      // was hidden.
      row.agentID.store("");
    }
    tunnelUp_.store(false);
    return;
  }
  clearPollError("sites");
  auto j = base::ParseJSON(r->body);
  // A reply that cannot be read leaves the rows, the status line and the tunnel flag as the last
  // good pass set them.
  if (!j || !j->is_object()) {
    base::Logf("[tray] /sites response unparseable ({} bytes): {}", r->body.size(),
               j ? std::string("json: cannot unmarshal into Go value of type main.sitesResponse") : j.error().message());
    return;
  }
  std::vector<sitesResponseSite> sites;
  // A missing or mistyped list ends as an empty one and is shown as "no connections".
  if (auto it = j->find("sites"); it != j->end() && it->is_array()) {
    for (const auto& s : *it) {
      sites.push_back({field<std::string>(s, "agentId", ""), field<std::string>(s, "siteName", ""),
                       field<std::string>(s, "address", ""), field<std::string>(s, "allowedIPs", ""),
                       field<std::string>(s, "serverURL", ""), field<bool>(s, "connected", false)});
    }
  }
  // Names are counted over the full list and not just the rows on show, so a site also gets its
  // server suffix when its namesake has no row.
  std::map<std::string, int> names;
  for (const auto& s : sites) ++names[s.siteName];
  const sitesResponseSite* first = nullptr;
  int connected = 0;
  // Walks the rows, not the sites: sites beyond the last row are left out, and rows beyond the
  // last site are hidden and emptied.
  for (int j2 = 0; j2 < kSiteRows; ++j2) {
    auto& row = m.rows[j2];
    if (j2 < static_cast<int>(sites.size())) {
      const auto& s = sites[j2];
      row.agentID.store(s.agentId);
      std::string title = s.siteName;
      if (names[s.siteName] > 1 && !s.serverURL.empty())
        title = fmt::format("{} ({})", s.siteName, tray::hostOfServerURL(s.serverURL));
      row.item->SetTitle(title);
      row.item->SetTooltip(fmt::format("{} — {}", s.siteName, s.address));
      row.connected.store(s.connected);
      s.connected ? row.item->Check() : row.item->Uncheck();
      row.item->Show();
      if (s.connected) {
        // Points into the sites vector, which must not grow from here on. Just sites that have a
        // row get this far, so one past the tenth does not make the status active.
        if (!first) first = &s;
        ++connected;
      }
    } else {
      row.item->Hide();
      row.agentID.store("");
      row.connected.store(false);
    }
  }
  if (sites.empty()) {
    m.status->SetTitle("Status: no connections");
    m.networks->Hide();
    m.disconnect->Hide();
    tray_.SetTooltip("Quillmesh VPN");
  } else if (first) {
    m.status->SetTitle("Status: Active");
    // When several rows are connected, the networks line and the tooltip describe the first of
    // them in list order.
    m.networks->SetTitle(fmt::format("Networks: {}", first->allowedIPs));
    m.networks->Show();
    tray_.SetTooltip(fmt::format("Quillmesh — {} ({})", first->siteName, first->address));
    m.disconnect->Show();
  } else {
    m.status->SetTitle("Status: Inactive");
    m.networks->Hide();
    m.disconnect->Hide();
    tray_.SetTooltip("Quillmesh VPN");
  }
  // pollScreenShare reads this next, to tell "Off" from "no tunnel" and to decide whether the
  // toggle can be clicked.
  tunnelUp_.store(connected > 0);
}

void TrayApp::siteRowClick(int slot) {
  auto& row = menu_.rows[slot];
  // Copied once, because a poll may reassign the row meanwhile; the log lines and the request then
  // name the same agent.
  const std::string id = row.agentID.load();
  if (id.empty()) {
    base::Logf("[tray] click: site slot={} (no agentID, ignored)", slot);
    return;
  }
  const std::string action = row.connected.load() ? "disconnect" : "connect";
  base::Logf("[tray] click: site slot={} agent={} -> {}", slot, id, action);
  // For agent-5 on an unconnected row the path is /sites/agent-5/connect. The check mark is not
  // changed here; a later pollSites does that.
  auto r = post(fmt::format("/sites/{}/{}", id, action), std::nullopt);
  if (!r) {
    base::Logf("[tray] click: site slot={} {} POST failed: {}", slot, action, r.error().message());
    return;
  }
  base::Logf("[tray] click: site slot={} {} done -> HTTP {}", slot, action, r->status);
}

void TrayApp::pollScreenShare() {
  auto& m = menu_;
  auto r = get("/screen-share/status");
  // The optimistic title is not dropped here. If the service answers again within the title's time
  // limit and still reports the old state, that title comes back.
  if (!r) {
    m.toggle->SetTitle("Screen Sharing: unavailable");
    m.toggle->Disable();
    m.password->SetTitle("Password: —");
    m.apple->Hide();
    return;
  }
  auto j = base::ParseJSON(r->body);
  // A body that does not parse becomes an empty document, which reads as sharing off with no
  // password.
  const base::Json doc = j ? *j : base::Json();
  const bool enabled = field<bool>(doc, "enabled", false);
  const std::string password = field<std::string>(doc, "password", "");
  sharingEnabled_.store(enabled);
  // The toggle can be clicked with a tunnel up or with sharing on, so sharing that is still on
  // after the tunnel went down can be turned off.
  const bool up = tunnelUp_.load();
  (up || enabled) ? m.toggle->Enable() : m.toggle->Disable();
  // A status that has not caught up long after the click means the change
  // failed on the way; the real state is shown again.
  const auto since = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(optimisticSince_.load()));
  // The title is tested first because the stored time means something only while a title is
  // pending.
  if (!optimistic_.load().empty() && std::chrono::steady_clock::now() - since > kOptimisticTitleLimit)
    optimistic_.store("");
  auto [title, clear] = computeShareTitle(enabled, up, optimistic_.load());
  if (clear) optimistic_.store("");
  m.toggle->SetTitle(title);
  // A password is shown whenever the status has one, even with sharing off; the enabled flag
  // matters only when there is none.
  if (!password.empty()) {
    m.password->SetTitle(fmt::format("Password: {}", password));
    m.apple->Hide();
  } else if (enabled) {
    m.password->SetTitle("Password: (none - Apple may refuse)");
    m.apple->Show();
  } else {
    m.password->SetTitle("Password: (enable screen sharing to view)");
    m.apple->Hide();
  }
}

void TrayApp::pollScreenShareConfig() {
  auto r = get("/screen-share/config");
  // A failed or unreadable reply keeps the last known settings and check marks.
  if (!r) return;
  auto j = base::ParseJSON(r->body);
  if (!j || !j->is_object()) return;
  const bool as = field<bool>(*j, "autoStart", false), ra = field<bool>(*j, "requireApproval", false);
  // The click handlers negate these stored values, so they must follow each good reply together
  // with the check marks.
  autoStart_.store(as);
  requireApproval_.store(ra);
  as ? menu_.autoStart->Check() : menu_.autoStart->Uncheck();
  ra ? menu_.requireApproval->Check() : menu_.requireApproval->Uncheck();
}

// Unlike pollSites, any failure here, a bad body included, hides the section. The render cache is
// used by this method alone, so it needs no lock as long as one task polls.
void TrayApp::pollFirewallState() {
  auto r = get("/firewall/state");
  if (!r) {
    tray::hideFirewallSection(menu_.firewall, fwCache_);
    return;
  }
  auto j = base::ParseJSON(r->body);
  if (!j || !j->is_object()) {
    base::Logf("[tray] /firewall/state: bad JSON: {}",
               j ? std::string("json: cannot unmarshal into Go value of type main.firewallStateResp") : j.error().message());
    tray::hideFirewallSection(menu_.firewall, fwCache_);
    return;
  }
  tray::FirewallState st;
  st.enabled = field<bool>(*j, "enabled", false);
  st.killswitch = field<std::string>(*j, "killswitch", "");
  if (auto it = j->find("rules"); it != j->end() && it->is_array()) {
    for (const auto& x : *it) {
      st.rules.push_back({field<std::string>(x, "ruleId", ""), field<std::string>(x, "peerName", ""),
                          field<int64_t>(x, "port", 0), field<std::string>(x, "proto", ""),
                          field<std::string>(x, "status", ""), field<std::string>(x, "lastError", "")});
    }
  }
  // The render receives killswitch_ by address. Nothing else here passes it on for writing, and
  // the kill switch click depends on the value found in it.
  tray::renderFirewallSection(st, menu_.firewall, &killswitch_, fwCache_);
}

// Goes through the queued actions in the order given. Just approval requests lead to work; other
// types are logged and dropped. Waiting for an answer is left to separate tasks, since it may take
// up to 25 s by default and would hold up the other polls.
void TrayApp::pollTrayActions() {
  auto r = get("/tray/actions");
  if (!r) {
    base::Logf("[tray] pollTrayActions tick: queue=? (GET /tray/actions failed: {})", r.error().message());
    return;
  }
  auto j = base::ParseJSON(r->body);
  if (!j || !j->is_object()) {
    base::Logf("[tray] /tray/actions: bad JSON: {}", j ? std::string("not an object") : j.error().message());
    return;
  }
  std::vector<base::Json> actions;
  if (auto it = j->find("actions"); it != j->end() && it->is_array()) actions.assign(it->begin(), it->end());
  base::Logf("[tray] pollTrayActions tick: queue={}", actions.size());
  if (!actions.empty()) base::Logf("[tray] draining {} queued action(s)", actions.size());
  for (const auto& a : actions) {
    const std::string type = field<std::string>(a, "type", "");
    const std::string id = field<std::string>(a, "requestId", ""), email = field<std::string>(a, "userEmail", "");
    if (type == "screenshare-approval-request") {
      base::Logf("[tray] action: {} id={} email={}", type, id, email);
      // The decision posted later names its request by this ID, so without one there is nothing to
      // answer.
      if (id.empty()) {
        base::Logf("[tray] approval-request: missing requestId, ignoring");
        continue;
      }
      // Opened here, in the order the requests came, so the newest box goes
      // on top whichever task runs first. Each box keeps its own time; the
      // group ends them when the tray ends.
      auto box = tray::openApprovalPrompt(tray_.Boxes(), email);
      // The task holds its own copies of id and box, as both loop variables are gone before the
      // user answers. When the group takes no new task, nobody would wait on the box, so it is
      // closed at once.
      if (!tasks_.Spawn("tray-approval",
                        [this, id, box](std::stop_token stop) { handleScreenShareApprovalRequest(id, *box, stop); }))
        box->Close();
    } else if (type == "screenshare-enable" || type == "screenshare-disable" || type == "screenshare-password-changed") {
      base::Logf("[tray] action: {} — unexpected on tray queue (worker handles it now), ignored", type);
    } else {
      base::Logf("[tray] action: unknown type {} (ignored)", base::GoQuote(type));
    }
  }
}

void TrayApp::handleScreenShareApprovalRequest(const std::string& id, platform::dialogs::Box& box,
                                               std::stop_token stop) {
  // There are just two outcomes: whatever makes the wait return false is posted as "deny".
  const std::string decision = tray::awaitApprovalPrompt(box, opts_.approvalTimeout, stop) ? "approve" : "deny";
  base::Logf("[tray] approval-request: id={} decision={}", id, decision);
  auto r = post("/screen-share/approve-decision", base::ToJSON(base::Json{{"decision", decision}, {"requestId", id}}));
  if (!r) {
    base::Logf("[tray] approval-request POST failed: {} (daemon will fall back to deny on timeout)", r.error().message());
    return;
  }
  base::Logf("[tray] approval-request POST -> HTTP {}", r->status);
}

// The direction comes from the last polled state, not from the title on show. The optimistic title
// is stored before the request, so a poll that runs meanwhile does not put the old title back.
void TrayApp::toggleClick() {
  const std::string action = sharingEnabled_.load() ? "disable" : "enable";
  const std::string title = action == "enable" ? "Screen Sharing: On (starting...)" : "Screen Sharing: Off (stopping...)";
  setOptimisticTitle(title, std::chrono::steady_clock::now());
  menu_.toggle->SetTitle(title);
  base::Logf("[tray] click: Screen Sharing toggle → {} (optimistic title={})", action, base::GoQuote(title));
  performScreenShareToggle(action);
}

// On success the optimistic title stays until the status catches up. On a failed request or a
// status of 400 and above it is dropped, so the next poll shows the real state.
void TrayApp::performScreenShareToggle(const std::string& action) {
  auto r = action == "enable" ? post("/screen-share/enable", std::string("{}")) : post("/screen-share/disable", std::nullopt);
  if (!r) {
    base::Logf("[tray] /screen-share/{} POST failed: {} (is the daemon running?)", action, r.error().message());
    optimistic_.store("");
    return;
  }
  // At most 8192 bytes are kept. A longer JSON error is cut, no longer parses, and ends in the
  // general message below.
  const std::string body = r->body.substr(0, 8192);
  base::Logf("[tray] /screen-share/{} → HTTP {}", action, r->status);
  if (r->status < 400) return;
  optimistic_.store("");
  auto j = base::ParseJSON(body);
  // A body of {"error":"busy"} gives the message "busy"; a 500 reply to enable with no such field
  // gives "Screen sharing enable failed: HTTP 500".
  const std::string err = j ? field<std::string>(*j, "error", "") : "";
  std::string message;
  if (!err.empty()) {
    base::Logf("[tray] screen-share {} rejected: {}", action, err);
    message = err;
  } else {
    message = fmt::format("Screen sharing {} failed: HTTP {}", action, r->status);
    base::Logf("[tray] {}", message);
  }
  base::Logf("[tray] screen-share error (no native notification on {}): {} — {}", "windows",
             fmt::format("Quillmesh — Screen sharing {} failed", action), message);
}

// Sends an object with the one key, such as {"autoStart":true}, so the other setting is not part
// of the request.
void TrayApp::postScreenShareConfigField(const std::string& key, bool value) {
  // Post logs a failure; the next status poll shows the real state.
  (void)post("/screen-share/config", base::ToJSON(base::Json{{key, value}}));
}

// The menu is not updated here: the new password appears with the next status poll. The log line
// has its length and a hash prefix, not the text.
void TrayApp::regeneratePassword() {
  base::Logf("[tray] click: Regenerate password");
  auto r = post("/screen-share/regenerate-password", std::string("{}"));
  if (!r) return base::Logf("[tray] regenerate-password POST failed: {}", r.error().message());
  auto j = base::ParseJSON(r->body);
  const std::string pw = j ? field<std::string>(*j, "password", "") : "";
  base::Logf("[tray] click: Regenerate password done -> HTTP {} (returnedLen={} hash={})", r->status, pw.size(),
             config::ScreenSharePasswordHashPrefix(pw));
}

void TrayApp::setPasswordClick() {
  base::Logf("[tray] click: Set password");
  // The prompt gets the tray's quit token because the destructor joins click handlers, and one
  // that waited on the user alone would hold up the end of the tray.
  auto answer = tray::promptScreenSharePassword(tray_.QuitToken());
  if (!answer) return base::Logf("[tray] set-password prompt failed: {}", answer.error().message());
  auto [pw, action] = tray::parsePasswordPromptResult(answer->answer, answer->cancelled);
  base::Logf("[tray] set-password: parsed action={} rawLen={} pwLen={}", static_cast<int>(action), answer->answer.size(),
             pw.size());
  // NoChange leaves without a request. Clear and Set both go on to the same post below, and Clear
  // relies on pw being empty there.
  switch (action) {
    case tray::passwordPromptAction::NoChange:
      return base::Logf("[tray] set-password: no change (cancel/empty)");
    case tray::passwordPromptAction::Clear:
      // The doubled braces are the format library's escape and print as single ones.
      base::Logf("[tray] set-password: CLEAR sentinel — POST {{\"password\":\"\"}} to disable VNC-Auth");
      break;
    case tray::passwordPromptAction::Set:
      base::Logf("[tray] set-password: POST {{\"password\":<{} chars>}} to set VNC-Auth", pw.size());
      break;
  }
  auto r = post("/screen-share/set-password", base::ToJSON(base::Json{{"password", pw}}));
  if (!r) return base::Logf("[tray] set-password POST failed: {}", r.error().message());
  base::Logf("[tray] set-password → HTTP {}", r->status);
}

void TrayApp::wireMenuClicks() {
  auto& m = menu_;
  m.quit->OnClicked([this] {
    base::Logf("[tray] click: Quit");
    tray_.Quit();
  });
  m.disconnect->OnClicked([this] {
    base::Logf("[tray] click: Disconnect");
    auto r = post("/tunnels/disconnect", std::nullopt);
    if (!r) return base::Logf("[tray] disconnect POST failed: {}", r.error().message());
    base::Logf("[tray] click: Disconnect done -> HTTP {}", r->status);
  });
  m.toggle->OnClicked([this] { toggleClick(); });
  m.autoStart->OnClicked([this] {
    // The opposite of the last polled value is sent; the check mark itself changes with a later
    // settings poll.
    const bool v = !autoStart_.load();
    base::Logf("[tray] click: Auto-start → {}", v);
    postScreenShareConfigField("autoStart", v);
    base::Logf("[tray] click: Auto-start done");
  });
  m.requireApproval->OnClicked([this] {
    const bool v = !requireApproval_.load();
    base::Logf("[tray] click: Require approval → {}", v);
    postScreenShareConfigField("requireApproval", v);
    base::Logf("[tray] click: Require approval done");
  });
  m.regenerate->OnClicked([this] { regeneratePassword(); });
  m.setPassword->OnClicked([this] { setPasswordClick(); });
  m.password->OnClicked([] {});  // read-only
  m.manage->OnClicked([this] {
    base::Logf("[tray] click: Manage Connections (apiURL={})", base::GoQuote(opts_.managementURL));
    // The URL is empty when Run could not load the settings.
    manage_.ShowManageTunnels(opts_.managementURL);
    base::Logf("[tray] click: Manage Connections done");
  });
  m.about->OnClicked([this] {
    base::Logf("[tray] click: About");
    tray::ShowAboutPanel(tray_.Boxes(), opts_.version, tray_.QuitToken());
    base::Logf("[tray] click: About done");
  });
}

// The order matters: logging comes first so that a missing desktop is recorded, and the desktop
// comes before the token, the client and the tray, so nothing has to be undone when there is none.
Status Run(int port, const std::string& version, const DesktopOpener& open_desktop) {
  const std::string base_url = fmt::format("https://127.0.0.1:{}", port);
  auto log_path = logging::SetupTray();
  base::Logf("[tray] starting Quillmesh tray {} (log={} base={} os={})", version, log_path ? *log_path : "",
             base_url, "windows");
  if (!log_path) base::Logf("[tray] file logging disabled: {}", log_path.error().message());
  // Without a desktop no box could be shown: a request taken from the
  // service's queue would be denied unseen.
  auto presenter = open_desktop();
  if (!presenter) {
    const Error& err = presenter.error();
    base::Logf("[tray] no desktop to show the tray on: {}; ending", err.message());
    return Fail(Wrapf(err, "no desktop to show the tray on: {}", err.message()));
  }
  // Reading the token may end the process through the exit callback, so it is done before any tray
  // or task exists.
  auto token = std::make_shared<localapi::TokenSource>();
  (void)localapi::daemonAuthTokenOrExit(*token, std::cerr, [](int status) { std::exit(status); });
  auto client = localapi::newDaemonHTTPClient(std::chrono::seconds(5), token, localapi::newDaemonBareTransport());
  // The tray's user may not read the owner-only settings: an empty URL then.
  auto settings = config::Load();
  Options opts;
  opts.baseURL = base_url;
  opts.managementURL = settings ? settings->URL : "";
  opts.version = version;
  // Declared outside the block below because the application and the Ctrl handler refer to it and
  // must be gone first.
  Tray t(std::move(*presenter));
  {
    // At the end of the block the Ctrl handler goes first, then the application joins its clicks
    // and tasks, so "ended" is logged with no task left running.
    TrayApp app(t, client, opts);
    // A close (SIGTERM) or Ctrl+C ends the tray as Quit does.
    platform::console::ScopedCtrlHandler ctrl([&t](platform::console::CtrlEvent) { t.Quit(); });
    t.Run([&app] { app.Ready(); });
  }
  base::Logf("[tray] ended");
  return Ok();
}

}  // namespace qmesh::cmd::trayapp

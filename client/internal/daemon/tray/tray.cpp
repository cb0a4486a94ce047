#include "client/internal/daemon/tray/tray.h"

#include <map>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "client/internal/clientfw/clientfw.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/firewall/firewall.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/tunnels.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon::tray {

namespace T = qmesh::tray;

NEStatus neStatus(std::chrono::milliseconds limit) {
  const std::string prog = base::JoinPath(platform::exec::ExecutableDir(), "qmesh-tunnel");
  if (!base::FileExists(prog)) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  platform::exec::Options opts;
  opts.ctx = ctx;
  auto out = platform::exec::Output(prog, {"status"}, opts);
  cancel();
  if (out.error) return {};
  auto j = base::ParseJSON(out.output);
  if (!j || !j->is_object()) return {};
  auto flag = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!flag("ok") || !flag("connected")) return {};
  return {true, text("name"), text("vpnIP")};
}

ServiceTray::ServiceTray(Tray& tray, Backend& backend, std::function<void()> serve, Options options)
    : tray_(tray),
      backend_(backend),
      serve_(std::move(serve)),
      options_(std::move(options)),
      manage_(options_.manage) {}

ServiceTray::~ServiceTray() {
  tray_.JoinClicks();
  tasks_.StopAndJoin();
}

void ServiceTray::Ready() {
  T::SetSystrayIcon(tray_);
  tray_.SetTooltip("Quillmesh VPN");
  auto& m = menu_;
  m.title = tray_.AddMenuItem("Quillmesh Client", "");
  m.title->Disable();
  tray_.AddSeparator();
  m.status = tray_.AddMenuItem("Status: Inactive", "");
  m.status->Disable();
  m.networks = tray_.AddMenuItem("", "");
  m.networks->Disable();
  m.networks->Hide();
  m.deactivate = tray_.AddMenuItem("Deactivate", "Disconnect active tunnel");
  m.deactivate->Hide();
  tray_.AddSeparator();
  for (auto& row : m.rows) {
    row.item = tray_.AddMenuItemCheckbox("", "", false);
    row.item->Hide();
    row.bandwidthItem = row.item->AddSubMenuItem("", "Live throughput (rx/tx) for this tunnel");
    row.bandwidthItem->Disable();
    row.bandwidthItem->Hide();
  }
  tray_.AddSeparator();
  m.toggle = tray_.AddMenuItem("Screen Sharing: Off", "Toggle VNC screen sharing");
  m.password = tray_.AddMenuItem("", "VNC-Auth password (read-only)");
  m.password->Disable();
  m.password->Hide();
  tray_.AddSeparator();
  m.firewall = T::initFirewallMenu(tray_);
  tray_.AddSeparator();
  m.manage = tray_.AddMenuItem("Manage Connections", "");
  m.about = tray_.AddMenuItem("About Quillmesh", "");
  m.quit = tray_.AddMenuItem("Quit Quillmesh", "");

  if (!about) about = [this] { T::ShowAboutPanel(tray_.Boxes(), backend_.Version(), tray_.QuitToken()); };
  if (!showManageTunnels) showManageTunnels = [this](const std::string& url) { manage_.ShowManageTunnels(url); };
  // Serving that ends (the service's stop) ends the tray too.
  if (serve_) tasks_.Spawn("tray-serve", [this](std::stop_token) {
      serve_();
      tray_.Quit();
    });
  for (int i = 0; i < 10; ++i) m.rows[i].item->OnClicked([this, i] { rowClick(i); });
  T::wireFirewallClicks(
      m.firewall,
      {[this](int, const std::string& rule, const std::string& status, const std::string& action) {
         if (auto st = backend_.Firewall().ApplyToggle(rule, action); !st)
           base::Logf("[tray] firewall-toggle {} status={} -> {}: {}", rule, status, action, st.error().message());
       },
       {},
       [this](int, const std::string& rule) {
         if (auto st = backend_.Firewall().RetryRule(rule); !st) base::Logf("[tray] firewall-retry {}: {}", rule, st.error().message());
       },
       {},
       [this] {
         const std::string next = backend_.Firewall().KillswitchState() == "off" ? "on" : "off";
         if (auto st = backend_.Firewall().SetKillswitch(next); !st)
           base::Logf("[tray] firewall killswitch {}: {}", next, st.error().message());
       }});
  tasks_.Spawn("tray-refresh", [this](std::stop_token) {
    do {
      refresh();
      refreshes_.fetch_add(1);
    } while (!tray_.WaitQuit(options_.refresh));
  });
  wireClickLoop();
}

void ServiceTray::refresh() {
  auto& m = menu_;
  std::vector<ConfigPtr> records;
  if (auto l = backend_.Hooks().listTunnels()) records = std::move(*l);
  const NEStatus ne = neStatus(options_.neStatusLimit);
  const auto live = backend_.Tunnels().ActiveTunnels();
  std::map<std::string, int> names;
  for (const auto& r : records) ++names[r->SiteName];
  for (size_t i = 0; i < m.rows.size(); ++i) {
    auto& row = m.rows[i];
    if (i < records.size()) {
      const auto& r = *records[i];
      row.agentID.store(r.AgentID);
      bool is_live = false;
      for (const auto& t : live)
        if (t.Config && t.Config->AgentID == r.AgentID) is_live = true;
      std::string title = r.SiteName;
      if (names[r.SiteName] > 1 && !r.ServerURL.empty())
        title = fmt::format("{} ({})", r.SiteName, T::hostOfServerURL(r.ServerURL));
      std::string tip = fmt::format("{} — {}", r.SiteName, r.Address);
      if (backend_.Auth().IsUnauthorized(r.AgentID)) {
        title += " (needs re-import)";
        tip = fmt::format("{} — server rejected this agent's token. Re-import the connection from the dashboard.",
                          r.SiteName);
      }
      row.item->SetTitle(title);
      row.item->SetTooltip(tip);
      is_live ? row.item->Check() : row.item->Uncheck();
      row.item->Show();
      // updateSlotBandwidth
      const std::string label = backend_.Tunnels().tunnelBandwidthLabel(r.AgentID, is_live, true);
      if (!label.empty()) {
        row.bandwidthItem->SetTitle(label);
        row.bandwidthItem->Show();
      } else {
        row.bandwidthItem->Hide();
      }
    } else {
      row.item->Hide();
      row.bandwidthItem->Hide();
      row.agentID.store("");
    }
  }
  const bool inactive = live.empty() && !ne.connected;
  if (inactive) {
    m.status->SetTitle("Status: Inactive");
    m.networks->Hide();
    m.deactivate->Hide();
    tray_.SetTooltip("Quillmesh VPN");
  } else if (!live.empty()) {
    const auto& first = live.front();
    m.status->SetTitle("Status: Active");
    m.networks->SetTitle(fmt::format("Networks: {}", first.Config ? first.Config->AllowedIPs : ""));
    m.networks->Show();
    m.deactivate->Show();
    tray_.SetTooltip(fmt::format("Quillmesh — {} ({})", first.Config ? first.Config->SiteName : "",
                                 first.Tunnel ? first.Tunnel->VpnIP() : ""));
  } else {
    m.status->SetTitle("Status: Active");
    if (!ne.vpnIP.empty()) {
      m.networks->SetTitle(fmt::format("VPN IP: {}", ne.vpnIP));
      m.networks->Show();
    }
    m.deactivate->Show();
    tray_.SetTooltip(fmt::format("Quillmesh — {}", ne.name));
  }
  const auto ss = ScreenShareStatusNow(backend_);
  if (ss.Enabled) {
    m.toggle->SetTitle(fmt::format("Screen Sharing: On ({}:{})", ss.BindIP, ss.Port));
    m.toggle->Enable();
  } else if (inactive) {
    m.toggle->SetTitle("Screen Sharing (connect VPN first)");
    m.toggle->Disable();
  } else {
    m.toggle->SetTitle("Screen Sharing: Off");
    m.toggle->Enable();
  }
  if (ss.Enabled && !ss.Password.empty()) {
    m.password->SetTitle(fmt::format("Password: {}", ss.Password));
    m.password->Show();
  } else {
    m.password->Hide();
  }
  T::FirewallState fw;
  fw.enabled = backend_.Firewall().EnabledForOrg();
  if (fw.enabled) {
    for (const auto& r : backend_.Firewall().TrayRules())
      fw.rules.push_back({r.RuleID, r.PeerName, r.Port, r.Proto, r.Status, r.LastError});
    fw.killswitch = backend_.Firewall().KillswitchState();
  }
  T::renderFirewallSection(fw, m.firewall, nullptr, fwCache_);
}

void ServiceTray::rowClick(int i) {
  const std::string id = menu_.rows[i].agentID.load();
  if (id.empty()) return;
  if (backend_.Tunnels().IsConnected(id) || neStatus(options_.neStatusLimit).connected) {
    backend_.Tunnels().DisconnectSite(id);
  } else {
    (void)backend_.Tunnels().ConnectSite(id);  // ConnectSite logs its own failure
  }
}

// These items share one lane: their actions run one after the other.
void ServiceTray::wireClickLoop() {
  auto& m = menu_;
  const int lane = m.deactivate->id();
  m.deactivate->OnClicked([this] { backend_.Tunnels().DisconnectAll(); }, lane);
  m.toggle->OnClicked(
      [this] {
        auto ss = backend_.ScreenShare();
        if (!ss) return;
        if (ss->ScreenShareStatusNow().Enabled) {
          (void)ss->DisableScreenShare();  // the status shown is read afresh
        } else {
          (void)ss->enableScreenShareWithSource("manual");  // the status shown is read afresh
        }
      },
      lane);
  m.manage->OnClicked([this] { showManageTunnels(backend_.ServerURL()); }, lane);
  m.about->OnClicked([this] { about(); }, lane);
  m.quit->OnClicked(
      [this] {
        if (tray_.Quitting()) return;
        base::Logf("[tray] Quit Quillmesh: disconnecting tunnels and switching screen sharing off");
        backend_.Tunnels().DisconnectAll();
        if (auto ss = backend_.ScreenShare()) (void)ss->DisableScreenShare();  // quitting goes on regardless
        base::Logf("[tray] Quit Quillmesh: tunnels disconnected, screen sharing switched off");
        tray_.Quit();
      },
      lane);
}

void RunWithTray(Backend& backend, std::function<void()> serve, std::shared_ptr<platform::tray::Presenter> presenter) {
  Tray t(std::move(presenter));
  ServiceTray st(t, backend, std::move(serve));
  t.Run([&st] { st.Ready(); });
  // The serve task is joined with the tray; serving ends first.
  backend.StopServing();
}

}  // namespace qmesh::daemon::tray

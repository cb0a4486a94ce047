// The tray application on the headless presenter against a real
// `qmesh serve --headless` in a network namespace of its own, with stored
// tunnels seeded in its data folder.
#include "client/cmd/tray/trayapp.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "client/internal/config/tunnel.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"
#include "tests/support/eventually.h"

namespace qmesh::cmd::trayapp {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;

using testsupport::Eventually;

// The control plane, the service and the tray loop all run in namespace a, so the service's
// loopback port is its own. A test seeds tunnels, then calls StartService and StartTray; TearDown
// undoes whatever was started.
class TrayAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a literal.
    char tmpl[] = "/tmp/qmesh-trayapp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/home", "/pd", "/state", "/logs"}) std::filesystem::create_directories(root_ + d);
    // These settings change the test process itself, so that tunnels saved by Seed land in the
    // folders the service is started with. They last until TearDown clears the list.
    env_.emplace_back(std::make_unique<base::ScopedEnv>("PROGRAMDATA", root_ + "/pd"));
    env_.emplace_back(std::make_unique<base::ScopedEnv>("HOME", root_ + "/home"));
    env_.emplace_back(std::make_unique<base::ScopedEnv>("QMESH_PLATFORM_STATE_DIR", root_ + "/state"));
    env_.emplace_back(
        std::make_unique<base::ScopedEnv>("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", root_ + "/state/daemon-auth.token"));
    token_ = std::make_shared<localapi::TokenSource>();
    qmesh_ = base::JoinPath(platform::exec::ExecutableDir(), "qmesh");
    ASSERT_TRUE(base::FileExists(qmesh_)) << qmesh_;
    // Started inside the namespace, since a socket belongs to the namespace it was opened in and
    // the service must be able to reach this one.
    auto st = testsupport::InNetns(pair_->a(), [&] {
      auto cp = tests::FakeControlPlane::Start();
      ASSERT_TRUE(cp) << cp.error().message();
      cp_ = std::move(*cp);
    });
    ASSERT_TRUE(st) << st.error().message();
    // A failed ASSERT inside the lambda leaves just the lambda, so the result is checked again
    // here to stop SetUp as well.
    ASSERT_TRUE(cp_);
  }

  void StartService() {
    auto env = testsupport::MachineEnv(root_);
    env.insert({{"QMESH_PLATFORM_STATE_DIR", root_ + "/state"}});
    auto p = testsupport::StartServe(pair_->a(), testsupport::TrustingSystemAuthority(cp_->CAFile(), {qmesh_}),
                                     {"--url", cp_->URL()}, env);
    ASSERT_TRUE(p) << p.error().message();
    serve_ = std::move(*p);
  }

  // Stops things in reverse order: the tray polls the service, and the service uses the control
  // plane. It also runs after a failed or skipped SetUp, hence the null checks. The folder goes
  // last, when nothing writes to it any more.
  void TearDown() override {
    StopTray();
    if (serve_) serve_->Stop(5s);
    serve_.reset();
    if (cp_) (void)testsupport::InNetns(pair_->a(), [&] { cp_.reset(); });
    pair_.reset();
    env_.clear();
    token_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void Seed(const std::string& id, const std::string& site, const std::string& server) {
    config::TunnelConfig t;
    t.AgentID = id;
    t.PeerID = "peer-" + id;
    t.SiteName = site;
    t.ServerURL = server;
    t.Endpoint = pair_->addr_b() + ":51820";
    t.Address = "10.77." + id.substr(id.find('-') + 1) + ".2/32";
    t.AllowedIPs = "10.77.0.0/16,192.168.50.0/24";
    t.ServerPubkey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    t.AgentToken = std::string(64, 'T');
    t.PrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
    t.ConfigVersion = 1;
    ASSERT_TRUE(config::SaveTunnel(t));
  }

  // Runs the tray application (headless presenter) inside namespace a.
  void StartTray(int port = 9876) {
    tray_ = std::make_unique<Tray>(platform::tray::NewHeadlessPresenter());
    Options o;
    o.baseURL = "https://127.0.0.1:" + std::to_string(port);
    o.version = "1.2.3";
    // A short interval and probe limit keep the waits in the tests small.
    o.pollInterval = 100ms;
    o.installProbeLimit = 1s;
    app_ = std::make_unique<TrayApp>(*tray_, localapi::newDaemonHTTPClient(5s, token_, localapi::newDaemonBareTransport()), o);
    // Run blocks until the tray quits, so it gets a thread of its own, which StopTray joins.
    loop_ = std::thread([this] {
      (void)testsupport::InNetns(pair_->a(), [this] { tray_->Run([this] { app_->Ready(); }); });
    });
    // A completed pass also proves that Ready has created every item, so tests may use the menu's
    // pointers after this.
    ASSERT_TRUE(Eventually([&] { return app_->passes() >= 1; })) << "no poll pass";
  }

  // The application's destructor needs a tray that has quit but still exists, which fixes this
  // order. A second call does nothing, so TearDown can make it freely.
  void StopTray() {
    if (!tray_) return;
    tray_->Quit();
    if (loop_.joinable()) loop_.join();
    app_.reset();
    tray_.reset();
  }

  // Waits until a fresh poll pass has completed.
  void Pass() {
    const int n = app_->passes();
    // Waits for two passes because one may be under way already. With n = 7, pass 8 may have
    // fetched its data before the change under test, but pass 9 began after this call.
    ASSERT_TRUE(Eventually([&] { return app_->passes() >= n + 2; }));
  }

  // Returns a copy of the presenter's state for the item; the item must exist, as the result is
  // dereferenced unchecked.
  platform::tray::ItemState S(Item* it) { return *tray_->State(it->id()); }

  // Talks to the service directly, past the tray, for what the menu cannot do, such as connecting
  // a site that has no row. Any status but 200 becomes an error.
  Status Post(const std::string& path) {
    Status out = Ok();
    (void)testsupport::InNetns(pair_->a(), [&] {
      auto r =
          localapi::newDaemonHTTPClient(10s, token_, localapi::newDaemonBareTransport())
              .Post("https://127.0.0.1:9876" + path, "application/json", std::nullopt);
      if (!r)
        out = Fail(r.error());
      else if (r->status != 200)
        out = Fail(Errorf("HTTP {}: {}", r->status, r->body));
    });
    return out;
  }

  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  std::unique_ptr<NsProcess> serve_;
  std::string root_, qmesh_;
  std::vector<std::unique_ptr<base::ScopedEnv>> env_;
  // The local API token, read once for the test as for one tray run.
  std::shared_ptr<localapi::TokenSource> token_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<TrayApp> app_;
  std::thread loop_;
};

TEST_F(TrayAgainstService, SiteRowsStatusLinesAndToggleTitles) {
  Seed("agent-1", "Office", "https://cp-a.example.com/api");
  Seed("agent-2", "Office", "https://cp-b.example.com");
  Seed("agent-3", "Lab", "");
  Seed("agent-4", "Lab", "");  // duplicate without a server: plain title
  // Eight more with names of their own make twelve, two more than there are rows. They use the
  // fake control plane, which agent-5 needs for the click further down.
  for (int i = 5; i <= 12; ++i) Seed("agent-" + std::to_string(i), "Site " + std::to_string(i), cp_->URL());
  StartService();
  StartTray();
  Pass();
  auto& m = app_->menu();

  // Rows follow the service's list order; find where each site landed.
  std::map<std::string, std::string> title_of;
  for (auto& row : m.rows) {
    EXPECT_TRUE(S(row.item).visible);
    title_of[row.agentID.load()] = S(row.item).title;
  }
  // Rows that shared an ID, or had an empty one, would fall on the same key, so a size of 10 also
  // proves ten different agents.
  ASSERT_EQ(title_of.size(), 10u) << "rows show the first 10 of 12";
  struct Want {
    std::string id, title;
  } wants[] = {{"agent-1", "Office (cp-a.example.com)"}, {"agent-2", "Office (cp-b.example.com)"},
               {"agent-3", "Lab"}, {"agent-4", "Lab"}};
  // Any of the four may be among the two sites without a row, so just those on show are compared.
  for (const auto& w : wants)
    if (title_of.count(w.id)) {
      EXPECT_EQ(title_of[w.id], w.title) << w.id;
    }
  EXPECT_EQ(S(m.status).title, "Status: Inactive");
  EXPECT_EQ(S(m.toggle).title, "Screen Sharing (no tunnel)");
  // With neither a tunnel nor sharing there is nothing to toggle, so the item is disabled.
  EXPECT_FALSE(S(m.toggle).enabled);
  EXPECT_FALSE(S(m.disconnect).visible);
  EXPECT_EQ(S(m.version).title, "Quillmesh 1.2.3");
  EXPECT_FALSE(S(m.firewall.parent).visible);

  // The service lists 12; whichever has no row, only that one connected.
  std::string hidden;
  // Two sites have no row; the loop ends with the higher-numbered one.
  for (int i = 1; i <= 12; ++i)
    if (!title_of.count("agent-" + std::to_string(i))) hidden = "agent-" + std::to_string(i);
  ASSERT_FALSE(hidden.empty());
  ASSERT_TRUE(Post("/sites/" + hidden + "/connect")) << serve_->Output();
  // No row can show this connection, so the service's log is watched for it instead.
  ASSERT_TRUE(Eventually([&] { return base::ReadFile(root_ + "/logs/daemon.log").value_or("").find("connected") != std::string::npos; }, 20s));
  Pass();
  EXPECT_EQ(S(m.status).title, "Status: Inactive") << "only a row past the 10th is connected";
  EXPECT_FALSE(S(m.disconnect).visible);
  EXPECT_FALSE(S(m.networks).visible);
  for (auto& row : m.rows) EXPECT_FALSE(S(row.item).checked);

  // A click on an unconnected row connects it (the service drops the other).
  traySlot* target = nullptr;
  for (auto& row : m.rows)
    if (row.agentID.load() == "agent-5") target = &row;
  ASSERT_NE(target, nullptr);
  tray_->Click(target->item->id());
  // The click only posts a request; the check mark follows when a later poll sees the site
  // connected.
  ASSERT_TRUE(Eventually([&] { return S(target->item).checked; }, 30s)) << serve_->Output();
  EXPECT_EQ(S(m.status).title, "Status: Active");
  EXPECT_EQ(S(m.networks).title, "Networks: 10.77.0.0/16,192.168.50.0/24");
  EXPECT_TRUE(S(m.disconnect).visible);
  EXPECT_EQ(tray_->Tooltip(), "Quillmesh — Site 5 (10.77.5.2/32)");
  // Waited for separately, because pollScreenShare updates the toggle after pollSites has updated
  // the rows.
  ASSERT_TRUE(Eventually([&] { return S(m.toggle).title == "Screen Sharing: Off" && S(m.toggle).enabled; }));

  // Clicking the connected row disconnects it.
  tray_->Click(target->item->id());
  ASSERT_TRUE(Eventually([&] { return !S(target->item).checked; }, 30s));
  EXPECT_EQ(S(m.status).title, "Status: Inactive");
  EXPECT_EQ(tray_->Tooltip(), "Quillmesh VPN");

  // An optimistic title waits for the status, but not past its limit.
  app_->setOptimisticTitle("Screen Sharing: On (starting...)", std::chrono::steady_clock::now());
  // The status still says off while the title says "On", so two full passes must leave the title
  // alone.
  Pass();
  EXPECT_EQ(S(m.toggle).title, "Screen Sharing: On (starting...)");
  // Backdating by 76 s, one more than the limit of 75, tests the expiry without a real wait.
  app_->setOptimisticTitle("Screen Sharing: On (starting...)", std::chrono::steady_clock::now() - 76s);
  Pass();
  EXPECT_EQ(S(m.toggle).title, "Screen Sharing (no tunnel)");
  EXPECT_EQ(app_->optimisticTitle(), "");
}

TEST_F(TrayAgainstService, OnePollErrorLineWhileTheServiceIsDown) {
  StartService();
  serve_->Stop(5s);
  // Capturing begins before the tray starts, so the very first failed poll is counted too.
  base::CapturedLog log;
  StartTray();
  // Each call waits for two more passes, so at least ten passes fail here, yet one log line is
  // expected.
  for (int i = 0; i < 5; ++i) Pass();
  auto& m = app_->menu();
  EXPECT_EQ(S(m.status).title, "Status: daemon not running");
  EXPECT_EQ(S(m.toggle).title, "Screen Sharing: unavailable");
  EXPECT_FALSE(S(m.toggle).enabled);
  EXPECT_EQ(S(m.password).title, "Password: —");
  const std::string text = log.Text();
  size_t n = 0;
  for (size_t at = text.find("[tray] /sites poll failed: "); at != std::string::npos;
       at = text.find("[tray] /sites poll failed: ", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << text;
  // Once the service answers, the record is cleared, so a later outage is logged again.
  StartService();
  // Nothing was seeded, so a service that answers gives an empty list and this title.
  ASSERT_TRUE(Eventually([&] { return S(m.status).title == "Status: no connections"; }));
  serve_->Stop(5s);
  ASSERT_TRUE(Eventually([&] { return S(m.status).title == "Status: daemon not running"; }));
  Pass();
  const std::string after = log.Text();
  n = 0;
  for (size_t at = after.find("[tray] /sites poll failed: "); at != std::string::npos;
       at = after.find("[tray] /sites poll failed: ", at + 1))
    ++n;
  // The captured text still holds the first outage, so the second one brings the total to two.
  EXPECT_EQ(n, 2u) << after;
}

// Clear is expected in just two rows, where an optimistic title is present and agrees with the
// enabled flag. In the fourth row the title says "On" while enabled is false, so it is kept; in
// the last one "Off" matches false, so the plain title returns.
TEST(ShareTitle, OptimisticTitleRules) {
  struct Case {
    bool enabled, up;
    std::string optimistic, title;
    bool clear;
  } cases[] = {
      {false, false, "", "Screen Sharing (no tunnel)", false},
      {false, true, "", "Screen Sharing: Off", false},
      {true, false, "", "Screen Sharing: On", false},
      {false, true, "Screen Sharing: On (starting...)", "Screen Sharing: On (starting...)", false},
      {true, true, "Screen Sharing: On (starting...)", "Screen Sharing: On", true},
      {true, true, "Screen Sharing: Off (stopping...)", "Screen Sharing: Off (stopping...)", false},
      {false, true, "Screen Sharing: Off (stopping...)", "Screen Sharing: Off", true},
  };
  for (const auto& c : cases) {
    auto [title, clear] = computeShareTitle(c.enabled, c.up, c.optimistic);
    EXPECT_EQ(title, c.title) << c.optimistic;
    EXPECT_EQ(clear, c.clear) << c.optimistic;
  }
}

}  // namespace
}  // namespace qmesh::cmd::trayapp

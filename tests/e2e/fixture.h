// The end-to-end fixture: the client namespace and a wireguard-go site peer,
// the test control plane, `qmesh serve --headless` and the program's commands
// run as processes in the client namespace.
//
// The programs run as the test build that accepts the scripted worker's
// token, with the test control plane's throw-away authority in the system's
// store of their own mount namespace; QMESH_TEST_HEARTBEAT_SEC and
// QMESH_TEST_BACKOFF_SEC shorten the heartbeat's two intervals.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/worker_client.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"

namespace qmesh::e2e {

using namespace std::chrono_literals;
using testsupport::NsProcess;

inline constexpr const char* kSiteAddr = "10.10.0.1";
inline constexpr int kSitePort = 51820;

struct Outcome {
  int status = -1;
  std::string output;
};

using testsupport::Eventually;

inline constexpr const char* kWorkerToken = "e2e-worker-token-0123456789abcdef";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    hosts_ = tunnel::testing::Hosts::Create(why);
    if (!hosts_) QMESH_SKIP_MISSING() << why;
    hosts_->Enter();  // this thread and everything it starts live in the client namespace
    char tmpl[] = "/tmp/qmesh-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/pd");
    qmesh_ = base::JoinPath(platform::exec::ExecutableDir(), "qmesh-scripted-worker");
    ASSERT_TRUE(base::FileExists(qmesh_)) << qmesh_;

    auto cp = tests::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    // The site peer the control plane hands out; its own peer (us) is set
    // once the client's key is known.
    site_ = hosts_->AddPeer(std::string(kSiteAddr) + "/24", kSitePort, tunnel::testing::GenKey().pub,
                            "10.10.0.2/32");
    ASSERT_TRUE(cp_->SetState(base::Json{{"wg_server_pubkey", site_.key.pub},
                                         {"wg_endpoint", hosts_->PeerEndpoint(kSitePort)},
                                         {"wg_address", "10.10.0.2/32"},
                                         {"wg_allowed_ips", "10.10.0.0/24"}}));
  }
  void TearDown() override {
    if (serve_) serve_->Stop(5s);
    serve_.reset();
    cp_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    if (hosts_) hosts_->Leave();
    hosts_.reset();
  }

  std::map<std::string, std::string> Env() const {
    auto env = testsupport::MachineEnv(root_);
    env.insert({{"QMESH_TEST_HEARTBEAT_SEC", "1"},
                {"QMESH_TEST_BACKOFF_SEC", "2"},
                {"QMESH_SCRIPTED_WORKER_TOKEN", kWorkerToken}});
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  std::string DataDir() const { return root_ + "/pd/Quillmesh"; }

  // `argv` trusting the test control plane's authority as one of the system's.
  std::vector<std::string> Trusting(std::vector<std::string> argv) const {
    return testsupport::TrustingSystemAuthority(cp_->CAFile(), std::move(argv));
  }

  Outcome Qmesh(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
    return QmeshWith(args, std::nullopt, {}, limit);
  }
  // With standard input read from `stdin_file` (nullopt: inherited) and
  // variables over the fixture's environment.
  Outcome QmeshWith(const std::vector<std::string>& args, const std::optional<std::string>& stdin_file,
                    const std::map<std::string, std::string>& env_over, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv{qmesh_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (stdin_file) {
      argv.insert(argv.begin(), {"sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", *stdin_file});
    }
    auto env = Env();
    for (const auto& [k, v] : env_over) env[k] = v;
    auto p = NsProcess::Start("", Trusting(argv), env);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Eventually([&] { return !(*p)->Running(); }, limit);
    Outcome o;
    o.status = (*p)->Stop(1s);
    o.output = (*p)->Output();
    return o;
  }

  void StartService() {
    auto p = testsupport::StartServe("", Trusting({qmesh_}), {}, Env());
    ASSERT_TRUE(p) << p.error().message();
    serve_ = std::move(*p);
  }
  void StopService() {
    ASSERT_TRUE(serve_);
    EXPECT_EQ(serve_->Stop(10s), 0) << serve_->Output();
    serve_.reset();
  }

  std::string WriteEnrolment(const std::string& name, const std::string& token) {
    const std::string p = root_ + "/" + name;
    const base::Json f{{"version", 1}, {"server", cp_->URL()}, {"token", token}, {"siteName", "Office"},
                       {"userName", "ann"}};
    EXPECT_TRUE(base::WriteFile(p, base::ToJSON(f), 0600));
    return p;
  }

  std::vector<tests::RecordedRequest> Seen(const std::string& method, const std::string& path) {
    std::vector<tests::RecordedRequest> out;
    auto all = cp_->Requests();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (auto& r : *all)
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
  }
  std::string LastRegisteredKey() {
    auto regs = Seen("POST", "/api/agent/register");
    if (regs.empty()) return "";
    return (*base::ParseJSON(regs.back().body))["pubkey"].get<std::string>();
  }
  // Our side of the site peer: replace whichever client key it had.
  void SitePeerTrusts(const std::string& client_pub) {
    auto peers = hosts_->InPeer({"wg", "show", site_.ifname, "peers"});
    for (const auto& old : base::Fields(peers.output))
      if (old != client_pub) hosts_->InPeer({"wg", "set", site_.ifname, "peer", old, "remove"});
    hosts_->InPeer({"wg", "set", site_.ifname, "peer", client_pub, "allowed-ips", "10.10.0.2/32"});
  }
  bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (testsupport::RunIn("", {"ping", "-c", "1", "-W", "1", kSiteAddr}).ok()) return true;
    return false;
  }
  // Sends 256 KiB of random bytes to a listener at the site and compares
  // what arrived with what was sent.
  void CheckedTransfer() {
    const int port = 5201;
    auto sink = hosts_->SpawnInPeer(
        {"python3", "-c",
         "import hashlib,socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
         "s.bind(('10.10.0.1',5201));s.listen(1);c,_=s.accept();h=hashlib.sha256();n=0\n"
         "while True:\n d=c.recv(65536)\n if not d: break\n h.update(d);n+=len(d)\n"
         "print(n,h.hexdigest(),flush=True)"});
    ASSERT_TRUE(sink);
    ASSERT_TRUE(hosts_->PeerListening(port));
    auto data = base::RandomBytes(256 * 1024);
    ASSERT_TRUE(data);
    const std::string file = root_ + "/payload";
    ASSERT_TRUE(base::WriteFile(file, *data, 0600));
    auto sent = testsupport::RunIn(
        "", {"python3", "-c",
             "import socket,sys;d=open(sys.argv[1],'rb').read();s=socket.create_connection(('10.10.0.1',5201),10);"
             "s.sendall(d);s.shutdown(socket.SHUT_WR);s.recv(1)",
             file},
        30s);
    ASSERT_TRUE(sent.ok()) << sent.output;
    ASSERT_TRUE(Eventually([&] { return !sink->Running(); }, 10s));
    auto sha = testsupport::RunIn("", {"sha256sum", file});
    const std::string want = fmt::format("{} {}", data->size(), base::Fields(sha.output).at(0));
    EXPECT_EQ(base::TrimSpaceCopy(sink->Output()), want);
  }
  base::Json AuthHealthFile() {
    auto text = base::ReadFile(root_ + "/state/auth-health.json");
    if (!text) return nullptr;
    auto j = base::ParseJSON(*text);
    return j ? *j : base::Json(nullptr);
  }
  bool TunnelUp() { return testsupport::RunIn("", {"ip", "link", "show", "utun"}).ok(); }
  // The service's start-up has run to its end: the screen-share dispatcher,
  // which the unattended registration starts last, is up.
  bool StartupDone() {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(serve_->pid()) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks, ec))
      if (base::TrimSpace(base::ReadFile(e.path().string() + "/comm").value_or("")) == "qm-ss-dispatch") return true;
    return false;
  }

  std::unique_ptr<tunnel::testing::Hosts> hosts_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  tunnel::testing::Hosts::WgPeer site_;
  std::unique_ptr<NsProcess> serve_;
  std::string root_, qmesh_;
  // Further variables of every process the fixture starts (test switches).
  std::map<std::string, std::string> extra_env_;
};

}  // namespace qmesh::e2e

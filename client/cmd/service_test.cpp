// The service control handler, driven through the request queue.
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/cmd/service.h"

namespace qmesh::cmd {
namespace {

namespace scm = platform::scm;
namespace priv = platform::privileges;
using namespace std::chrono_literals;

// A token holding the given privileges; adjusting one marks it disabled.
struct FakeToken {
  // One privilege as the fake keeps it. The luid is what the read-out and the name look-up use;
  // adjusting finds an entry by a hash of its name instead.
  struct Priv {
    uint32_t luid;
    std::string name;
    uint32_t attrs;
  };
  std::vector<Priv> privs;
  std::set<std::string> adjust_fails;
  bool open_fails = false, info_fails = false;
  uint32_t extra_count = 0;  // claims more entries than the buffer holds
  int closed = 0;

  // The functions capture this object by address, so the token has to outlive every API made from
  // it and must not move. In return, a flag set later, such as open_fails, also takes effect in an
  // API built earlier.
  TokenAPI Api() {
    TokenAPI api;
    api.open = [this](uint32_t) -> Result<priv::Token> {
      if (open_fails) return Fail("Access is denied.");
      return priv::Token{0x28, true};
    };
    api.close = [this](priv::Token&) { ++closed; };
    // Lays the privileges out as a 32-bit count followed by twelve bytes each: low id, high id (0
    // here) and attributes. Two privileges therefore take 4 + 2 * 12 = 28 bytes. extra_count
    // raises only the count, not the bytes behind it.
    api.get_information = [this](const priv::Token&, std::vector<uint8_t>* buf, uint32_t* needed) -> Status {
      if (info_fails) return Fail("The handle is invalid.");
      std::vector<uint8_t> out;
      // Appends the lowest byte first, so 17 becomes 17 0 0 0.
      auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
      };
      put(static_cast<uint32_t>(privs.size()) + extra_count);
      for (const Priv& p : privs) put(p.luid), put(0), put(p.attrs);
      *needed = privs.empty() && extra_count == 0 ? 0 : static_cast<uint32_t>(out.size());
      // The needed size is already set at this point, so a first call with a null or short buffer
      // fails but still tells the caller how much to allocate. An empty token reports 0 needed
      // bytes and fails here too unless the buffer has room for the count.
      if (!buf || buf->size() < out.size()) return Fail(priv::ErrInsufficientBuffer);
      std::copy(out.begin(), out.end(), buf->begin());
      return Ok();
    };
    api.lookup_name = [this](const priv::Luid& l, size_t) -> Result<std::string> {
      for (const Priv& p : privs) {
        // An entry without a name never matches, which makes its look-up end in the same error as
        // an unknown id.
        if (p.luid == l.low_part && !p.name.empty()) return p.name;
      }
      return Fail(priv::ErrNoSuchPrivilege);
    };
    // Succeeds for every name, held or not, as the id is just the low 16 bits of the name's hash.
    // It does not equal Priv::luid, so ids from here are only good for adjust.
    api.lookup_value = [](const std::string& name) -> Result<priv::Luid> {
      return priv::Luid{static_cast<uint32_t>(std::hash<std::string>{}(name) & 0xffff), 0};
    };
    api.adjust = [this](const priv::Token&, const priv::Luid& l, uint32_t) -> Result<uint32_t> {
      for (Priv& p : privs) {
        // The remainder by 0x10000 equals the 0xffff mask in lookup_value; the two have to stay in
        // step or no privilege would ever be found.
        if (std::hash<std::string>{}(p.name) % 0x10000 != l.low_part) continue;
        // Fails before the attributes are touched, so the privilege stays as it was.
        if (adjust_fails.contains(p.name)) return Fail("The parameter is incorrect.");
        p.attrs = 0;
        return priv::kErrorSuccess;
      }
      // Not holding the privilege is a successful call with a different code, as with
      // AdjustTokenPrivileges on Windows, and not an error.
      return priv::kErrorNotAllAssigned;
    };
    return api;
  }
};

// Reports through two callbacks and knows nothing of the harness, which owns the locking and the
// event list.
class FakeSupervisor : public Supervisor {
 public:
  FakeSupervisor(std::function<void(std::string)> event, std::function<void()> after_daemon)
      : event_(std::move(event)), after_daemon_(std::move(after_daemon)) {}
  Status Run(const base::Context& ctx) override {
    ctx.Wait();
    // Ends after the background service has returned, so the order of the
    // two ends is the service's, not the scheduler's.
    after_daemon_();
    event_("supervisor ended");
    return Ok();
  }
  // Records the event before it returns, on the caller's thread.
  void HandleSessionChange(uint32_t type, uint32_t session) override {
    event_(fmt::format("session change {} {}", type, session));
  }

 private:
  std::function<void(std::string)> event_;
  std::function<void()> after_daemon_;
};

// Runs qmeshService on a task of its own and records what happens in order.
class ServiceHarness {
 public:
  // How the fake background service behaves: the first and last modes run until the context ends,
  // the last only after ReleaseStart, and the middle two return without waiting for a stop.
  enum class Daemon { WaitForStop, FailAtOnce, EndAtOnce, SlowToStart };

  // Passing nullopt for the URL makes loading the settings fail. The replaced functions capture
  // this object, so a harness has to stay where it was built.
  explicit ServiceHarness(Daemon mode, std::optional<std::string> settings_url = "https://cp.example")
      : mode_(mode), services_(SystemServices()) {
    services_.runDaemon = [this](const base::Context& ctx, int port, const std::string& url, bool headless,
                             const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token) -> Status {
      {
        // This lock must be gone before Event is called: Event takes the same non-recursive mutex
        // and would deadlock.
        std::lock_guard l(mu_);
        daemonWorkerToken_ = std::move(worker_token);
      }
      // Recorded ahead of the switch, so the modes that return at once leave a start event as
      // well.
      Event(fmt::format("daemon started port={} url={} headless={} version={}", port, url, headless, version));
      Status st = Ok();
      switch (mode_) {
        case Daemon::FailAtOnce: st = Fail("failed to listen on ports 9876-9880: address in use"); break;
        case Daemon::EndAtOnce: break;
        // Holds the start back until the test releases it, then carries on as WaitForStop.
        case Daemon::SlowToStart: WaitFlag(start_released_); [[fallthrough]];
        case Daemon::WaitForStop:
          ctx.Wait();
          Event("daemon ended");
      }
      // Reached in every mode. The fake supervisor waits for this flag before it records its own
      // end, so "daemon ended" always has its place in the list first.
      SetFlag(daemon_returned_);
      return st;
    };
    services_.newSupervisor = [this](int port, std::shared_ptr<workerauth::TokenSlot> worker_token)
                                   -> std::shared_ptr<Supervisor> {
      {
        std::lock_guard l(mu_);
        supervisorWorkerToken_ = std::move(worker_token);
      }
      Event(fmt::format("supervisor port={}", port));
      return std::make_shared<FakeSupervisor>([this](std::string e) { Event(std::move(e)); },
                                              [this] { WaitFlag(daemon_returned_); });
    };
    // Holds its own copy of the URL, as the constructor's parameter is gone by the time the
    // service loads its settings.
    services_.loadSettings = [settings_url]() -> Result<config::Config> {
      if (!settings_url) return Fail("parsing config: bad");
      config::Config c;
      c.URL = *settings_url;
      return c;
    };
    services_.setupDaemonLog = []() -> Result<std::string> { return std::string("/var/log/quillmesh/daemon.log"); };
    // Points token calls at the fake, so no test run alters the privileges of the test process
    // itself.
    services_.tokens = token.Api();
    services_.version = "1.2.3.4";
  }

  // Ends a run the test left going, for example after a failed ASSERT. The start is released
  // first, or a slow-starting service would hold up the stop until its wait runs out. The thread
  // must be joined here because it uses the members, and destroying a joinable std::thread
  // terminates the process.
  ~ServiceHarness() {
    ReleaseStart();
    if (task_.joinable()) {
      Push({scm::kControlStop});
      task_.join();
    }
  }

  void Start() {
    task_ = std::thread([this] {
      // Written on the service's thread without the lock, so it may be read only after the thread
      // is joined, as Join does.
      result_ = scm::RunHandler(service_, {}, queue_, [this](const scm::ServiceStatus& s) {
        // A running report reads "report state=4 accepts=0x85 exit=0/0". The tests match on parts
        // of this text, so its format is tied to their expectations.
        Event(fmt::format("report state={} accepts={:#x} exit={}/{}", static_cast<int>(s.state), s.accepts,
                          s.win32_exit_code, s.service_specific_exit_code));
        std::lock_guard l(mu_);
        reports_.push_back(s);
      });
      Event("returned");
    });
  }
  void Push(scm::ChangeRequest r) { queue_.Push(std::move(r)); }
  // Lets the slow-starting background service finish its start.
  void ReleaseStart() { SetFlag(start_released_); }
  // Allowed once per Start: joining a thread that is not running throws. Afterwards the destructor
  // finds nothing left to stop.
  scm::ExecuteResult Join() {
    task_.join();
    return result_;
  }
  // Waits until an event containing `text` has happened.
  bool WaitEvent(const std::string& text, std::chrono::milliseconds limit = 5s) {
    // The condition is tested before the first sleep, so an event that happened earlier counts
    // too. Gives false when the limit passes.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return Index(text) >= 0; });
  }
  // Finds the first event containing the text, or -1. Takes no lock itself because WaitEvent calls
  // it with the mutex already held; tests go through Position.
  int Index(const std::string& text) const {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  int Position(const std::string& text) {
    std::lock_guard l(mu_);
    return Index(text);
  }
  // The worker token slots the background service and the supervisor were handed.
  std::pair<std::shared_ptr<workerauth::TokenSlot>, std::shared_ptr<workerauth::TokenSlot>> WorkerTokens() {
    // Either slot is null until the function that receives it has run, so wait for the start
    // events first.
    std::lock_guard l(mu_);
    return {daemonWorkerToken_, supervisorWorkerToken_};
  }

  FakeToken token{{{20, "SeDebugPrivilege", 3}, {12, "cap_net_admin", 3}}};
  // Built before the thread exists and destroyed after the destructor has joined it, so it covers
  // the whole run.
  base::CapturedLog log;

 private:
  // The flag changes under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep on.
  void SetFlag(bool& flag) {
    {
      std::lock_guard l(mu_);
      flag = true;
    }
    cv_.notify_all();
  }
  // Bounded, so a fault fails the test instead of hanging it.
  void WaitFlag(const bool& flag) {
    std::unique_lock l(mu_);
    // The outcome is dropped: after 20 seconds the caller goes on as if the flag were set, and the
    // test's own checks then show what is missing.
    cv_.wait_for(l, 20s, [&] { return flag; });
  }
  // Several threads append here, and the order in which they get the lock is the order the tests
  // compare. Waiters for events and for flags share one condition variable, so all are woken and
  // each tests its own condition.
  void Event(std::string e) {
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  Daemon mode_;
  Services services_;
  // Has to stay below services_, since members are built in declaration order and this one is made
  // from it.
  qmeshService service_{services_};
  scm::RequestQueue queue_;
  scm::ExecuteResult result_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<scm::ServiceStatus> reports_;
  // Guarded by mu_ and never reset, so one harness serves a single run.
  bool start_released_ = false, daemon_returned_ = false;
  std::shared_ptr<workerauth::TokenSlot> daemonWorkerToken_, supervisorWorkerToken_;
};

// The status sent along with most requests. Its 0x85 shows up as decimal 133 where a request is
// logged.
const scm::ServiceStatus kRunning{scm::State::Running, 0x85};

TEST(ServiceTest, RunsBothTasksForwardsRequestsAndStopsInOrder) {
  ServiceHarness h(ServiceHarness::Daemon::WaitForStop);
  h.Start();
  ASSERT_TRUE(h.WaitEvent("report state=4 accepts=0x85"));
  // The background service starts on a task of its own, so the running report does not prove that
  // it has started.
  ASSERT_TRUE(h.WaitEvent("daemon started"));
  EXPECT_GE(h.Position("daemon started port=9876 url=https://cp.example headless=true version=1.2.3.4"), 0);
  EXPECT_GE(h.Position("supervisor port=9876"), 0);
  EXPECT_EQ(h.Position("report state=2 accepts=0x0"), 0);  // start pending comes first
  // The workers the supervisor starts present their tokens to this service.
  const auto [daemon_slot, supervisor_slot] = h.WorkerTokens();
  // Checked first because two null slots would also compare equal.
  ASSERT_NE(daemon_slot, nullptr);
  EXPECT_EQ(daemon_slot, supervisor_slot);

  // A session change with its notification record, one without.
  h.Push({scm::kControlSessionChange, 1, {8, 0, 0, 0, 7, 0, 0, 0}, kRunning});
  h.Push({scm::kControlSessionChange, 5, {}, kRunning});
  ASSERT_TRUE(h.WaitEvent("session change 5 0"));
  // Requests are handled in the order they were pushed, so once the second session change is seen
  // the first is done. Its id 7 comes from bytes 4 to 7 of the record; the request without a
  // record gives 0.
  EXPECT_GE(h.Position("session change 1 7"), 0);
  EXPECT_TRUE(h.log.Contains("[service] session change: type=1 session=7"));
  EXPECT_TRUE(h.log.Contains("[service] session change: type=5 session=0"));

  // Interrogate answers with the status the request carries.
  h.Push({scm::kControlInterrogate, 0, {}, {scm::State::Paused, 0x3}});
  ASSERT_TRUE(h.WaitEvent("report state=7 accepts=0x3"));

  // Preshutdown is not accepted; delivered anyway it is only logged.
  h.Push({scm::kControlPreshutdown, 0, {}, kRunning});
  // Pushed after the preshutdown request, so by the time Join returns that one has been handled
  // and its log line can be checked.
  h.Push({scm::kControlStop, 0, {}, kRunning});
  const auto result = h.Join();
  EXPECT_FALSE(result.service_specific);
  EXPECT_EQ(result.exit_code, 0u);
  // The fields are control 15, event type 0, no data, then the carried status: state 4, accepts
  // 133 and four zeros.
  EXPECT_TRUE(h.log.Contains("[service] unexpected control: {15 0 [] {4 133 0 0 0 0}}"));
  EXPECT_TRUE(h.log.Contains("[service] received SCM control STOP, shutting down"));
  EXPECT_TRUE(h.log.Contains("[service] logging to /var/log/quillmesh/daemon.log"));
  // Stop pending, then the background service, then the supervisor, then stopped.
  const int pending = h.Position("report state=3"), daemon = h.Position("daemon ended"),
            supervisor = h.Position("supervisor ended"), stopped = h.Position("report state=1 accepts=0x0 exit=0/0");
  // Position gives -1 for an event that never came. Requiring pending to be at least 0 and each
  // later one to be greater proves that all four happened.
  EXPECT_TRUE(pending >= 0 && pending < daemon && daemon < supervisor && supervisor < stopped) << pending << daemon << supervisor << stopped;
}

TEST(ServiceTest, StopWhileTheBackgroundServiceIsStillStarting) {
  ServiceHarness h(ServiceHarness::Daemon::SlowToStart);
  h.Start();
  ASSERT_TRUE(h.WaitEvent("report state=4"));
  h.Push({scm::kControlShutdown, 0, {}, kRunning});
  // Stop pending at once, while the background service is still starting.
  ASSERT_TRUE(h.WaitEvent("report state=3"));
  // A negative position means no such event. This cannot race, as the service is held back until
  // ReleaseStart.
  EXPECT_LT(h.Position("daemon ended"), 0);
  // The context has been ended by the shutdown request, so the service stops as soon as its start
  // is released.
  h.ReleaseStart();
  h.Join();
  EXPECT_LT(h.Position("daemon ended"), h.Position("report state=1"));
  EXPECT_LT(h.Position("supervisor ended"), h.Position("report state=1"));
  EXPECT_TRUE(h.log.Contains("[service] received SCM control SHUTDOWN, shutting down"));
}

TEST(ServiceTest, BackgroundServiceEndingByItself) {
  {
    ServiceHarness h(ServiceHarness::Daemon::FailAtOnce);
    h.Start();
    // No stop is pushed: the end of the background service alone has to end the supervisor and the
    // handler.
    const auto result = h.Join();
    EXPECT_TRUE(result.service_specific);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_TRUE(h.log.Contains("[service] daemon exited: failed to listen on ports 9876-9880: address in use"));
    // Two stopped reports follow each other: a plain 0/0 once the supervisor has ended, then one
    // with the exit code. 1066 is the Windows code for "see the service-specific code", which is
    // the 1 next to it.
    EXPECT_LT(h.Position("supervisor ended"), h.Position("report state=1 accepts=0x0 exit=0/0"));
    // The final report carries the service-specific code.
    EXPECT_GE(h.Position("report state=1 accepts=0x0 exit=1066/1"), 0);
    EXPECT_LT(h.Position("report state=3"), 0);  // no stop pending without a stop request
  }
  {
    // An end without an error gives exit code 0 and no "daemon exited" line. The separate scope
    // gives this run a harness and a captured log of its own.
    ServiceHarness h(ServiceHarness::Daemon::EndAtOnce, std::nullopt);
    h.Start();
    const auto result = h.Join();
    EXPECT_FALSE(result.service_specific);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_GE(h.Position("daemon started port=9876 url= headless=true"), 0);  // settings unreadable: no URL
    EXPECT_FALSE(h.log.Contains("daemon exited"));
  }
}

TEST(ServiceTest, PrivilegeHardeningLogs) {
  // The second list names the privileges whose adjustment fails. Attributes 2, 1 and 3 all count
  // as enabled and 0 does not, so SeBackupPrivilege is absent from the start-up line.
  FakeToken t{{{20, "SeDebugPrivilege", 2},
               {17, "SeBackupPrivilege", 0},
               {10, "SeLoadDriverPrivilege", 1},
               {99, "", 3},  // a name that cannot be looked up is left out
               {12, "cap_net_admin", 3}},
              {"SeLoadDriverPrivilege"}};
  base::CapturedLog log;
  hardenDaemonPrivileges(t.Api());
  EXPECT_TRUE(log.Contains("[service] privileges enabled at startup: [SeDebugPrivilege SeLoadDriverPrivilege cap_net_admin]\n"))
      << log.Text();
  // This line lists the privileges that are targeted, not the outcome: it includes
  // SeLoadDriverPrivilege, whose adjustment fails, and SeTakeOwnershipPrivilege, which the token
  // lacks. cap_net_admin is not a target and is kept.
  EXPECT_TRUE(log.Contains("[service] privileges disabled: [SeDebugPrivilege SeLoadDriverPrivilege SeTakeOwnershipPrivilege "
                           "SeRestorePrivilege SeBackupPrivilege SeCreateTokenPrivilege SeManageVolumePrivilege]"));
  EXPECT_TRUE(log.Contains("[service] privilege harden: SeDebugPrivilege disabled (rationale: cross-process injection / LSASS read)"));
  // Held but already disabled still counts as changed.
  EXPECT_TRUE(log.Contains("[service] privilege harden: SeBackupPrivilege disabled (rationale: read arbitrary files bypassing ACLs)"));
  EXPECT_TRUE(log.Contains("[service] privilege harden: SeLoadDriverPrivilege -> note: AdjustTokenPrivileges: The parameter is incorrect."));
  EXPECT_TRUE(log.Contains("[service] privilege harden: SeTakeOwnershipPrivilege was already disabled or absent"));
  // Opened once and closed once, even though one adjustment failed in between.
  EXPECT_EQ(t.closed, 1);
}

TEST(ServiceTest, TokenWithoutAnyOfThePrivileges) {
  FakeToken t;
  base::CapturedLog log;
  // Each adjustment answers "not all assigned" here, which is logged as absent and not as a
  // failure.
  hardenDaemonPrivileges(t.Api());
  EXPECT_TRUE(log.Contains("[service] privileges enabled at startup: []"));
  for (const char* name : {"SeDebugPrivilege", "SeLoadDriverPrivilege", "SeTakeOwnershipPrivilege", "SeRestorePrivilege",
                           "SeBackupPrivilege", "SeCreateTokenPrivilege", "SeManageVolumePrivilege"}) {
    EXPECT_TRUE(log.Contains(fmt::format("[service] privilege harden: {} was already disabled or absent", name))) << name;
  }
}

TEST(ServiceTest, PrivilegeFailuresAreOnlyNotes) {
  FakeToken t{{{20, "SeDebugPrivilege", 3}}};
  t.info_fails = true;
  base::CapturedLog log;
  hardenDaemonPrivileges(t.Api());
  EXPECT_TRUE(log.Contains("[service] privilege harden: GetTokenInformation failed: The handle is invalid."));
  // Failing to list the privileges does not keep them from being disabled.
  EXPECT_TRUE(log.Contains("[service] privilege harden: SeDebugPrivilege disabled"));
  t.open_fails = true;
  hardenDaemonPrivileges(t.Api());
  EXPECT_TRUE(log.Contains("[service] privilege harden: OpenProcessToken failed: Access is denied."));
  // The explicit length 8 keeps the zero byte inside the name; without it the string would end at
  // "Se". Such a name is refused.
  EXPECT_EQ(disablePrivilegeByName(t.Api(), priv::Token{}, std::string("Se\0Debug", 8)).error().message(),
            "invalid argument");
}

TEST(ServiceTest, TokenPrivilegesAreReadUpToTheBufferEnd) {
  FakeToken t{{{20, "SeDebugPrivilege", 3}, {17, "SeBackupPrivilege", 0}}};
  // The count now claims 7 entries while the buffer holds 28 bytes, enough for 2. Reading has to
  // stop after those two.
  t.extra_count = 5;
  auto privs = getTokenPrivileges(t.Api(), priv::Token{});
  ASSERT_TRUE(privs.has_value());
  ASSERT_EQ(privs->size(), 2u);
  EXPECT_EQ((*privs)[1].first.low_part, 17u);
  FakeToken empty;
  // An empty token reports 0 needed bytes along with its buffer error, and that has to come out as
  // an empty list, not as a failure.
  EXPECT_TRUE(getTokenPrivileges(empty.Api(), priv::Token{})->empty());
}

TEST(ServiceTest, ControlNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "STOP"}, {4, "INTERROGATE"}, {5, "SHUTDOWN"}, {14, "SESSIONCHANGE"}, {15, "PRESHUTDOWN"}, {2, "code=2"}};
  // A code without a name of its own is printed as a number, here "code=2".
  for (const auto& [code, want] : cases) EXPECT_EQ(scmControlName(code), want);
  EXPECT_EQ(parseSessionChange({14, 0, {8, 0, 0, 0, 1, 2}}), 0u);  // too short for the id
  // The id starts after the first four bytes, lowest byte first: 0x10 0x27 is 0x2710, or 10000.
  EXPECT_EQ(parseSessionChange({14, 0, {8, 0, 0, 0, 0x10, 0x27, 0, 0}}), 10000u);
}

}  // namespace
}  // namespace qmesh::cmd

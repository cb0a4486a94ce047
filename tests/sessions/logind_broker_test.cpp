// The session broker in logind mode against a login1 service of our own on
// a private system bus: which sessions it lists, the events the service
// gets as sessions come and go and seat0's active session changes, the
// desktops it hands out (the X server's own -auth file), and the session
// of a process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "platform/process/process.h"
#include "platform/wts/broker.h"
#include "platform/wts/wts.h"
#include "tests/fakes/login1_fixture.h"
#include "tests/sessions/dm_xserver.h"
#include "tests/sessions/rig.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/support/user_bus.h"

namespace qmesh::testsessions {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The first number the broker gives a session whose logind id is not a number.
constexpr uint32_t kOwn = 0x40000000;

class LogindBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (auto why = tests::FakeLogin1::Unavailable(); !why.empty()) QMESH_SKIP_MISSING() << why;
    auto f = tests::FakeLogin1::Start();
    ASSERT_TRUE(f) << f.error().message();
    login1_ = std::move(*f);
    rig_ = std::make_unique<Rig>(false, BrokerMode{true, login1_->address()});
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    env_.emplace("QMESH_SESSION_BROKER", rig_->socket());
    sub_ = std::make_unique<platform::wts::EventSubscription>([this](const platform::wts::BrokerEvent& ev) {
      std::lock_guard lk(mu_);
      events_.push_back(ev.kind == "session" ? fmt::format("{}@{}", ev.type, ev.session)
                                             : fmt::format("desk@{}:{}", ev.session, ev.desktop));
    });
    ASSERT_TRUE(Eventually([&] { return rig_->Ctl({"subscribers"}).value_or("") == "1\n"; }, 10s));
  }
  void TearDown() override {
    sub_.reset();
    env_.reset();
    rig_.reset();
    login1_.reset();
  }

  // The events since the last call, once `n` have arrived.
  std::vector<std::string> Events(size_t n) {
    Eventually([&] {
      std::lock_guard lk(mu_);
      return events_.size() >= n;
    }, 10s);
    std::lock_guard lk(mu_);
    auto out = std::move(events_);
    events_.clear();
    return out;
  }
  std::string List() { return rig_->Ctl({"list"}).value_or("(list failed)"); }

  std::unique_ptr<tests::FakeLogin1> login1_;
  std::unique_ptr<Rig> rig_;
  std::optional<base::ScopedEnv> env_;
  std::unique_ptr<platform::wts::EventSubscription> sub_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(LogindBroker, SessionsAndConsoleFollowLogind) {
  auto x = StartXServer(rig_->root(), "seat0", false);
  ASSERT_TRUE(x) << "the X server did not start";
  const std::string g = std::to_string(kOwn);
  const auto add = [&](const char* id, uint32_t uid, const char* user, const char* type, const char* klass) {
    return login1_->Add(id, uid, user, type, klass, std::string(type) == "x11" ? x->display : "");
  };
  struct Step {
    const char* what;
    std::function<Status()> act;
    std::vector<std::string> events;
  };
  const std::vector<Step> steps = {
      // The greeter: a session without a user, shown on the console.
      {"greeter appears", [&] { return add("c1", 110, "lightdm", "x11", "greeter"); }, {}},
      {"greeter active", [&] { return login1_->Activate("c1"); }, {"1@" + g}},
      {"user signs in", [&] { return add("2", 65534, "nobody", "x11", "user"); }, {"5@2"}},
      {"user takes the console", [&] { return login1_->Activate("2"); }, {"2@" + g, "1@2"}},
      {"lock", [&] { return login1_->Do({{"op", "lock"}, {"id", "2"}}); }, {"7@2"}},
      {"unlock", [&] { return login1_->Do({{"op", "unlock"}, {"id", "2"}}); }, {"8@2"}},
      // Not graphical: never listed, no event.
      {"text console", [&] { return add("5", 1, "daemon", "tty", "user"); }, {}},
      // Its user's runtime folder holds no bus.
      {"Wayland session",
       [&] {
         return login1_->Do({{"op", "add"}, {"id", "7"}, {"uid", 1}, {"user", "daemon"}, {"type", "wayland"},
                             {"class", "user"}, {"runtime", rig_->root() + "/no-runtime"}});
       },
       {"5@7"}},
      {"active session signs out", [&] { return login1_->Remove("2"); }, {"2@2", "6@2"}},
      {"greeter back", [&] { return login1_->Activate("c1"); }, {"1@" + g}},
      {"Wayland session active", [&] { return login1_->Activate("7"); }, {"2@" + g, "1@7"}},
      // A greeter that comes again is a new session with a new number.
      // The broker must have seen the first greeter go before logind gives
      // its id to the next one, as a real logind never does at once.
      {"greeter ends",
       [&]() -> Status {
         QM_CHECK(login1_->Remove("c1"));
         if (!Eventually([&] { return List().find("id=" + g + " ") == std::string::npos; }, 10s))
           return Failf("the broker still lists greeter {}:\n{}", g, List());
         return Ok();
       },
       {}},
      {"greeter again", [&] { return add("c1", 110, "lightdm", "x11", "greeter"); }, {}},
      {"second greeter active", [&] { return login1_->Activate("c1"); }, {"2@7", "1@" + std::to_string(kOwn + 1)}},
      {"lock of an unlisted session", [&] { return login1_->Do({{"op", "lock"}, {"id", "5"}}); }, {}},
      {"lock marks the end", [&] { return login1_->Do({{"op", "lock"}, {"id", "7"}}); }, {"7@7"}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.act()) << s.what;
    // A step without events is checked by the next one's exact list.
    if (!s.events.empty()) {
      EXPECT_EQ(Events(s.events.size()), s.events) << s.what << "\n" << rig_->BrokerLog();
    }
    if (std::string(s.what) == "user takes the console") {
      EXPECT_EQ(List(), "id=2 state=Active user=nobody station=Console input=Default console=YES\n"
                        "id=" + g + " state=Disconnected user=- station=Console input=Winlogon console=NO\n");
      // The user's desktop is the X server's, with a root-owned copy of the
      // server's own authority.
      for (const auto& [session, desktop] : {std::pair<std::string, std::string>{"2", "Default"}, {g, "Winlogon"}}) {
        const std::string got = rig_->Ctl({"desktop", session, desktop}).value_or("");
        const std::string prefix = "DISPLAY=" + x->display + "\nXAUTHORITY=" + rig_->root() + "/state/";
        ASSERT_TRUE(got.starts_with(prefix)) << got;
        const std::string copy = base::TrimSpaceCopy(got.substr(got.find("XAUTHORITY=") + 11));
        EXPECT_EQ(base::ReadFile(copy).value_or("copy"), base::ReadFile(x->auth).value_or("server's")) << copy;
        struct stat st{};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
      }
      EXPECT_FALSE(rig_->Ctl({"desktop", "2", "Winlogon"}));
      auto token = platform::wts::WTSQueryUserToken(2);
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->uid, 65534u);
      EXPECT_EQ(platform::wts::WTSQueryUserToken(kOwn).error().message(),
                "no user signed in to session " + g);
      EXPECT_EQ(platform::wts::WTSGetActiveConsoleSessionId(), 2u);
    }
  }
  EXPECT_EQ(List(), "id=7 state=Disconnected user=daemon station=Console input=Default console=NO\n"
                    "id=" + std::to_string(kOwn + 1) +
                        " state=Connected user=- station=Console input=Winlogon console=YES\n");
  auto wayland = platform::wts::SessionDesktopDisplay(7, "Default");
  ASSERT_FALSE(wayland);
  EXPECT_EQ(wayland.error().message(),
            "session 7 is a Wayland session whose session bus cannot be reached (Could not connect: No such file or "
            "directory), so it is not shared");
  // Sessions are logind's: scripting them is refused.
  for (const std::vector<std::string>& req : {std::vector<std::string>{"new"}, {"console", "7"}, {"lock", "7"},
                                             {"logoff", "7"}, {"input", "7", "Winlogon"}})
    EXPECT_FALSE(rig_->Ctl(req)) << req[0];
}

// GNOME's compositor on a signed-in user's Wayland session is that
// session's desktop (its programs reach it through the user's bus and
// runtime folder); a Wayland greeter is refused whatever its bus offers;
// logind's lock and unlock reach the service as on X.
TEST_F(LogindBroker, GnomeOnWaylandIsTheSessionsDesktopAGreeterIsNot) {
  if (!platform::exec::LookPath("mutter")) QMESH_SKIP_MISSING() << "mutter is not installed";
  auto user = testsupport::UserBus::Start("qmesh-run-nobody", 65534, 65534);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE((*user)->StartMutter("wayland-qm")) << "mutter did not start";
  const auto wayland = [&](const char* id, const char* user_name, const char* klass) {
    return login1_->Do({{"op", "add"}, {"id", id}, {"uid", 65534}, {"user", user_name}, {"type", "wayland"},
                        {"class", klass}, {"runtime", (*user)->dir()}});
  };
  ASSERT_TRUE(wayland("c1", "nobody", "greeter"));
  ASSERT_TRUE(wayland("3", "nobody", "user"));
  ASSERT_TRUE(login1_->Activate("3"));
  EXPECT_EQ(Events(2), (std::vector<std::string>{"5@3", "1@3"}));

  auto d = platform::wts::SessionDesktopDisplay(3, "Default");
  ASSERT_TRUE(d) << d.error().message() << "\n" << rig_->BrokerLog();
  EXPECT_EQ(d->display, "");
  EXPECT_EQ(d->xauthority, "");
  EXPECT_EQ(d->session_bus, (*user)->address());
  EXPECT_EQ(d->uid, 65534u);
  EXPECT_EQ(d->gid, 65534u);
  EXPECT_EQ(d->runtime_dir, (*user)->dir());
  auto greeter = platform::wts::SessionDesktopDisplay(kOwn, "Default");
  ASSERT_FALSE(greeter);
  EXPECT_EQ(greeter.error().message(), "session " + std::to_string(kOwn) +
                                           " is a Wayland greeter: GDM's Wayland greeter refuses remote sessions, so "
                                           "it is not shared");

  // What the service starts in the session finds the compositor, not X.
  platform::wts::Token token{0, 0, 3};
  auto block = platform::process::CreateEnvironmentBlock(token, false);
  ASSERT_TRUE(block) << block.error().message();
  const std::string env = base::FromUTF16(*block);
  EXPECT_NE(env.find(std::string("DBUS_SESSION_BUS_ADDRESS=") + (*user)->address() + '\0'), std::string::npos);
  EXPECT_NE(env.find("XDG_RUNTIME_DIR=" + (*user)->dir() + '\0'), std::string::npos);
  EXPECT_EQ(env.find("DISPLAY="), std::string::npos);

  ASSERT_TRUE(login1_->Do({{"op", "lock"}, {"id", "3"}}));
  ASSERT_TRUE(login1_->Do({{"op", "unlock"}, {"id", "3"}}));
  EXPECT_EQ(Events(2), (std::vector<std::string>{"7@3", "8@3"}));
}

TEST_F(LogindBroker, SessionOfAProcessIsLogindsUnlessTheServiceRegisteredIt) {
  ASSERT_TRUE(login1_->Add("3", 65534, "nobody", "x11", "user", ":99"));
  ASSERT_TRUE(login1_->Add("4", 1, "daemon", "x11", "user", ":98"));
  EXPECT_EQ(Events(2), (std::vector<std::string>{"5@3", "5@4"}));
  // A process of its own Linux session, unknown to logind at first.
  auto child = testsupport::NsProcess::Start("", {"setsid", "sleep", "60"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(Eventually([&] { return ::getsid((*child)->pid()) == (*child)->pid(); }, 10s));
  const uint32_t pid = static_cast<uint32_t>((*child)->pid());
  struct Case {
    const char* what;
    std::function<Status()> act;
    uint32_t want;
  } cases[] = {
      {"unknown to both", [] { return Ok(); }, 0},
      {"logind places it", [&] { return login1_->Do({{"op", "pid"}, {"pid", pid}, {"id", "3"}}); }, 3},
      {"logind places it elsewhere", [&] { return login1_->Do({{"op", "pid"}, {"pid", pid}, {"id", "4"}}); }, 4},
      {"the service's own start wins", [&] { return platform::wts::RegisterLinuxSession(pid, 3); }, 3},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.act()) << c.what;
    auto s = platform::wts::ProcessIdToSessionId(pid);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.what;
  }
  // logind's session that is not graphical counts as none of ours.
  ASSERT_TRUE(login1_->Add("6", 1, "daemon", "tty", "user", ""));
  ASSERT_TRUE(login1_->Do({{"op", "pid"}, {"pid", ::getpid()}, {"id", "6"}}));
  EXPECT_EQ(platform::wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())).value_or(99), 0u);
}

// The system bus goes away: the broker says so and ends, for its service
// manager to start it again.
TEST_F(LogindBroker, EndsWhenTheBusCloses) {
  login1_->StopBus();
  EXPECT_EQ(rig_->WaitBrokerExit(10s), 1) << rig_->BrokerLog();
  EXPECT_NE(rig_->BrokerLog().find("qmesh-sessiond: the system bus connection closed\n"), std::string::npos)
      << rig_->BrokerLog();
}

// Without --mode the broker follows logind where it answers, and keeps
// desktops of its own elsewhere.
TEST(LogindBrokerDefault, FollowsLogindWhereItAnswers) {
  if (auto why = RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  if (auto why = tests::FakeLogin1::Unavailable(); !why.empty()) QMESH_SKIP_MISSING() << why;
  auto login1 = tests::FakeLogin1::Start();
  ASSERT_TRUE(login1) << login1.error().message();
  base::TempDir dir("qmesh-logind-default");
  struct Case {
    std::string bus;
    std::string says;
  } cases[] = {
      {(*login1)->address(), " (sessions from logind)\n"},
      {"unix:path=" + (dir / "no-bus"), " (Xvfb desktops)\n"},
  };
  for (const auto& c : cases) {
    const std::string sock = dir / "s";
    auto broker = testsupport::NsProcess::Start(
        "", {BinDir() + "/qmesh-sessiond", "--socket", sock, "--state", dir / "state"},
        {{"DBUS_SYSTEM_BUS_ADDRESS", c.bus}});
    ASSERT_TRUE(broker);
    EXPECT_TRUE(Eventually([&] { return (*broker)->Output().find(c.says) != std::string::npos; }, 10s))
        << (*broker)->Output();
    base::ScopedEnv env("QMESH_SESSION_BROKER", sock);
    EXPECT_EQ(platform::wts::WTSGetActiveConsoleSessionId(), platform::wts::kNoSession);
    EXPECT_EQ((*broker)->Stop(), 0) << (*broker)->Output();
  }
}

// Without logind the broker says so in one line and ends.
TEST(LogindBrokerAbsent, SaysSoAndEnds) {
  base::TempDir dir("qmesh-nologind");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"--mode", "logind"}, 1, "qmesh-sessiond: logind does not answer on the system bus: "},
  };
  for (const auto& c : cases) {
    platform::exec::Options o;
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus")}};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--socket", dir / "s", "--state", dir / "state"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    o.ctx = ctx;
    const auto r = platform::exec::CombinedOutput(BinDir() + "/qmesh-sessiond", args, o);
    cancel();
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.line)) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  }
}

}  // namespace
}  // namespace qmesh::testsessions

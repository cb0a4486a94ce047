// Terminal services and desktops against a private session broker with
// real X displays.
#include "platform/desktop/desktop.h"
#include "tests/support/skip.h"

#include <sys/socket.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "platform/exec/exec.h"
#include "platform/wts/wts.h"
#include "tests/sessions/rig.h"

namespace qmesh::platform::desktop {
namespace {

using namespace std::chrono_literals;

// Gives each test a private broker and points the process at its socket. env_ is declared after
// rig_ and so destroyed first: the variable is restored before the rig goes away.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    rig_ = std::make_unique<testsessions::Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    env_.emplace("QMESH_SESSION_BROKER", rig_->socket());
  }
  std::unique_ptr<testsessions::Rig> rig_;
  std::optional<base::ScopedEnv> env_;
};

TEST_F(BrokerTest, SessionsTokensAndTheConsole) {
  // With no session yet there is no console session either.
  EXPECT_EQ(wts::WTSGetActiveConsoleSessionId(), wts::kNoSession);
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->Ctl({"new", "--station", "RDP-Tcp#0"}));
  // Sessions are numbered from 1 as they are created, so this moves the console to the second one,
  // which has no user.
  ASSERT_TRUE(rig_->Ctl({"console", "2"}));
  EXPECT_EQ(wts::WTSGetActiveConsoleSessionId(), 2u);
  auto sessions = wts::WTSEnumerateSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].SessionId, 1u);
  // Session 1 has a signed-in user but not the console, hence disconnected.
  EXPECT_EQ((*sessions)[0].State, wts::kDisconnected);
  EXPECT_EQ((*sessions)[1].State, wts::kConnected);  // console without a user
  EXPECT_EQ((*sessions)[1].WinStationName, "RDP-Tcp#0");
  // The third argument is the version in the Windows call of this name, which accepts 1 there.
  EXPECT_FALSE(wts::WTSEnumerateSessions(0, 0, 2));

  auto token = wts::WTSQueryUserToken(1);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->uid, 65534u);
  EXPECT_EQ(token->session, 1u);
  // The user id forms the last part of the SID, while uid 0 below maps to the well-known SYSTEM
  // SID.
  EXPECT_EQ(wts::TokenUserSid(*token), "S-1-5-21-0-0-0-65534");
  EXPECT_EQ(wts::TokenIntegrityLevel(*token), wts::kIntegrityMedium);
  EXPECT_EQ(wts::TokenUserSid({0, 0, 1}), "S-1-5-18");
  EXPECT_EQ(wts::TokenIntegrityLevel({0, 0, 1}), wts::kIntegritySystem);
  // The session exists, so the error must speak of the missing user and not of a missing session.
  EXPECT_EQ(wts::WTSQueryUserToken(2).error().message(), "no user signed in to session 2");

  // Every process is in session 0 until its Linux session is registered.
  EXPECT_EQ(wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())), 0u);
  // The number lies far above the highest process id Linux hands out, so no such process can
  // exist.
  EXPECT_FALSE(wts::ProcessIdToSessionId(0x7FFFFFF0));
}

TEST_F(BrokerTest, DesktopsAreDisplaysOfTheirOwn) {
  ASSERT_TRUE(rig_->NewSession());
  // In a container the inherited session's leader can lie outside our pid
  // namespace (getsid answers 0): lead one of our own then.
  if (::getsid(0) <= 0) {
    ASSERT_GT(::setsid(), 0) << std::strerror(errno);
  }
  // Places this process's whole Linux session in session 1, which the calls for the caller's own
  // session below depend on.
  ASSERT_TRUE(wts::RegisterLinuxSession(::getsid(0), 1));
  ASSERT_EQ(wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())), 1u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> switches;
  // Declared after the mutex, the condition and the list, so the subscription ends before the
  // things its callback uses are destroyed.
  DesktopSwitchEvents events([&](uint32_t session, const std::string& name) {
    std::lock_guard lk(mu);
    switches.push_back(std::to_string(session) + ":" + name);
    cv.notify_all();
  });
  // Waits up to 250 times 20 ms, 5 seconds in all, until the broker counts a subscriber. Without
  // this the lock below could come before the subscription and its switch would be missed. A
  // failed query counts as no subscriber.
  for (int i = 0; i < 250 && rig_->Ctl({"subscribers"}).value_or("0\n") == "0\n"; ++i)
    std::this_thread::sleep_for(20ms);

  auto input = OpenInputDesktop();
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(GetUserObjectInformationW(*input, kUOIName).value_or(""), "Default");
  auto winlogon = OpenDesktopW("Winlogon");
  ASSERT_TRUE(winlogon);
  EXPECT_NE((*winlogon)->display, (*input)->display);
  EXPECT_NE((*winlogon)->xauthority, (*input)->xauthority);
  // This desktop cannot be opened yet; it becomes the input desktop further down.
  EXPECT_FALSE(OpenDesktopW("Screen-saver"));
  // The signed-in user holds the Default desktop's cookie; the secure one stays root's.
  struct stat st{};
  ASSERT_EQ(::stat((*input)->xauthority.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Owner read-write, SYSTEM (root) read through a named entry, no one else.
  EXPECT_EQ(st.st_mode & 0707, 0600u);
  if (acl_t a = ::acl_get_file((*input)->xauthority.c_str(), ACL_TYPE_ACCESS)) {
    char* text = ::acl_to_any_text(a, nullptr, ',', TEXT_NUMERIC_IDS);
    EXPECT_STREQ(text, "user::rw-,user:0:r--,group::---,mask::r--,other::---");
    ::acl_free(text);
    ::acl_free(a);
  } else {
    ADD_FAILURE() << "no access list on the Default cookie";
  }
  ASSERT_EQ(::stat((*winlogon)->xauthority.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Each display answers with its own cookie only.
  for (const HDESK& d : {*input, *winlogon}) {
    auto ok = exec::CombinedOutput("xdpyinfo", {"-display", d->display}, {.env = {{"XAUTHORITY", d->xauthority}}});
    EXPECT_TRUE(ok.ok()) << ok.output;
    EXPECT_NE(ok.output.find("screen #0"), std::string::npos);
  }
  // The Default desktop's cookie must not open the secure desktop's display.
  auto wrong = exec::CombinedOutput("xdpyinfo", {"-display", (*winlogon)->display},
                                    {.env = {{"XAUTHORITY", (*input)->xauthority}}});
  EXPECT_FALSE(wrong.ok());

  ASSERT_TRUE(rig_->Ctl({"lock", "1"}));
  ASSERT_TRUE(rig_->Ctl({"input", "1", "Screen-saver"}));
  {
    std::unique_lock lk(mu);
    // The switches arrive asynchronously, so the test waits for both before it compares their
    // order.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return switches.size() >= 2; }));
    EXPECT_EQ(switches, (std::vector<std::string>{"1:Winlogon", "1:Screen-saver"}));
  }
  auto now = OpenInputDesktop();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)->name, "Screen-saver");

  // A thread's desktop is its own.
  ASSERT_TRUE(SetThreadDesktop(*now));
  // The thread holds a copy of the desktop, so it does not depend on the handle closed below.
  EXPECT_EQ(ThreadDesktop()->display, (*now)->display);
  std::thread([] { EXPECT_FALSE(ThreadDesktop()); }).join();
  EXPECT_TRUE(CloseDesktop(*now));
  // Closing empties the caller's handle, and the name query then refuses it as invalid.
  EXPECT_FALSE(*now);
  EXPECT_FALSE(GetUserObjectInformationW(*now, kUOIName));
}

TEST_F(BrokerTest, ASystemCallerOpensAnotherSessionsDesktop) {
  EXPECT_TRUE(DesktopsAvailable());
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->NewSession());
  // This process stays in session 0 and still reaches session 2's desktops.
  ASSERT_EQ(wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())), 0u);
  // The session is named outright here, so the caller's own session plays no part in the lookup.
  auto winlogon = OpenSessionDesktopW(2, "Winlogon");
  ASSERT_TRUE(winlogon) << winlogon.error().message();
  EXPECT_EQ((*winlogon)->session, 2u);
  EXPECT_EQ((*winlogon)->name, "Winlogon");
  // The broker's control command prints the same two values as environment lines, which checks the
  // opened desktop against a second source.
  const std::string want = "DISPLAY=" + (*winlogon)->display + "\nXAUTHORITY=" + (*winlogon)->xauthority + "\n";
  EXPECT_EQ(rig_->Ctl({"desktop", "2", "Winlogon"}).value_or(""), want);
  auto first = OpenSessionDesktopW(1, "Winlogon");
  ASSERT_TRUE(first);
  // Desktops of the same name in two sessions must not share a display.
  EXPECT_NE((*first)->display, (*winlogon)->display);
  EXPECT_EQ(OpenSessionDesktopW(2, "Screen-saver").error().message(), "no desktop \"Screen-saver\" in session 2");
  // Two sessions were created, so 9 names none.
  EXPECT_FALSE(OpenSessionDesktopW(9, "Winlogon"));

  // Without a broker's socket there are no desktops at all.
  base::ScopedEnv none("QMESH_SESSION_BROKER", rig_->root() + "/absent.sock");
  EXPECT_FALSE(DesktopsAvailable());
  // Something does exist at this path, so the check has to look at the file's type and not just at
  // its presence.
  base::ScopedEnv file("QMESH_SESSION_BROKER", rig_->root() + "/machine-environment");
  EXPECT_FALSE(DesktopsAvailable()) << "a file that is not a socket";
}

TEST_F(BrokerTest, GarbageOnTheSocketLeavesTheBrokerAnswering) {
  // The fixed seed gives the same junk on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied path ends in a null byte as long as it is
    // shorter than sun_path.
    std::memcpy(addr.sun_path, rig_->socket().data(), rig_->socket().size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string junk(rng() % 3000, '\0');
    // About one byte in four is a newline, which breaks up to 2999 bytes of junk into many short
    // lines.
    for (auto& c : junk) c = static_cast<char>(rng() % 4 == 0 ? '\n' : rng() % 256);
    // Rounds 0, 10, 20, 30 and 40 send 70000 bytes without a line end instead.
    if (round % 10 == 0) junk = std::string(70000, 'x');  // an over-long line
    (void)!::write(fd, junk.data(), junk.size());
    ::close(fd);
  }
  EXPECT_EQ(wts::WTSGetActiveConsoleSessionId(), wts::kNoSession);
  // A successful command after all the rounds shows that the broker still serves new connections.
  EXPECT_TRUE(rig_->Ctl({"list"}));
}

// Which desktop a thread without a broker's desktop works on: the
// environment names a compositor only when it names no X display.
TEST(ThreadCompositorTest, TheEnvironmentNamesACompositorOnlyWithoutADisplay) {
  char tmpl[] = "/tmp/qmesh-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string run = tmpl;
  // Ids unlike the process's own make it visible whether the folder's owner was used. Giving a
  // folder away like this needs root.
  ASSERT_EQ(::chown(run.c_str(), 4321, 4322), 0) << std::strerror(errno);
  struct Case {
    const char* what;
    std::optional<std::string> display, bus, runtime;
    bool compositor;
    // These are compared only in cases that expect a compositor; the zeros elsewhere are fillers.
    uint32_t uid, gid;
  };
  // The rows cover each way out of the environment lookup. An empty variable must act like an
  // unset one, and a runtime folder that is unset or cannot be examined leaves the process's own
  // ids in place.
  const Case cases[] = {
      {"bus, no display", std::nullopt, "unix:path=/x/bus", run, true, 4321, 4322},
      {"bus, empty display", "", "unix:path=/x/bus", run, true, 4321, 4322},
      {"bus and a display", ":5", "unix:path=/x/bus", run, false, 0, 0},
      {"no bus", std::nullopt, std::nullopt, run, false, 0, 0},
      {"empty bus", std::nullopt, "", run, false, 0, 0},
      {"no runtime folder: own ids", std::nullopt, "unix:path=/x/bus", std::nullopt, true, ::getuid(), ::getgid()},
      {"missing runtime folder: own ids", std::nullopt, "unix:path=/x/bus", run + "/gone", true, ::getuid(), ::getgid()},
  };
  for (const Case& c : cases) {
    base::ScopedEnv d("DISPLAY", c.display), b("DBUS_SESSION_BUS_ADDRESS", c.bus), r("XDG_RUNTIME_DIR", c.runtime);
    std::optional<Desktop> got;
    std::thread([&] { got = ThreadCompositor(); }).join();  // a thread that was set to no desktop
    ASSERT_EQ(got.has_value(), c.compositor) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->session_bus, *c.bus) << c.what;
    // The folder's name is passed on even when it does not exist; only the ids fall back.
    EXPECT_EQ(got->runtime_dir, c.runtime.value_or("")) << c.what;
    EXPECT_EQ(got->uid, c.uid) << c.what;
    EXPECT_EQ(got->gid, c.gid) << c.what;
    EXPECT_TRUE(got->display.empty()) << c.what;
  }
  // A thread moved to an X display or an X desktop is on X whatever the
  // environment says; a compositor desktop is itself.
  base::ScopedEnv d("DISPLAY", std::nullopt), b("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x/bus");
  // A thread of its own keeps these settings from leaking into later tests on the main thread.
  std::thread([] {
    SetThreadDisplay(":7");
    EXPECT_FALSE(ThreadCompositor());
    // The bus is left out of the braces and stays empty, which makes this an X desktop.
    ASSERT_TRUE(SetThreadDesktop(std::make_shared<Desktop>(Desktop{1, "Default", ":7", "/a"})));
    EXPECT_FALSE(ThreadCompositor());
    // The values follow the member order: session, name, display, authority file, uid, gid, bus
    // and runtime folder.
    Desktop g{2, "Default", "", "", 1000, 1001, "unix:path=/run/user/1000/bus", "/run/user/1000"};
    ASSERT_TRUE(SetThreadDesktop(std::make_shared<Desktop>(g)));
    const auto got = ThreadCompositor();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->session_bus, g.session_bus);
    // The id comes from the desktop itself and not from the process or a folder's owner.
    EXPECT_EQ(got->uid, 1000u);
  }).join();
  ::rmdir(run.c_str());
}

}  // namespace
}  // namespace qmesh::platform::desktop

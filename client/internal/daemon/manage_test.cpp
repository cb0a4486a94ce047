/*
 * Checks the address helpers, the staging, the icon bytes and the launch with real files, links
 * and processes in a temporary folder. ManageStaging unsets the variables that could steer the
 * folder choice, and ManageLaunch adds the lookup hook, a captured log and one ManageWindows.
 * Shell scripts play PowerShell, and the browser fallback is observed through the file named in
 * QMESH_RUNDLL32_RECORD. Children and watchers run on their own, so their effects are polled with
 * eventually instead of being read at once.
 */
#include "client/internal/daemon/manage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <thread>

#include "base/defaults.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/temp_dir.h"

namespace qmesh::daemon {
namespace {

using namespace std::chrono_literals;

const std::string kDefault = "https://" + std::string(base::kDefaultControlPlaneDomain);

// Waits (bounded) until `pred` holds.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so one that comes true during the last sleep still
  // counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The last four rows strip down to an empty string and take the default: "/api/" loses its slash,
// then the four characters of "/api". The upper-case "/API" stays, because the suffix is matched
// by exact case.
TEST(ManageURL, DashboardAddress) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://cp.test", "https://cp.test"},
      {"https://cp.test/", "https://cp.test"},
      {"https://cp.test/api", "https://cp.test"},
      {"https://cp.test/api/", "https://cp.test"},
      {"https://cp.test/api//", "https://cp.test/api/"},  // one slash only, then "/api"
      {"https://cp.test/base/api", "https://cp.test/base"},
      {"https://cp.test/API", "https://cp.test/API"},
      {"", kDefault},
      {"/", kDefault},
      {"/api", kDefault},
      {"/api/", kDefault},
  };
  for (const auto& c : cases) EXPECT_EQ(dashboardURL(c.in), c.want) << c.in;
}

TEST(ManageURL, OnlyHttpAndHttpsReachTheBrowser) {
  const struct {
    std::string in;
    bool kept;
  } cases[] = {
      {"https://cp.test", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"HTTPS://CP.TEST/Path", true},
      {"https://user@cp.test", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://cp.test", false},
      {"cp.test", false},
      {"-foo", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443", false},
      {"https://cp.test/a b", false},
      {"https://cp.test/\nx", false},
      {"http:/cp.test", false},
      {"", false},
  };
  // A kept address must come back byte for byte, so the upper-case row is not folded. A refused
  // one becomes the default. "http:/cp.test" is refused because, with a single slash, it matches
  // neither prefix.
  for (const auto& c : cases) EXPECT_EQ(browsableURL(c.in), c.kept ? c.in : kDefault) << c.in;
}

class ManageStaging : public ::testing::Test {
 protected:
  // A folder that could not be made shows as an empty path; the assertion then keeps the test body
  // from running with paths outside it.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  base::TempDir tmp_{"qmesh-manage"};
  // Unset for the whole test, so the session running the tests cannot choose the folder. Tests set
  // what they need in narrower scopes, and each setting ends with its scope.
  base::ScopedEnv temp_{"TEMP", std::nullopt};
  base::ScopedEnv tmpv_{"TMP", std::nullopt};
  base::ScopedEnv pd_{"PROGRAMDATA", std::nullopt};
  base::ScopedEnv xdg_{"XDG_RUNTIME_DIR", std::nullopt};
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  // lstat does not follow links, so a link left in place would show its own type and not the mode
  // of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST_F(ManageStaging, FolderChoiceAndModeRule) {
  const std::string a = tmp_ / "a", b = tmp_ / "b", pd = tmp_ / "pd";
  {
    // With both set, TEMP wins over TMP; the next block has TMP alone and gets b.
    base::ScopedEnv t("TEMP", a), u("TMP", b);
    EXPECT_EQ(manageStagingDir().value(), a);
    // The mask drops the file type and keeps the permission, sticky and set-id bits.
    EXPECT_EQ(modeOf(a) & 07777, 0755u) << "created when missing";
  }
  {
    base::ScopedEnv u("TMP", b);
    EXPECT_EQ(manageStagingDir().value(), b);
  }
  {
    // The launcher's PROGRAMDATA is root's folder: the session's own is used.
    const std::string run = tmp_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    base::ScopedEnv p("PROGRAMDATA", pd), x("XDG_RUNTIME_DIR", run);
    EXPECT_EQ(manageStagingDir().value(), run);
    EXPECT_EQ(stageManageScript().value(), run + "/Quillmesh-Manage.ps1");
    EXPECT_FALSE(base::FileExists(pd + "/Quillmesh"));
  }
  // Write access for others decides, unless the sticky bit is set: 0703 fails because its last
  // digit 3 includes write, 01777 passes through the sticky bit, and 0775 passes since only the
  // group may write.
  const struct {
    mode_t mode;
    bool ok;
  } modes[] = {{0700, true}, {0755, true}, {0775, true}, {01777, true}, {0777, false}, {0757, false}, {0703, false}};
  const std::string d = tmp_ / "m";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  base::ScopedEnv t("TEMP", d);
  for (const auto& m : modes) {
    // The folder is reused, so a script from an earlier accepted mode may still be there. For that
    // reason the loop checks the returned result and not the presence of the file.
    ASSERT_EQ(::chmod(d.c_str(), m.mode), 0);
    auto got = stageManageScript();
    EXPECT_EQ(got.has_value(), m.ok) << std::oct << m.mode;
    if (!got) {
      EXPECT_EQ(got.error().message(), "staging folder " + d + " is writable by others without the sticky bit");
    }
  }
  ::chmod(d.c_str(), 0700);
}

TEST_F(ManageStaging, FilesAreFreshOwnerOnlyAndNeverWrittenThroughALink) {
  base::ScopedEnv t("TEMP", tmp_.path());
  const std::string script = tmp_ / "Quillmesh-Manage.ps1", icon = tmp_ / "Quillmesh-Manage.ico";
  const std::string victim = tmp_ / "victim";
  // Known text to compare with later: writing through a symlink or into a shared hard link would
  // change it.
  ASSERT_TRUE(base::WriteFile(victim, "keep", 0644));
  const struct {
    const char* name;
    std::function<void(const std::string&)> plant;
  } planted[] = {
      {"nothing", [](const std::string&) {}},
      {"a symlink to another file", [&](const std::string& p) { ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0); }},
      {"a dangling symlink", [&](const std::string& p) { ASSERT_EQ(::symlink((tmp_ / "nowhere").c_str(), p.c_str()), 0); }},
      {"a hard link", [&](const std::string& p) { ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0); }},
      {"a world-readable file", [](const std::string& p) { ASSERT_TRUE(base::WriteFile(p, "old", 0666)); }},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.name);
    ::unlink(script.c_str());
    ::unlink(icon.c_str());
    // The two names were unlinked just above, because symlink and link fail on a name that exists.
    c.plant(script);
    c.plant(icon);
    EXPECT_EQ(stageManageScript().value(), script);
    EXPECT_EQ(stageManageIcon(), icon);
    // The type is compared along with the mode. That rules out a symlink left in place, and for
    // the file planted with wider access it shows that the old permissions were not carried over.
    EXPECT_EQ(modeOf(script), S_IFREG | 0600);
    EXPECT_EQ(modeOf(icon), S_IFREG | 0600);
    EXPECT_EQ(base::ReadFile(script).value(), "\xEF\xBB\xBF" + std::string(kManageScript));
    EXPECT_EQ(base::ReadFile(icon).value(), manageIconBytes());
    EXPECT_EQ(base::ReadFile(victim).value(), "keep");
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(base::FileExists(tmp_ / "nowhere"));
  }
  // Nothing but the two names is left (no temporary files).
  int entries = 0;
  // The comparison adds 1 for each name other than the victim's, so after five rounds the script
  // and the icon make 2.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) entries += e.path().filename() != "victim";
  EXPECT_EQ(entries, 2);
}

TEST_F(ManageStaging, ScriptIsAsciiWithTheFourParameters) {
  // Read as unsigned char, because a signed byte from 0x80 up would be negative and pass the
  // comparison.
  for (unsigned char c : kManageScript) EXPECT_LT(c, 0x80);
  for (const char* p : {"$Url", "$LogPath", "$IconPath", "$TokenPath"})
    EXPECT_NE(kManageScript.find(std::string("[string]") + p + " = \"\""), std::string_view::npos) << p;
}

uint32_t le32(const std::string& s, size_t at) {
  // Each byte is made unsigned before the shift, so that a negative char does not spread ones over
  // the higher bytes. The top byte is widened to uint32_t because shifted as an int it could reach
  // the sign bit.
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST(ManageIcon, ThreeImagesOf32Bits) {
  const std::string& ico = manageIconBytes();
  // Asserted and not just expected, since the loop below reads the header and three entries by
  // index.
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  // The length is given because the literal begins with a zero byte, which would otherwise end the
  // string at once. The 3 is the number of images.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  // The place where the next image must start, 54 at first; each round moves it past the image
  // just checked.
  size_t end = 6 + 3 * 16;
  const int sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    const int s = sizes[i];
    EXPECT_EQ(static_cast<uint8_t>(ico[e]), s);
    EXPECT_EQ(static_cast<uint8_t>(ico[e + 1]), s);
    EXPECT_EQ(ico[e + 6], 32);
    const uint32_t len = le32(ico, e + 8), off = le32(ico, e + 12);
    EXPECT_EQ(off, end);
    // Header, pixels and mask: 40 + 1024 + 64 = 1128 for size 16, so the second image starts at
    // 1182.
    EXPECT_EQ(len, 40u + s * s * 4 + ((s + 31) / 32) * 4 * s);
    EXPECT_EQ(le32(ico, off + 4), static_cast<uint32_t>(s));
    EXPECT_EQ(le32(ico, off + 8), static_cast<uint32_t>(2 * s));
    // The middle pixel is the shield, a corner is transparent.
    const size_t pixels = off + 40;
    // Rows are stored from the bottom, so at size 16 this is row 7 from the top, counted from 0,
    // where v is about 0.47. The fourth byte of each pixel is its alpha.
    const size_t mid = pixels + 4 * (static_cast<size_t>(s / 2) * s + s / 2);
    EXPECT_EQ(static_cast<uint8_t>(ico[mid + 3]), 0xff);
    EXPECT_EQ(static_cast<uint8_t>(ico[pixels + 3]), 0);
    end = off + len;
  }
  // Nothing lies between or after the images: 54 + 1128 + 4264 + 9640 = 15086 bytes.
  EXPECT_EQ(end, ico.size());
}

// Launches against program stand-ins found through the lookup hook.
class ManageLaunch : public ManageStaging {
 protected:
  // The windows of one tray, opened with the hooks as the test left them.
  void ShowManageTunnels(const std::string& server_url) {
    // Built at the first call because ManageWindows keeps its own copy of the hooks: a test must
    // set hooks_ before that, and later changes have no effect.
    if (!windows_) windows_.emplace(hooks_);
    windows_->ShowManageTunnels(server_url);
  }
  ManageHooks hooks_ = DefaultManageHooks();
  base::CapturedLog log_;
  // Declared last and so destroyed first: the watchers are joined while the captured log still
  // exists.
  std::optional<ManageWindows> windows_;
};

TEST_F(ManageLaunch, NoPowerShellOpensTheDashboardThroughRundll32) {
  base::ScopedEnv t("TEMP", tmp_.path());
  // Unset so that the fixed path cannot find a PowerShell either.
  base::ScopedEnv root("SystemRoot", std::nullopt);
  const std::string record = tmp_ / "opened";
  base::ScopedEnv rec("QMESH_RUNDLL32_RECORD", record);
  hooks_.lookPath = [](const std::string&) { return std::nullopt; };
  // The last row loses its "/api" first and is then refused for its scheme.
  const struct {
    std::string server, opened;
  } cases[] = {
      {"https://cp.test/api/", "https://cp.test"},
      {"", kDefault},
      {"file:///etc/passwd", kDefault},
      {"javascript:alert(1)//api", kDefault},
  };
  std::string want;
  for (const auto& c : cases) {
    ShowManageTunnels(c.server);
    want += c.opened + "\n";
    // The record gathers the lines of all rounds. Waiting here before the next launch keeps them
    // in order, as nobody waits for the started programs themselves.
    EXPECT_TRUE(eventually([&] { return base::ReadFile(record).value_or("") == want; })) << c.server;
  }
  EXPECT_EQ(base::ReadFile(record).value(), want);
  EXPECT_TRUE(log_.Contains("[manage] PowerShell not found: file does not exist \u2014 opening dashboard in browser"));
  EXPECT_FALSE(base::FileExists(tmp_ / "Quillmesh-Manage.ps1")) << "nothing staged without PowerShell";
}

TEST_F(ManageLaunch, SystemRootFallback) {
  hooks_.lookPath = [](const std::string&) { return std::nullopt; };
  const std::string ps = tmp_ / "System32/WindowsPowerShell/v1.0/powershell.exe";
  ASSERT_TRUE(base::MkdirAll(base::DirName(ps), 0755));
  base::ScopedEnv root("SystemRoot", tmp_.path());
  // The folders exist but the program does not yet, so the lookup must still fail. An empty file
  // is enough afterwards, since only its existence is tested.
  EXPECT_FALSE(resolvePowerShell(hooks_));
  ASSERT_TRUE(base::WriteFile(ps, "", 0755));
  EXPECT_EQ(resolvePowerShell(hooks_).value(), ps);
}

TEST_F(ManageLaunch, StagingRefusedFallsBackToTheBrowser) {
  const std::string d = tmp_ / "open";
  ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
  // The umask can take bits away from mkdir's mode; chmod sets the world-writable one in full.
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  base::ScopedEnv t("TEMP", d);
  const std::string record = tmp_ / "opened";
  base::ScopedEnv rec("QMESH_RUNDLL32_RECORD", record);
  // The lookup succeeds here, which leaves staging as the step that fails.
  hooks_.lookPath = [](const std::string&) { return std::optional<std::string>("/bin/true"); };
  ShowManageTunnels("https://cp.test");
  EXPECT_TRUE(eventually([&] { return base::ReadFile(record).value_or("") == "https://cp.test\n"; }));
  EXPECT_TRUE(log_.Contains("[manage] failed to stage script: staging folder " + d +
                            " is writable by others without the sticky bit \u2014 opening dashboard in browser"));
  EXPECT_FALSE(base::FileExists(d + "/Quillmesh-Manage.ps1"));
}

TEST_F(ManageLaunch, OneArgumentPerValueStandardErrorKeptAndExitLogged) {
  base::ScopedEnv t("TEMP", tmp_.path());
  // The blank here and the quote in the token path would be split or dropped if the values went
  // through a shell.
  base::ScopedEnv pd("PROGRAMDATA", tmp_ / "pd dir");
  base::ScopedEnv tok("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", tmp_ / "tok\"en");
  const std::string fake = tmp_ / "fake-powershell";
  const std::string argsFile = tmp_ / "args";
  // The script writes each argument in brackets on its own line, so blanks and borders show, then
  // puts two lines on standard error and exits with the status in QMESH_FAKE_RC.
  ASSERT_TRUE(base::WriteFile(fake,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > '" + argsFile +
                                  "'\necho '  first line' >&2\necho 'second \"quoted\"  ' >&2\nexit \"$QMESH_FAKE_RC\"\n",
                              0755));
  hooks_.lookPath = [&](const std::string& n) { return n == "powershell" ? std::optional(fake) : std::nullopt; };
  base::ScopedEnv rc("QMESH_FAKE_RC", "3");
  const std::string server = "https://cp.test/a b;$(touch x)'/api";
  ShowManageTunnels(server);
  // The exit is logged only after the script has ended, so the argument file is complete when it
  // is read below.
  ASSERT_TRUE(eventually([&] { return log_.Contains("[manage] popup exited"); }));
  const std::string want = "[-NoLogo]\n[-NoProfile]\n[-NonInteractive]\n[-WindowStyle]\n[Hidden]\n[-ExecutionPolicy]\n"
                           "[Bypass]\n[-File]\n[" + tmp_.path() + "/Quillmesh-Manage.ps1]\n"
                           "[-Url]\n[https://cp.test/a b;$(touch x)']\n[-LogPath]\n[" + tmp_.path() +
                           "/pd dir/Quillmesh/Logs/daemon.log]\n[-IconPath]\n[" + tmp_.path() +
                           "/Quillmesh-Manage.ico]\n[-TokenPath]\n[" + tmp_.path() + "/tok\"en]\n";
  EXPECT_EQ(base::ReadFile(argsFile).value(), want);
  EXPECT_TRUE(log_.Contains("[manage] popup launched (pid="));
  // Only the outer blanks are trimmed; the inner newline and quotes stay and appear escaped.
  EXPECT_TRUE(log_.Contains("[manage] popup exited: err=exit status 3 stderr=\"first line\\nsecond \\\"quoted\\\"\""))
      << log_.Text();

  // A clean end with nothing on standard error, and an error-free end that
  // still wrote to it.
  base::ScopedEnv rc0("QMESH_FAKE_RC", "0");
  // The path stays the same, so the hooks copied at the first launch still fit and only the script
  // behind them changes.
  ASSERT_TRUE(base::WriteFile(fake, "#!/bin/sh\nexit 0\n", 0755));
  ShowManageTunnels(server);
  ASSERT_TRUE(eventually([&] { return log_.Contains("[manage] popup exited cleanly"); }));
  ASSERT_TRUE(base::WriteFile(fake, "#!/bin/sh\necho ' manage: x ' >&2\n", 0755));
  ShowManageTunnels(server);
  ASSERT_TRUE(eventually([&] { return log_.Contains("[manage] popup exited: err=<nil> stderr=\"manage: x\""); }));
}

TEST_F(ManageLaunch, StartFailureFallsBackToTheBrowser) {
  base::ScopedEnv t("TEMP", tmp_.path());
  const std::string record = tmp_ / "opened";
  base::ScopedEnv rec("QMESH_RUNDLL32_RECORD", record);
  const std::string notExec = tmp_ / "not-executable";
  // Found by the lookup but without execute permission, so staging succeeds and the start itself
  // fails.
  ASSERT_TRUE(base::WriteFile(notExec, "", 0644));
  hooks_.lookPath = [&](const std::string&) { return std::optional(notExec); };
  ShowManageTunnels("http://cp.test:8080/");
  EXPECT_TRUE(eventually([&] { return base::ReadFile(record).value_or("") == "http://cp.test:8080\n"; }));
  EXPECT_TRUE(log_.Contains("[manage] failed to spawn PowerShell: "));
  EXPECT_TRUE(log_.Contains(" \u2014 opening dashboard in browser"));
}

TEST_F(ManageLaunch, AWindowOutlivesTheTrayThatOpenedIt) {
  base::ScopedEnv t("TEMP", tmp_.path());
  const std::string fake = tmp_ / "slow-powershell";
  // exec puts sleep in the shell's place, so the logged pid is that of the sleeping process and
  // the kill below reaches it.
  ASSERT_TRUE(base::WriteFile(fake, "#!/bin/sh\nexec sleep 60\n", 0755));
  hooks_.lookPath = [fake](const std::string&) { return std::optional(fake); };
  ShowManageTunnels("https://cp.test");
  const std::string mark = "[manage] popup launched (pid=";
  const std::string text = log_.Text();
  const size_t at = text.find(mark);
  ASSERT_NE(at, std::string::npos) << text;
  // stoi stops at the closing parenthesis after the digits.
  const pid_t pid = std::stoi(text.substr(at + mark.size()));
  ASSERT_GT(pid, 0);
  // Closing the tray joins the watcher and leaves the window open.
  windows_.reset();
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the window went with the tray";
  EXPECT_FALSE(log_.Contains("[manage] popup exited"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);  // let go unwaited: reaped here
}

TEST(ManageLogPath, ProgramDataThenLocalAppData) {
  // QMESH_LOG_DIR is set to show that it plays no part: the path is empty while the other two are
  // unset.
  base::ScopedEnv a("PROGRAMDATA", std::nullopt), b("LOCALAPPDATA", std::nullopt), c("QMESH_LOG_DIR", "/elsewhere");
  EXPECT_EQ(windowsDaemonLogPath(), "");
  {
    base::ScopedEnv l("LOCALAPPDATA", "/l");
    EXPECT_EQ(windowsDaemonLogPath(), "/l/Quillmesh/Logs/daemon.log");
    // LOCALAPPDATA is still set here, so this shows that PROGRAMDATA comes first.
    base::ScopedEnv p("PROGRAMDATA", "/p");
    EXPECT_EQ(windowsDaemonLogPath(), "/p/Quillmesh/Logs/daemon.log");
  }
}

}  // namespace
}  // namespace qmesh::daemon

// The real qmesh program on the slave side of a pseudo-terminal, answering
// its prompts as a user would; typed secrets must never reach the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "client/cmd/admin_fixture.h"
#include "client/internal/config/config.h"
#include "platform/exec/exec.h"
#include "tests/support/service.h"

namespace qmesh::cmd {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The program is expected in the same directory as the test binary.
std::string QmeshPath() { return base::DirName(platform::exec::ExecutablePath().value()) + "/qmesh"; }

// The result points into the strings of `v`, so `v` must outlive it and stay unchanged. The
// closing null is what execve needs to find the end.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads a descriptor until `done` says so, the other side closes, or 20 s pass.
template <typename Done>
bool ReadUntil(int fd, std::string& acc, Done done) {
  // One deadline covers the whole call. Each poll gets only the time left, so a slow trickle of
  // output cannot stretch it.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done(acc)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A closed pipe reads as 0, while a terminal whose other side has closed gives an error on
    // Linux; both count as the end. A predicate that is always false therefore reads everything.
    if (n <= 0) return done(acc);
    acc.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// qmesh with the given arguments and environment on a fresh terminal,
// trusting the authority in `ca` (unless empty) as one of the system's.
class PtyQmesh {
 public:
  PtyQmesh(std::vector<std::string> args, std::vector<std::string> env, const std::string& ca) {
    // The program path goes in first, because the wrapper below takes the complete command line.
    args.insert(args.begin(), QmeshPath());
    if (!ca.empty()) args = testsupport::TrustingSystemAuthority(ca, std::move(args));
    // Both arrays are built before the fork, leaving the child nothing to do but exec.
    auto argv = CStrings(args);
    auto envp = CStrings(env);
    // The child gets the slave side as its standard streams and as its controlling terminal, so
    // prompts and echo behave as for a user.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyQmesh() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Waits until the terminal has shown `text` since the last answer.
  bool Expect(const std::string& text) {
    // Searching from mark_ keeps a prompt seen before the last answer from matching again.
    return ReadUntil(master_, out_, [&](const std::string& s) { return s.find(text, mark_) != std::string::npos; });
  }
  void Type(const std::string& line) {
    // The mark is set before the write, so whatever the answer brings about, its echo included,
    // falls behind it.
    mark_ = out_.size();
    ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Reads to the end and returns the exit status.
  int Finish() {
    // Output is drained before waiting, as a child blocked on a full terminal could not exit.
    ReadUntil(master_, out_, [](const std::string&) { return false; });
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Tells the destructor that the pid is no longer ours to kill.
    reaped_ = true;
    // A death by signal gives -1, so it cannot pass for an expected status of 0 or 1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  // Offset in out_ where the output after the last answer begins.
  size_t mark_ = 0;
  std::string out_;
};

class PromptTest : public testing::AdminCommandTest {
 protected:
  std::vector<std::string> Env() {
    // The environment is built from nothing, not inherited, and its paths lie in the test's
    // directory. Runs within one test share that directory, so a later run finds what an earlier
    // one stored.
    return {"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=" + dir().File("home"), "PROGRAMDATA=" + dir().path(),
            "QMESH_LOG_DIR=" + dir().File("logs")};
  }
  void SetUp() override {
    AdminCommandTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the state is used.
    if (HasFatalFailure()) return;
    Json accounts = State()["accounts"];
    // Each account gets the distinctive password, so finding it in the output can only mean that
    // it was shown.
    for (auto& [email, acct] : accounts.items()) acct["password"] = kPassword;
    SetState({{"accounts", accounts}});
  }
  static constexpr const char* kPassword = "Sw0rdf1sh-Unique";
};

TEST_F(PromptTest, LoginWithAndWithoutMFA) {
  // The order matters: the plain run stores the URL that the second run offers in brackets and
  // accepts with an empty line.
  for (const bool mfa : {false, true}) {
    SCOPED_TRACE(mfa ? "mfa" : "plain");
    PtyQmesh q({"login"}, Env(), CAFile());
    // The second run finds the URL the first one stored.
    ASSERT_TRUE(q.Expect(mfa ? "Instance URL [" + URL() + "]: " : "Instance URL: ")) << q.output();
    q.Type(mfa ? "\n" : URL() + "\n");
    ASSERT_TRUE(q.Expect("Email: ")) << q.output();
    q.Type(mfa ? "mfa@example.com\n" : "admin@example.com\n");
    ASSERT_TRUE(q.Expect("Password: ")) << q.output();
    q.Type(std::string(kPassword) + "\n");
    if (mfa) {
      ASSERT_TRUE(q.Expect("MFA code: ")) << q.output();
      q.Type("123456\n");
    }
    EXPECT_EQ(q.Finish(), 0) << q.output();
    EXPECT_EQ(q.output().find(kPassword), std::string::npos) << q.output();
    // The terminal turns each "\n" the program writes into "\r\n", hence the line ends expected
    // here.
    EXPECT_NE(q.output().find(mfa ? "Logged in to Acme as mfa@example.com (admin)\r\n"
                                  : "Logged in to Acme as admin@example.com (owner)\r\n"),
              std::string::npos)
        << q.output();
    if (mfa) {
      // The one-time code is echoed, unlike the password, which shows that echo is back on after
      // the password prompt.
      EXPECT_NE(q.output().find("MFA code: 123456\r\n"), std::string::npos) << q.output();
    }
    EXPECT_NE(q.output().find("Session saved to " + dir().path() + "/Quillmesh/config.yaml (expires in 8 hours)"),
              std::string::npos);
  }
}

TEST_F(PromptTest, ConfigureReadsTheKeyWithoutEcho) {
  {
    PtyQmesh q({"configure"}, Env(), CAFile());
    ASSERT_TRUE(q.Expect("Instance URL: ")) << q.output();
    // With nothing stored yet, an empty URL has no default to fall back on and must fail before
    // any request is sent.
    q.Type("\n");
    EXPECT_EQ(q.Finish(), 1);
    EXPECT_NE(q.output().find("Error: URL is required"), std::string::npos) << q.output();
    EXPECT_TRUE(Sent().empty());
  }
  {
    PtyQmesh q({"configure"}, Env(), CAFile());
    ASSERT_TRUE(q.Expect("Instance URL: ")) << q.output();
    q.Type(URL() + "\n");
    ASSERT_TRUE(q.Expect("API key: ")) << q.output();
    q.Type("test-api-key\n");
    EXPECT_EQ(q.Finish(), 0) << q.output();
    EXPECT_EQ(q.output().find("test-api-key"), std::string::npos) << q.output();
    // The line end directly after the prompt shows that nothing typed was echoed in between.
    EXPECT_NE(q.output().find("API key: \r\nValidating... ok\r\nConnected to Acme (pro plan)\r\n"), std::string::npos)
        << q.output();
  }
  // Empty answers take the stored URL and key.
  ASSERT_TRUE(cp_->Reset());
  PtyQmesh q({"configure"}, Env(), CAFile());
  ASSERT_TRUE(q.Expect("Instance URL [" + URL() + "]: ")) << q.output();
  q.Type("\n");
  // The stored key is hinted at by length and hash prefix, not shown: "test-api-key" has 12
  // characters.
  ASSERT_TRUE(q.Expect("API key [len=12 hash=" + config::ScreenSharePasswordHashPrefix("test-api-key") + "]: "))
      << q.output();
  q.Type("\n");
  EXPECT_EQ(q.Finish(), 0) << q.output();
  EXPECT_NE(q.output().find("Validating... ok\r\nConnected to Acme (pro plan)\r\nConfig saved to "), std::string::npos)
      << q.output();
  EXPECT_EQ(q.output().find("test-api-key"), std::string::npos) << q.output();
  // The recorded requests were cleared before this run, so this is the single one it made to
  // validate the stored key.
  EXPECT_EQ(Sent(), std::vector<std::string>{"GET /api/auth/me"});
}

// The screen-share password typed on a terminal is not echoed; the line end
// after the prompt comes before whatever the request gives.
TEST_F(PromptTest, ScreenSharePasswordWithoutEcho) {
  PtyQmesh q({"screen-share", "set-password"}, Env(), CAFile());
  ASSERT_TRUE(q.Expect("New VNC-Auth password (empty to disable auth): ")) << q.output();
  q.Type("vnc-Secret-77\n");
  EXPECT_EQ(q.Finish(), 1) << q.output();
  EXPECT_EQ(q.output().find("vnc-Secret-77"), std::string::npos) << q.output();
  // The error has to start on a line of its own even though the user's Enter was not echoed.
  EXPECT_NE(q.output().find("New VNC-Auth password (empty to disable auth): \r\nError: "), std::string::npos)
      << q.output();
}

TEST_F(PromptTest, PeersQmeshAsksFirst) {
  SetState(Json::parse(R"({"collections": {"sites": [{"id": "site-0001-aaaa", "name": "Head Office", "slug": "hq"}],
    "peers": [{"id": "peer-0001-9999", "site_id": "site-0001-aaaa", "name": "Jane Doe", "user_name": "Jane Doe"}],
    "devices": [], "users": [], "admins": [], "integrations": []}})"));
  const std::string file = dir().File("out.qmesh");
  // Both "y" and "YES" go ahead; "n" and an empty line cancel, as the capital N in the prompt
  // promises. Cancelling is no error, so all four runs exit 0.
  for (const std::string answer : {"y", "YES", "n", ""}) {
    SCOPED_TRACE(answer);
    PtyQmesh q({"peers", "qmesh", "peer-0001", "--output", file, "--url", URL(), "--api-key", "test-api-key"}, Env(),
               CAFile());
    ASSERT_TRUE(q.Expect("their existing VPN config will stop working.\r\nContinue? [y/N] ")) << q.output();
    q.Type(answer + "\n");
    EXPECT_EQ(q.Finish(), 0) << q.output();
    const bool yes = answer == "y" || answer == "YES";
    EXPECT_EQ(base::FileExists(file), yes);
    EXPECT_NE(q.output().find(yes ? "Generated " + file + "\r\n" : "Cancelled.\r\n"), std::string::npos) << q.output();
    EXPECT_EQ(q.output().find("dl-peer-0001-9999"), std::string::npos) << q.output();
    // Without this, the file written for "YES" would still be there in the "n" round and look like
    // a wrong result.
    ASSERT_TRUE(base::RemoveIfExists(file));
  }
}

// The program trusts the system's store alone: an authority named in its
// environment, by the variables TLS libraries and tools read, counts for
// nothing.
TEST_F(PromptTest, AnAuthorityNamedInTheEnvironmentIsNotTrusted) {
  SetState(Json::parse(R"({"collections": {"sites": [{"id": "site-0001-aaaa", "name": "Head Office", "slug": "hq"}],
    "peers": [{"id": "peer-0001-9999", "site_id": "site-0001-aaaa", "name": "Jane Doe", "user_name": "Jane Doe"}],
    "devices": [], "users": [], "admins": [], "integrations": []}})"));
  auto env = Env();
  // The names already end in "=", so adding the path gives a complete entry.
  for (const char* name : {"SSL_CERT_FILE=", "CURL_CA_BUNDLE="}) env.push_back(name + CAFile());
  const std::string file = dir().File("out.qmesh");
  // The empty last argument leaves out the trusting wrapper. The command is otherwise the one that
  // reaches the question in the test before.
  PtyQmesh q({"peers", "qmesh", "peer-0001", "--output", file, "--url", URL(), "--api-key", "test-api-key"}, env, "");
  ASSERT_TRUE(q.Expect("certificate")) << q.output();
  EXPECT_EQ(q.Finish(), 1) << q.output();
  // The failure has to come before the question, and no file may be left behind.
  EXPECT_EQ(q.output().find("Continue?"), std::string::npos) << q.output();
  EXPECT_FALSE(base::FileExists(file));
}

TEST_F(PromptTest, LoginNeedsATerminalForThePassword) {
  // Plain pipes take the place of the terminal, so the program has no echo to turn off.
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::vector<std::string> args{QmeshPath(), "login"};
  std::vector<std::string> env = Env();
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must drop its copy of in[1] too, or its own standard input would never reach an
    // end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent's copies of out[1] and err[1] would keep the reads below from seeing the end until
  // their 20 s ran out.
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  const std::string typed = URL() + "\nadmin@example.com\n" + kPassword + "\n";
  // All answers go in at once; they are far smaller than a pipe's buffer, so the write does not
  // wait for the child.
  ASSERT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(in[1]);
  std::string o, e;
  ReadUntil(out[0], o, [](const std::string&) { return false; });
  ReadUntil(err[0], e, [](const std::string&) { return false; });
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  // The prompts run together because a pipe, unlike a terminal, echoes no line ends.
  EXPECT_EQ(o, "Instance URL: Email: Password: ");
  // This is the system's text for ENOTTY. The password was there to be read, yet login refuses it
  // and sends no request.
  EXPECT_EQ(e, "Error: reading password: Inappropriate ioctl for device\n");
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace qmesh::cmd

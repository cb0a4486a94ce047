// The "quillmesh://import/<token>?server=<url>" link: turned into a temporary
// enrolment file and imported by a child run of this program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/cmd/cmd.h"
#include "client/internal/logging/rotating_writer.h"

// posix_spawn takes the child's environment as an argument; passing this one on gives the child
// the same variables as this process.
extern char** environ;

namespace qmesh::cmd {
namespace {

constexpr std::string_view kScheme = "quillmesh://";


// Tells whether a character may stand in the raw host part. '%' is allowed because the host is
// unescaped only after this check; the cast is needed since isalnum is undefined for negative
// values.
bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// The first value of `key` in a query; malformed pairs are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  for (const std::string& pair : base::Split(query, "&")) {
    // A pair holding ';' is dropped whole, so "a=1;server=x" yields no server.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    // Without '=' eq is npos, so the whole pair becomes the key and the value is empty. The flag
    // turns '+' into a space: "a+b" reads "a b".
    auto k = base::Unescape(std::string_view(pair).substr(0, eq), true);
    auto v = base::Unescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1), true);
    if (k && v && *k == key) return *v;
  }
  return std::nullopt;
}

// The temporary enrolment file, removed when this goes out of scope.
class TempEnrolmentFile {
 public:
  Status Create() {
    std::string dir = base::Getenv("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    std::string path = base::JoinPath(dir, "quillmesh-XXXXXX.qmesh");
    // mkstemps: a new file (O_EXCL) with a unique name, mode 0600.
    fd_ = ::mkstemps(path.data(), 6);
    if (fd_ < 0) return Fail(base::PathError("open", path, errno));
    // Set only after success, so the destructor never unlinks a name this object did not create.
    path_ = path;
    return Ok();
  }
  // write may take only part of the data, so the loop drops what was taken and goes on until
  // nothing is left.
  Status Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(base::PathError("write", path_, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone: the destructor calls Close again and must not close a number
    // that has been reused since.
    fd_ = -1;
  }
  const std::string& path() const { return path_; }
  ~TempEnrolmentFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies one of the child's streams to ours and, when open, to the log file.
void Pump(int from, std::ostream& to, int log_fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file, reached once each write end of the pipe is closed. A read error ends the
    // copy the same way, and `from` is closed here, not by the caller.
    if (n <= 0) break;
    to.write(buf, n);
    to.flush();
    // The log copy is best effort: a failed write does not stop the output to our own stream.
    if (log_fd >= 0) [[maybe_unused]] ssize_t w = ::write(log_fd, buf, static_cast<size_t>(n));
  }
  ::close(from);
}

std::string SignalText(int sig) {
  std::string s = ::strsignal(sig);
  // Lower-cases the first letter so the text fits after "signal: ", as in "signal: killed".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Runs the program with its output passed through our streams; fails with
// "exit status N" like any failed child.
Status RunChild(const std::string& program, const std::vector<std::string>& args, Streams io, int log_fd) {
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child loses the pipe ends themselves and keeps just the copies made on its
  // stdout and stderr below.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Fail(SysError("pipe", errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Text still buffered here must go out first, or it would appear after the child's output.
  io.out->flush();
  io.err->flush();
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes `program` as a path
  // without a PATH search.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // Our write ends are closed next; while one stayed open, Pump would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    std::string why = std::strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Failf("fork/exec {}: {}", program, why);
  }
  {
    // Joined at the end of this block, whichever way it is left.
    std::jthread err_pump(Pump, err_pipe[0], std::ref(*io.err), log_fd);
    // Both pipes are drained at once. Read one after the other, a child that filled the second
    // pipe would block and the first would never end.
    Pump(out_pipe[0], *io.out, log_fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 0 falls through to Ok; status 1 gives "exit status 1".
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Failf("signal: {}", SignalText(WTERMSIG(status)));
  return Ok();
}

// "quillmesh://host/..." with whatever follows the host cut off.
std::string RedactedLink(std::string_view link) {
  const std::string_view rest = link.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return std::string(link);
  return fmt::format("{}{}/...", kScheme, rest.substr(0, end));
}

}  // namespace

// Cuts the raw text into fragment, query, host and path first and unescapes the parts afterwards,
// so an escaped "%2F" or "%3F" can't act as a separator.
Result<LinkTarget> parseQuillmeshURL(std::string_view link) {
  if (!link.starts_with(kScheme)) {
    return Failf("unsupported scheme: {} (expected 'quillmesh://')", base::GoQuote(link));
  }
  // The path and query carry the enrolment token: the failure text, which
  // reaches the log, names only the link's scheme and host.
  auto parse_failure = [&](std::string why) {
    return Fail(Wrap(Error(fmt::format("parse {}: {}", base::GoQuote(RedactedLink(link)), why)), "parse"));
  };
  for (char c : link) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return parse_failure("net/url: invalid control character in URL");
  }
  std::string_view rest = link.substr(kScheme.size());
  // The fragment goes first, because a '?' behind '#' belongs to it. Without '#' find gives npos
  // and the whole text stays.
  rest = rest.substr(0, rest.find('#'));
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information before the last '@' is dropped and not used.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority) {
    if (!HostChar(c)) return parse_failure(fmt::format("invalid character {} in host name", base::GoQuote(std::string(1, c))));
  }
  // The port is checked but stays in the host, so "import:80" passes here and is refused below as
  // an unsupported host.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const std::string_view port = authority.substr(colon);
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return parse_failure(fmt::format("invalid port {} after host", base::GoQuote(port)));
      }
    }
  }
  auto host = base::Unescape(authority, false);
  if (!host) return parse_failure(host.error().message());
  auto path = base::Unescape(raw_path, false);
  if (!path) return parse_failure(path.error().message());

  if (*host != "import") return Failf("unsupported host: {} (expected 'import')", base::GoQuote(*host));
  std::string_view token = *path;
  // One slash separates host and token; further ones belong to the token, so "//abc" gives "/abc".
  if (token.starts_with('/')) token.remove_prefix(1);
  if (token.empty()) return Fail("missing token in path");
  const auto server = QueryValue(query, "server");
  // The first "server" decides: if it is empty the link fails, even when a later one has a value.
  if (!server || server->empty()) return Fail("missing server query parameter");
  return LinkTarget{std::string(token), *server};
}

// The link is parsed before the file is made, so a bad link leaves nothing behind. `file` lives
// until RunChild has waited for the child, and each return removes it.
Status handleQuillmeshURL(std::string_view link, Streams io, const Services& s) {
  QM_TRY(const LinkTarget target, parseQuillmeshURL(link));
  TempEnrolmentFile file;
  if (auto st = file.Create(); !st) return Fail(Wrap(st.error(), "temp"));
  base::Json doc = base::Json::object();
  doc["server"] = target.server;
  doc["siteName"] = "";
  doc["token"] = target.token;
  doc["userName"] = "";
  doc["version"] = 1;
  if (auto st = file.Write(base::ToJSON(doc)); !st) return Fail(Wrap(st.error(), "write"));
  file.Close();
  auto self = s.selfExecutable();
  if (!self) return Fail(Wrap(self.error(), "self path"));
  int log_fd = -1;
  if (!s.consoleAttached) {
    // When there is no log path log_fd stays -1, and the child runs without a log copy.
    if (auto p = s.cliLogPath()) log_fd = logging::OpenLogForAppend(*p, 0644);
  }
  Status st = RunChild(*self, {"import", file.path()}, io, log_fd);
  if (log_fd >= 0) ::close(log_fd);
  return st;
}

// Returns nullopt when the first argument is no link, otherwise the exit status. Arguments after
// the first are ignored.
std::optional<int> HandleURLArg(const std::vector<std::string>& args, Streams io, const Services& s) {
  if (args.empty() || !args[0].starts_with(kScheme)) return std::nullopt;
  if (!s.consoleAttached) (void)s.setupCLILog();  // without a log file the link is still handled
  Status st = handleQuillmeshURL(args[0], io, s);
  if (st) return 0;
  base::Logf("Failed to handle quillmesh:// URL: {}", st.error());
  *io.err << "Failed to handle quillmesh:// URL: " << st.error().message() << "\n";
  io.err->flush();
  return 1;
}

}  // namespace qmesh::cmd

/*
 * Runs a real sshd in a given network namespace and answers client commands from files on disk.
 * Start fills one folder with account files, the forced-command script, an empty table and a host
 * key, then Launch starts sshd on it. SetTable and the script share one layout, a folder per
 * command named by the hash of its text. The script reads it afresh for each command, so a table
 * can be replaced while sshd runs. Restart reuses the folder and goes through Launch again.
 */
#include "tests/fakes/sshrouter.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"

namespace qmesh::tests {

namespace {

using testsupport::RunIn;

// The forced command, in sh so that it answers at once on a loaded machine.
// Each answer lives in table/<sha256 of the command text>/{out,err,status}.
constexpr const char* kForced = R"SH(#!/bin/sh
if [ -z "${SSH_ORIGINAL_COMMAND+set}" ]; then
  # A shell request: a real shell reads the set-up script from its input.
  exec /bin/sh
fi
d="@DIR@/table/$(printf '%s' "$SSH_ORIGINAL_COMMAND" | sha256sum | cut -d' ' -f1)"
if [ ! -d "$d" ]; then
  echo "sh: $SSH_ORIGINAL_COMMAND: not found" >&2
  exit 127
fi
if [ -f "$d/run" ]; then
  exec /bin/sh "$d/run"
fi
cat "$d/out"
cat "$d/err" >&2
exit "$(cat "$d/status")"
)SH";

// Must equal what the script gets from sha256sum: lowercase hex over the exact bytes, with no
// newline added, since printf '%s' adds none.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base::HexEncode(md, sizeof md);
}

}  // namespace

Result<std::unique_ptr<SSHRouter>> SSHRouter::Start(const std::string& ns, std::vector<int> ports,
                                                    const std::string& key_type) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) return Fail("OpenSSH's sshd is not installed (openssh-server)");
  std::unique_ptr<SSHRouter> r(new SSHRouter());
  r->ns_ = ns;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-sshrouter-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", errno));
  // Set only after mkdtemp has succeeded, so the destructor removes nothing but a folder made
  // here.
  r->dir_ = tmpl;

  // root's password for this sshd only: a copy of the shadow file with the
  // test password's hash, mounted over /etc/shadow in sshd's own namespace.
  auto hash = RunIn("", {"openssl", "passwd", "-6", "-salt", "qmeshtestsalt", kPassword});
  if (!hash.ok()) return Failf("openssl passwd: {}", hash.output);
  // The newline that openssl prints must go, or it would cut root's shadow line in two.
  const std::string root_hash = base::TrimSpaceCopy(hash.output);
  auto shadow = base::ReadFile("/etc/shadow");
  if (!shadow) return Fail(shadow.error());
  std::string copy;
  bool found = false;
  for (const auto& line : base::Split(*shadow, "\n")) {
    if (line.empty()) continue;
    if (line.starts_with("root:")) {
      auto fields = base::Split(line, ":");
      // Field 1 is the password hash and the others are kept: "root:*:19000:0:99999:7:::" becomes
      // "root:<hash>:19000:0:99999:7:::".
      fields[1] = root_hash;
      std::string joined;
      for (size_t i = 0; i < fields.size(); ++i) joined += (i ? ":" : "") + fields[i];
      copy += joined + "\n";
      found = true;
    } else {
      copy += line + "\n";
    }
  }
  if (!found) copy += "root:" + root_hash + ":19000:0:99999:7:::\n";
  QM_CHECK(base::WriteFile(r->dir_ + "/shadow", copy, 0640));
  // root's shell is a plain sh, as on the routers (no rc files of this
  // machine's root account run for every command).
  auto passwd = base::ReadFile("/etc/passwd");
  if (!passwd) return Fail(passwd.error());
  std::string users;
  for (const auto& line : base::Split(*passwd, "\n")) {
    if (line.empty()) continue;
    if (line.starts_with("root:")) {
      // Keeps all up to the last colon and swaps the shell: "root:x:0:0:root:/root:/bin/bash" ends
      // in ":/bin/sh" instead.
      users += line.substr(0, line.rfind(':') + 1) + "/bin/sh\n";
    } else {
      users += line + "\n";
    }
  }
  QM_CHECK(base::WriteFile(r->dir_ + "/passwd", users, 0644));
  std::string forced = kForced;
  forced.replace(forced.find("@DIR@"), 5, r->dir_);
  QM_CHECK(base::WriteFile(r->dir_ + "/forced.sh", forced, 0755));
  // With an empty table each command exits 127 until a test calls SetTable.
  QM_CHECK(r->SetTable({}));
  QM_CHECK(r->MakeKey(key_type));
  QM_CHECK(r->Launch(ports));
  return r;
}

// sshd goes first, because it still uses the files and writes its log in the folder.
SSHRouter::~SSHRouter() {
  if (sshd_) sshd_->Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

Status SSHRouter::MakeKey(const std::string& key_type) {
  // ssh-keygen asks before it overwrites a key, so the old pair is removed first.
  const std::string key = dir_ + "/host_key";
  (void)base::RemoveIfExists(key);
  (void)base::RemoveIfExists(key + ".pub");
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", key_type, "-N", "", "-f", key};
  if (key_type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  auto r = RunIn("", argv);
  if (!r.ok()) return Failf("ssh-keygen: {}", r.output);
  return Ok();
}

Status SSHRouter::SetTable(const std::map<std::string, Answer>& table) {
  const std::string root = dir_ + "/table";
  std::error_code ec;
  // Clearing the whole table makes commands that are not in the new map unknown again.
  std::filesystem::remove_all(root, ec);
  QM_CHECK(base::MkdirAll(root, 0755));
  for (const auto& [cmd, a] : table) {
    const std::string d = root + "/" + Sha256Hex(cmd);
    QM_CHECK(base::MkdirAll(d, 0755));
    QM_CHECK(base::WriteFile(d + "/out", a.out, 0644));
    QM_CHECK(base::WriteFile(d + "/err", a.err, 0644));
    QM_CHECK(base::WriteFile(d + "/status", std::to_string(a.status), 0644));
    // The script checks only whether this file exists, so an empty one would run and hide out, err
    // and status.
    if (!a.run.empty()) QM_CHECK(base::WriteFile(d + "/run", a.run, 0644));
  }
  return Ok();
}

Status SSHRouter::Launch(const std::vector<int>& ports) {
  // A new number gives each sshd its own log, so the "Server listening" lines of an earlier run
  // cannot pass for this one's.
  ++generation_;
  std::string config = fmt::format(
      "HostKey {0}/host_key\n"
      "PidFile /run/sshd.pid\n"
      "ListenAddress 0.0.0.0\n"
      "PermitRootLogin yes\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PubkeyAuthentication no\n"
      "AuthorizedKeysFile none\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "UseDNS no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "MaxStartups 100\n"
      "LogLevel DEBUG1\n"
      "ForceCommand {0}/forced.sh\n",
      dir_);
  for (int p : ports) config += fmt::format("Port {}\n", p);
  QM_CHECK(base::WriteFile(dir_ + "/sshd_config", config, 0644));
  const std::string log = fmt::format("{}/sshd-{}.log", dir_, generation_);
  // The mounts live in the mount namespace that unshare makes, with private propagation, so the
  // machine's own /etc and /run stay as they are. The new tmpfs hides /run, hence the mkdir for
  // sshd's /run/sshd. exec puts sshd in the shell's place under the same pid.
  const std::string script =
      "mount --bind \"$1/shadow\" /etc/shadow && mount --bind \"$1/passwd\" /etc/passwd && mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && "
      "exec /usr/sbin/sshd -D -f \"$1/sshd_config\" -E \"$2\"";
  // The second "sh" fills $0, so dir_ arrives as $1 and the log path as $2.
  auto p = testsupport::NsProcess::Start(
      ns_, {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", dir_, log});
  if (!p) return Fail(p.error());
  sshd_ = std::move(*p);
  // Up once it says it listens on every port (bounded: 30 s).
  for (int i = 0; i < 600; ++i) {
    auto text = base::ReadFile(log).value_or("");
    bool all = true;
    for (int port : ports) {
      // The full stop matters: without it, port 22 would also match a line for port 2222.
      if (text.find(fmt::format("Server listening on 0.0.0.0 port {}.", port)) == std::string::npos) all = false;
    }
    if (all) return Ok();
    if (!sshd_->Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Failf("sshd did not come up: {}\n{}", sshd_->Output(), base::ReadFile(log).value_or(""));
}

Status SSHRouter::Restart(std::vector<int> ports, const std::string& key_type, bool new_key) {
  // The old sshd must be gone before the new one can bind the same ports. key_type counts only
  // when new_key is set; otherwise the host key stays.
  if (sshd_) sshd_->Stop();
  sshd_.reset();
  if (new_key) QM_CHECK(MakeKey(key_type));
  return Launch(ports);
}

std::string SSHRouter::Log() const {
  std::string all;
  // Joins the logs of all runs in order, so PasswordTried also sees attempts made before a
  // restart. A log that cannot be read counts as empty.
  for (int g = 1; g <= generation_; ++g) all += base::ReadFile(fmt::format("{}/sshd-{}.log", dir_, g)).value_or("");
  return all;
}

bool SSHRouter::PasswordTried() const {
  const std::string log = Log();
  // The first text is in sshd's debug lines, which need the LogLevel DEBUG1 set in Launch; the
  // second is in its "Failed password for" and "Accepted password for" lines.
  return log.find("method password") != std::string::npos || log.find("password for") != std::string::npos;
}

std::string SSHRouter::PublicKey() const { return base::TrimSpaceCopy(base::ReadFile(dir_ + "/host_key.pub").value_or("")); }

}  // namespace qmesh::tests

// Local maintenance commands, run on the machine itself and never through
// the local API: certificate trust, token rotation, the log path, the wipe
// before a fresh enrolment and two hidden support commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <ostream>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/cmd/cmd.h"
#include "client/internal/config/config.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/migrate.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/tlsident.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "client/internal/logging/logging.h"

namespace qmesh::cmd {
namespace {

// The long help texts below are attached to their commands in AddMaintenanceBodies.
constexpr std::string_view kCertInstallLong =
    "Installs the self-signed TLS certificate so browsers can connect to the local daemon without warnings.";

constexpr std::string_view kRotateTokenLong =
    "Mints a fresh daemon auth token and persists it to the token file.\n\n"
    "Afterwards the daemon must be restarted to load it (on Windows, as administrator:\n"
    "Restart-Service Quillmesh). A running tray and long-running 'qmesh' processes must be\n"
    "restarted too: they cached the previous token at start-up and will get 401 answers once\n"
    "the daemon uses the new one.\n\n"
    "Use this when the previous token may have leaked.";

constexpr std::string_view kLogPathLong =
    "Prints the absolute path of the file that 'qmesh serve' writes its log to, creating the\n"
    "folder if it is missing. The daemon rotates that file at 10 MB and keeps the last 5\n"
    "gzip-compressed backups.";

constexpr std::string_view kReenrollLong =
    "Use this when the daemon log or the dashboard reports \"WG device key decrypt failed\":\n"
    "after a hardware migration, a changed machine identity, or tunnel files copied between\n"
    "machines.\n\n"
    "The daemon never rotates the device identity silently on a decrypt failure, so the operator\n"
    "wipes the broken key material explicitly and then re-imports a fresh .qmesh file from the\n"
    "dashboard.\n\n"
    "Without arguments this wipes the device-wide WireGuard key pair. With a site argument it also\n"
    "removes that site's tunnel JSON; after a re-import the daemon mints a fresh key pair at the\n"
    "next registration.";

// Checks only that the certificate file can be found and leaves its content to the installer. A
// file that holds no certificate therefore still ends with status 0.
Status runCertInstall(Invocation& inv) {
  const std::string path = base::JoinPath(daemon::CertDir(), "cert.pem");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may change errno.
    const int err = errno;
    // A missing file has a simple remedy and gets its own message; other errors, such as a folder
    // that may not be searched, are reported with their cause.
    if (err == ENOENT) {
      return Failf("TLS cert not found at {} — start the Quillmesh daemon first (it generates the cert on first boot)",
                   path);
    }
    const Error cause = base::PathError("stat", path, err);
    return Fail(Wrapf(cause, "checking {}: {}", path, cause.message()));
  }
  // Flushed so that the notice is visible before the installer runs and a password may be asked
  // for.
  inv.Out() << "Installing TLS certificate to system trust store...\n"
            << "Your system may ask for your password.\n"
            << std::flush;
  // A failing certutil is reported by the installer itself; the command succeeds.
  daemon::ForceInstallCert(path);
  return Ok();
}

// Replaces the token in the file and prints the path but not the token. Processes that read the
// old one are not told, hence the printed steps.
Status runRotateToken(Invocation& inv) {
  const std::string path = daemonauth::TokenPath();
  if (auto token = daemonauth::RotateTokenFile(path); !token) return Fail(Wrap(token.error(), "rotate token"));
  inv.Out() << fmt::format("Rotated daemon auth token at {}\n", path) << "\n"
            << "Next steps:\n"
            << "  1. Restart the daemon so it picks up the new token.\n"
            << "  2. Restart the Quillmesh tray (if running) so it re-reads.\n"
            << "  3. Re-run any long-lived 'qmesh' invocations.\n";
  return Ok();
}

// Prints the bare path and a newline, so the output can be used in a script. The look-up also
// creates the folder if it is missing.
Status runLogPath(Invocation& inv) {
  auto path = logging::resolveLogPath("daemon.log");
  if (!path) return Fail(Wrap(path.error(), "resolve log path"));
  inv.Out() << *path << "\n";
  return Ok();
}

// Works in a fixed order: root check, site look-up, key wipe, record removal, report. A failing
// record removal comes after the wipe, so the key is gone by then although the command reports an
// error.
Status runReenroll(const Services& s, Invocation& inv) {
  QM_CHECK(requireRoot(s, "reenroll"));
  // The site is looked up before the key goes, so a mistyped site changes nothing.
  std::optional<config::TunnelConfig> target;
  if (!inv.args.empty()) {
    const std::string& arg = inv.args[0];
    // The site name is compared without regard to case, the agent id exactly: "head OFFICE" finds
    // "Head Office", but an id typed in capitals does not match a lower-case one.
    const std::string want = base::ToLower(arg);
    auto tunnels = config::ListTunnels(s.keystore);
    // A failed listing counts as an empty one; the command then ends with "no registered
    // connection" and nothing is wiped.
    for (auto& t : tunnels ? *tunnels : std::vector<config::TunnelConfig>{}) {
      if (base::ToLower(t.SiteName) == want || t.AgentID == arg) {
        target = std::move(t);
        break;
      }
    }
    if (!target) {
      return Failf("no registered connection matches {} (use `qmesh connections` to list)", base::GoQuote(arg));
    }
  }
  const std::string key_path = config::WGDeviceKeyPath();
  // A key that is already missing is no error, so the command can be repeated.
  if (auto st = config::WipeWGDeviceKey(); !st) {
    return Fail(Wrapf(st.error(), "wiping device WG keypair {}: {}", key_path, st.error().message()));
  }
  if (target) {
    // The record is removed by agent id even when it was found by site name, because the id is
    // what names the file.
    if (auto st = config::RemoveTunnel(target->AgentID, s.keystore); !st) {
      return Fail(Wrapf(st.error(), "removing tunnel {}: {}", target->SiteName, st.error().message()));
    }
  }
  std::ostream& out = inv.Out();
  out << fmt::format("Wiped device WG keypair: {}\n", key_path);
  if (target) out << fmt::format("Removed tunnel JSON for {} (agentID={})\n", target->SiteName, target->AgentID);
  // Both kinds of peer are listed whatever was wiped. The time is cut to whole seconds and printed
  // in UTC.
  out << "\nNext steps:\n\n"
      << "  USER PEER (desktop daemon):\n"
      << "    1. Download a fresh .qmesh token from the Quillmesh dashboard.\n"
      << "    2. Run: qmesh import <file.qmesh>\n\n"
      << "  DEVICE PEER (qmesh-device on OpenWrt):\n"
      << "    1. Generate a fresh register token in the dashboard.\n"
      << "    2. Drop it into the register-token file and restart qmesh-device.\n\n"
      << fmt::format("Issued at: {}\n", base::FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now())));
  return Ok();
}

// Reports a sealed value by presence and length alone. The label is padded to 16 columns, so
// "agentTokenEnc:" with its 14 characters gets two spaces and the values line up.
std::string encLine(std::string_view label, const std::string& blob, std::string_view present_note = {}) {
  if (blob.empty()) return fmt::format("{:<16}absent\n", label);
  return fmt::format("{:<16}present (len={}){}\n", label, blob.size(), present_note);
}

// Prints a record that LoadTunnel could open. The token and the private key pass through
// maskSecret and their sealed forms through encLine, so none of the four is shown as it is.
void printMaskedTunnel(std::ostream& out, const config::TunnelConfig& t) {
  out << fmt::format("{:<16}{}\n", "agentID:", t.AgentID) << fmt::format("{:<16}{}\n", "peerID:", t.PeerID)
      << fmt::format("{:<16}{}\n", "siteName:", t.SiteName) << fmt::format("{:<16}{}\n", "serverUrl:", t.ServerURL)
      << fmt::format("{:<16}{}\n", "endpoint:", t.Endpoint) << fmt::format("{:<16}{}\n", "address:", t.Address)
      << fmt::format("{:<16}{}\n", "agentToken:", maskSecret(t.AgentToken)) << encLine("agentTokenEnc:", t.AgentTokenEnc)
      << fmt::format("{:<16}{}\n", "privateKey:", maskSecret(t.PrivateKey)) << encLine("privateKeyEnc:", t.PrivateKeyEnc)
      << fmt::format("{:<16}{}\n", "configVersion:", t.ConfigVersion);
}

// The stored JSON as it is on disk, nothing decrypted.
Status dumpRawTunnel(std::ostream& out, const std::string& agent_id) {
  // The id goes into the path as it stands. runDumpTunnel passes one that validateAgentID accepted
  // or that came from a file name in this folder.
  const std::string path = base::JoinPath(config::TunnelDir(), agent_id + ".json");
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrapf(text.error(), "reading {}: {}", path, text.error().message()));
  // Parsed without the keystore, which is why this works when the device secret no longer fits.
  auto parsed = config::TunnelFromJSON(*text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "parsing {}: {}", path, parsed.error().message()));
  const config::TunnelConfig& t = *parsed;
  // The plaintext fields are marked as raw because they come straight from the file. For a sealed
  // record they read "empty (len=0)" and the Enc lines show what is stored.
  out << fmt::format("{:<16}{}\n", "agentID:", t.AgentID) << fmt::format("{:<16}{}\n", "peerID:", t.PeerID)
      << fmt::format("{:<16}{}\n", "siteName:", t.SiteName) << fmt::format("{:<16}{}\n", "serverUrl:", t.ServerURL)
      << fmt::format("{:<16}{}\n", "endpoint:", t.Endpoint) << fmt::format("{:<16}{}\n", "address:", t.Address)
      << fmt::format("{:<16}{} (raw on-disk plaintext field)\n", "agentToken:", maskSecret(t.AgentToken))
      << encLine("agentTokenEnc:", t.AgentTokenEnc, " — decrypt failed, see LoadTunnel error above")
      << fmt::format("{:<16}{} (raw on-disk plaintext field)\n", "privateKey:", maskSecret(t.PrivateKey))
      << encLine("privateKeyEnc:", t.PrivateKeyEnc) << fmt::format("{:<16}{}\n", "configVersion:", t.ConfigVersion);
  return Ok();
}

Status runDumpTunnel(const Services& s, Invocation& inv) {
  // Root is checked first, then one id is settled on, then the decrypted view is tried. Only if
  // that fails does the raw view follow.
  QM_CHECK(requireRoot(s, "dump-tunnel"));
  std::string id;
  if (!inv.args.empty()) {
    // Must come before the id is used in a path: "../x" would otherwise lead out of the tunnel
    // folder.
    QM_CHECK(validateAgentID(inv.args[0]));
    id = inv.args[0];
  } else {
    const std::string dir = config::TunnelDir();
    auto ids = listTunnelIDs();
    if (!ids) return Fail(Wrapf(ids.error(), "listing tunnel dir {}: {}", dir, ids.error().message()));
    if (ids->empty()) return Failf("no tunnels found in {} — nothing to dump", dir);
    // With several records none is chosen for the user. The ids go to the error stream, so
    // standard output carries nothing but a dump.
    if (ids->size() > 1) {
      inv.Err() << "Multiple tunnels — pass one as an argument:\n";
      for (const auto& i : *ids) inv.Err() << "  " << i << "\n";
      return Fail("ambiguous agentID");
    }
    id = (*ids)[0];
  }
  auto t = config::LoadTunnel(id, s.keystore);
  if (t) {
    printMaskedTunnel(inv.Out(), *t);
    return Ok();
  }
  // Flushed so that the notice comes before the raw view, which goes to the other stream. The
  // command still succeeds if the raw view can be printed.
  inv.Err() << fmt::format("LoadTunnel failed ({}) — printing raw on-disk view only\n", t.error().message())
            << std::flush;
  return dumpRawTunnel(inv.Out(), id);
}

Status runMigrateKeystore(const Services& s, Invocation& inv) {
  // Unlike the other root commands here this one may also run as an ordinary user through sudo.
  QM_CHECK(requireRootOrSudoDrop(s, "migrate-tunnel-keystore"));
  const std::string src = inv.String("src-dir"), dst = inv.String("dst-dir");
  // Unset flags read as empty strings, so a missing flag and an empty value are refused alike.
  if (src.empty() || dst.empty()) return Fail("--src-dir and --dst-dir are required");
  // The source secret and the real destination may be empty; an empty real destination turns the
  // check for a healthy record there off.
  QM_TRY(const auto results,
         config::MigrateTunnelKeystore(src, inv.String("src-device-secret"), dst, inv.String("real-dst-dir"), s.keystore));
  // Each record adds to exactly one count; one that is neither migrated nor skipped is a failure.
  int migrated = 0, skipped = 0, failed = 0;
  for (const auto& r : results) {
    if (r.Migrated) {
      ++migrated;
      inv.Err() << fmt::format("  migrated: {}\n", r.File);
    } else if (r.Skipped) {
      ++skipped;
      inv.Err() << fmt::format("  skipped:  {} ({})\n", r.File, r.Reason);
    } else {
      ++failed;
      inv.Err() << fmt::format("  failed:   {}: {}\n", r.File, r.Error);
    }
  }
  // Failed records show up in the counts and not in the exit status: "0 migrated, 0 skipped, 1
  // failed" still ends with 0.
  inv.Err() << fmt::format("migrate-tunnel-keystore: {} migrated, {} skipped, {} failed\n", migrated, skipped, failed);
  return Ok();
}

}  // namespace

// Passes for user id 0 and also for a negative id; a positive one is refused with the command's
// name in the message.
Status requireRoot(const Services& s, const std::string& command) {
  const int euid = s.effectiveUserID();
  if (euid <= 0) return Ok();
  return Failf("{} must run as root (EUID=0); current EUID={}. Re-run with sudo", command, euid);
}

// Lets root through like requireRoot. Any other user needs both sudo variables, and SUDO_UID must
// equal the effective id. SUDO_USER only has to be set; it is not compared with the id.
Status requireRootOrSudoDrop(const Services& s, const std::string& command) {
  const int euid = s.effectiveUserID();
  if (euid <= 0) return Ok();
  const std::string user = s.lookupEnv("SUDO_USER"), uid_text = s.lookupEnv("SUDO_UID");
  if (user.empty() || uid_text.empty()) {
    return Failf("{} must run as root or via `sudo -u <user>` (EUID={}, SUDO_USER={}, SUDO_UID={}): re-run via the installer",
                 command, euid, base::GoQuote(user), base::GoQuote(uid_text));
  }
  long long uid = 0;
  std::string_view digits = uid_text;
  // from_chars does not accept a leading '+', so one is taken off: "+1000" reads as 1000.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // The number must fill the whole text. "10x0" stops after 10 and is refused, and a value too
  // large for long long is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Failf("{}: SUDO_UID={} is not a valid integer (EUID={}): re-run via the installer", command,
                 base::GoQuote(uid_text), euid);
  }
  // Variables left over from another sudo call are caught here, for example SUDO_UID 501 under
  // effective id 1000.
  if (uid != euid) {
    return Failf("{}: SUDO_UID={} does not match EUID={} (stale env from a previous sudo invocation?): re-run via the installer",
                 command, uid, euid);
  }
  return Ok();
}

// Accepts 36 characters made of hex digits and dashes. Where the dashes stand is not checked, so
// 36 dashes pass; '/' and '.' are refused, which keeps the id inside one folder.
Status validateAgentID(const std::string& id) {
  bool ok = id.size() == 36;
  for (char c : id) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-');
  }
  if (ok) return Ok();
  return Failf("invalid agentID {}: must be a 36-char UUID (hex + dashes); refusing path-traversal-shaped input",
               base::GoQuote(id));
}

// Returns the names of the ".json" entries without their ending, in the order the folder yields
// them. The names are not checked against the id pattern.
Result<std::vector<std::string>> listTunnelIDs() {
  const std::string dir = config::TunnelDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(base::PathError("open", dir, errno));
  std::vector<std::string> ids;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry itself is examined, not a link's target: a folder called "folder.json" is passed
    // over, while a link to a folder is not.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    // Only the last dot counts, so "a.b.json" gives "a.b".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    ids.push_back(name.substr(0, dot));
  }
  // Kept before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(base::PathError("readdirent", dir, err));
  return ids;
}

// Describes a secret without showing any of its characters. Up to 8 characters only the length is
// given, since the hash of so short a value could be matched by trying candidates; from 9 on a
// hash prefix lets two secrets be compared.
std::string maskSecret(const std::string& secret) {
  if (secret.empty()) return "empty (len=0)";
  if (secret.size() <= 8) return fmt::format("len={} (too short to safely prefix)", secret.size());
  return fmt::format("len={} hash={}", secret.size(), config::ScreenSharePasswordHashPrefix(secret));
}

// Fills the table under each command's full name with its flags, function and long help. Functions
// that need the services are wrapped by withServices; the others take the invocation alone.
void AddMaintenanceBodies(BodyTable& bodies, const Services& s) {
  bodies["cert install"] = {{}, runCertInstall, std::string(kCertInstallLong)};
  bodies["daemon rotate-token"] = {{}, runRotateToken, std::string(kRotateTokenLong)};
  bodies["log-path"] = {{}, runLogPath, std::string(kLogPathLong)};
  bodies["reenroll"] = {{}, withServices(s, runReenroll), std::string(kReenrollLong)};
  // Sets only the function and leaves the other fields of the entry as they are.
  bodies["internal dump-tunnel"].run = withServices(s, runDumpTunnel);
  bodies["internal migrate-tunnel-keystore"] = {
      {
          {"src-dir", FlagKind::String, "", "Source tunnels directory (e.g. ~/.quillmesh/tunnels)"},
          {"src-device-secret", FlagKind::String, "", "Path to the source device-secret file (empty if source had none)"},
          {"dst-dir", FlagKind::String, "",
           "Destination tunnels directory (e.g. /var/lib/quillmesh/tunnels or a tmp dir)"},
          {"real-dst-dir", FlagKind::String, "",
           "Production tunnels directory the staged files will be installed into; a healthy record there is kept "
           "when the source token cannot be decrypted (empty: off)"},
      },
      withServices(s, runMigrateKeystore),
      {}};
}

}  // namespace qmesh::cmd

/*
 * Turns an enrolment token into a stored tunnel record and clears out stored records that a better
 * one replaces. The import route, the standalone import and the unattended registration share one
 * sequence: get a key pair, register its public half, save the device secret, build the record,
 * save it. The import route then retires older records of the same connection, which must come
 * after the save because it compares against the stored list. The start-up sweep finds duplicates
 * by site name and server, reduced to comparable forms by foldLower and normalizeServerURL.
 * Outside effects go through the AgentDeps table, which tests replace.
 */
#include "client/internal/daemon/enroll_internal.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/url.h"
#include "base/strings.h"
#include "client/internal/config/keystore.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(30);

// The flush makes the message appear at once even where stdout is buffered, as it is when
// redirected to a file or pipe.
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Only the client gets the URL without its trailing slashes; the token and the stored record keep
// the server text as it was given.
AgentClientPtr registrationClient(TunnelManager& tm, const std::string& server) {
  return tm.AgentHooks().newAgentClient(base::TrimTrailingSlashes(server), "quillmesh-daemon/" + tm.Version(),
                                       kRegisterTimeout);
}

// The record an enrolment stores: identity from the answer, the server URL
// exactly as the enrolment source gave it, version 0.
bool removedOrGone(const Status& st) { return st || st.error().Is(base::ErrNotExist); }

// Lower-case of one rune under simple case folding, for the scripts users
// name their sites in (Latin, Greek, Cyrillic).
char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // 0xD7 sits among the Latin-1 capitals but is the multiplication sign, so it has no lower-case
  // form.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // In this range capitals are even and the small letter follows, so setting the low bit maps
  // 0x100 to 0x101 and leaves 0x101 alone. From 0x139 to 0x148 the capitals are odd, hence the
  // add-one form below: 0x139 becomes 0x13A.
  if (r >= 0x100 && r <= 0x137) return r | 1;
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14A && r <= 0x177) return r | 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

std::string foldLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t r = base::DecodeRune(s, i, len);
    // An undecodable byte is copied raw, so names that differ only in such bytes stay different. A
    // genuine U+FFFD takes three bytes in UTF-8, has len 3 and goes through the other branch.
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      base::AppendRune(out, lowerRune(r));
    }
    i += len;
  }
  return out;
}

// Orders by site, then server, which std::map needs; both fields already hold the folded and
// normalised text when a key is built.
struct GroupKey {
  std::string site, server;
  bool operator<(const GroupKey& o) const { return std::tie(site, server) < std::tie(o.site, o.server); }
};

}  // namespace

// ---- Import route --------------------------------------------------------

void TunnelManager::routeTunnelImport(const http::Request& req, http::Response& res) {
  TunnelManager& tm = *this;
  auto fail = [&](int code, const std::string& message) { res.JSON(code, base::Json{{"error", message}}); };

  auto parsed = base::ParseJSON(req.body);
  // Arrays, strings, numbers and booleans are refused here with a type error, while a JSON null
  // goes on to QmeshFileFromJSON.
  if (parsed && !parsed->is_object() && !parsed->is_null())
    parsed = std::unexpected(Errorf("json: cannot unmarshal {} into Go value of type daemon.importRequest",
                                    base::JsonKindName(*parsed)));
  if (!parsed) return fail(400, fmt::format("decode body: {}", parsed.error()));
  auto read = config::QmeshFileFromJSON(*parsed, "daemon.importRequest");
  if (!read) return fail(400, fmt::format("decode body: {}", read.error()));
  config::QmeshFile file = std::move(*read);
  if (file.Version == 0 || file.Server.empty() || file.Token.empty())
    return fail(400, "invalid .qmesh payload: version, server, and token are required");
  // Checked before registration, so the token is not sent to a server whose URL is refused.
  if (auto st = tm.AgentHooks().validateServerURL(file.Server); !st) return fail(400, st.error().message());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRegisterTimeout);
  auto reg = registerTunnelFromQmesh(tm, ctx, &file);
  cancel();
  // A failure after the payload checks answers 502, whether it came from key generation, the
  // control plane or the local save.
  if (!reg) return fail(502, reg.error().message());

  // Older connections are retired only once the new record is stored; a failed registration or
  // save returns above and leaves them in place.
  supersedePriorTunnels(tm, &*reg);
  tm.KickHeartbeats();
  res.JSON(200, base::Json{{"agentId", reg->AgentID}, {"siteName", reg->SiteName}, {"address", reg->Address}});
}

Result<config::TunnelConfig> registerTunnelFromQmesh(TunnelManager& tm, const base::Context& ctx,
                                                     const config::QmeshFile* file) {
  if (!file) return Fail("nil qmesh payload");
  const auto& ad = tm.AgentHooks();
  auto kp = ad.generateKey();
  if (!kp) return Fail(Wrapf(kp.error(), "generating WireGuard keypair: {}", kp.error()));
  AgentClientPtr client = registrationClient(tm, file->Server);
  RegisterToken token{file->Server, file->Token, "", ""};
  RegisterReq rreq{file->Token, kp->public_key, tm.Version(), {}};
  auto resp = client->Register(ctx, token, rreq);
  if (!resp) return Fail(Wrapf(resp.error(), "registration failed: {}", resp.error()));
  if (!resp->DeviceSecret.empty()) {
    // Losing the secret only warns and the import goes on. Because this comes before saveTunnel,
    // the secret stays saved even if storing the record then fails.
    if (auto st = ad.saveServerSecret(resp->DeviceSecret); !st)
      say(fmt::format("[daemon] import: warning: could not save device secret: {}\n", st.error()));
  }
  config::TunnelConfig rec = tunnelRecordFrom(*resp, file->Server, kp->private_key);
  // The save works on a copy, so the returned record keeps the plain key and token whatever
  // saveTunnel does to its argument.
  config::TunnelConfig stored = rec;
  if (auto st = ad.saveTunnel(stored); !st) return Fail(Wrapf(st.error(), "saving tunnel config: {}", st.error()));
  return rec;
}

// ---- Superseding -----------------------------------------------------------

std::string normalizeServerURL(std::string_view text) {
  const std::string s = base::TrimSpaceCopy(text);
  // Text that does not parse as scheme and host still gets a comparable form: "NotAURL//" becomes
  // "notaurl".
  auto fallback = [&] { return base::ToLower(base::TrimTrailingSlashes(s)); };
  const size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return fallback();
  std::string scheme = s.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fallback();
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fallback();
  std::string_view rest = std::string_view(s).substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return fallback();
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ') return fallback();
  // The query and fragment are cut off; the path keeps its letter case, since paths can be
  // case-sensitive.
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));

  scheme = base::ToLower(scheme);
  std::string host = base::ToLower(authority);
  // The split host comes without brackets, so a host containing a colon gets them back:
  // "[::1]:443" under https becomes "[::1]".
  if (auto hp = base::SplitHostPort(host);
      hp && ((hp->second == "443" && scheme == "https") || (hp->second == "80" && scheme == "http")))
    host = hp->first.find(':') == std::string::npos ? hp->first : "[" + hp->first + "]";
  return scheme + "://" + host + base::TrimTrailingSlashes(std::string(path));
}

// Equal non-empty peer ids settle the match alone. Different ids do not rule it out: the same site
// and server still match, as after a fresh enrolment that got a new peer id. A blank site or
// server matches nothing, otherwise unrelated incomplete records would retire each other.
bool sameLogicalTunnel(const config::TunnelConfig& a, const config::TunnelConfig& b) {
  if (!a.PeerID.empty() && !b.PeerID.empty() && a.PeerID == b.PeerID) return true;
  if (a.SiteName.empty() || a.ServerURL.empty() || b.SiteName.empty() || b.ServerURL.empty()) return false;
  return foldLower(base::TrimSpace(a.SiteName)) == foldLower(base::TrimSpace(b.SiteName)) &&
         normalizeServerURL(a.ServerURL) == normalizeServerURL(b.ServerURL);
}

// Expects fresh to be stored already. The first loop retires stored records that match it, the
// second live tunnels whose record is gone; a failed listing skips both, since neither can be
// decided without it.
void supersedePriorTunnels(TunnelManager& tm, const config::TunnelConfig* fresh) {
  if (!fresh || fresh->AgentID.empty()) return;
  const auto& ad = tm.AgentHooks();
  auto listed = ad.listTunnelMetadata();
  if (!listed) {
    base::Logf("[import] supersede: could not list existing tunnels: {}", listed.error());
    return;
  }
  for (const auto& old : *listed) {
    if (old.AgentID.empty() || old.AgentID == fresh->AgentID || !sameLogicalTunnel(*fresh, old)) continue;
    const bool by_peer = !fresh->PeerID.empty() && !old.PeerID.empty() && fresh->PeerID == old.PeerID;
    const char* reason = by_peer ? "peerID match" : "siteName+serverURL match";
    base::Logf("[import] superseding tunnel {} (site={}, reason={}): stopping its tasks and removing its stored state",
               old.AgentID, base::GoQuote(old.SiteName), reason);
    // Disconnected before its record is removed, so no tunnel is left running without stored
    // state.
    if (tm.IsConnected(old.AgentID)) tm.DisconnectSite(old.AgentID);
    if (auto st = ad.removeTunnel(old.AgentID); !removedOrGone(st))
      base::Logf("[import] supersede: removing {}: {} (continuing)", old.AgentID, st.error());
    tm.Auth().Clear(old.AgentID);
  }
  // Storing the new record already deleted the records that share its peer
  // id, so the listing above cannot show them; a tunnel of theirs that is
  // still live would run on without a record.
  if (fresh->PeerID.empty()) return;
  for (const auto& ts : tm.ActiveTunnels()) {
    const auto& live = *ts.Config;
    if (live.AgentID == fresh->AgentID || live.PeerID != fresh->PeerID) continue;
    // A live tunnel found in the listing was already judged by the loop above, so only those
    // absent from it are disconnected here.
    const bool still_stored = std::any_of(listed->begin(), listed->end(),
                                          [&](const config::TunnelConfig& t) { return t.AgentID == live.AgentID; });
    if (still_stored) continue;
    base::Logf("[import] superseding live tunnel {} (site={}, reason=peerID match): its stored state is gone; "
               "disconnecting it",
               live.AgentID, base::GoQuote(live.SiteName));
    tm.DisconnectSite(live.AgentID);
    tm.Auth().Clear(live.AgentID);
  }
}

// ---- Start-up sweep --------------------------------------------------------

bool isReadableTunnel(const AgentDeps& ad, const config::TunnelConfig* rec) {
  // Readable means that the private key loads and that an agent token stored in encrypted form
  // also comes back non-empty. A record without an encrypted token needs only its key.
  if (!rec || rec->AgentID.empty()) return false;
  auto loaded = ad.loadTunnel(rec->AgentID);
  if (!loaded || loaded->PrivateKey.empty()) return false;
  if (!rec->AgentTokenEnc.empty() && loaded->AgentToken.empty()) return false;
  return true;
}

// Unreadable members are passed over even with the highest version. A tie counts only at the
// current maximum: versions 5, 5, 7 set ambiguous at the second 5, and 7 then takes over and
// clears it, while 3, 5, 5 ends ambiguous.
std::pair<std::optional<config::TunnelConfig>, bool> pickSweepWinner(const AgentDeps& ad,
                                                                     const std::vector<config::TunnelConfig>& group) {
  std::optional<config::TunnelConfig> winner;
  bool ambiguous = false;
  for (const auto& m : group) {
    if (!isReadableTunnel(ad, &m)) continue;
    if (!winner || m.ConfigVersion > winner->ConfigVersion) {
      winner = m;
      ambiguous = false;
    } else if (m.ConfigVersion == winner->ConfigVersion) {
      ambiguous = true;
    }
  }
  return {winner, ambiguous};
}

void logAmbiguousDuplicate(const std::string& site, const std::string& server,
                           const std::vector<config::TunnelConfig>& group) {
  std::vector<std::string> ids;
  for (const auto& m : group) ids.push_back(m.AgentID);
  // Sorted so that the message does not depend on the order of the listing.
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  base::Logf(
      "[startup-sweep] AMBIGUOUS DUPLICATES site={} server={} — readable candidates have tied configVersion; leaving "
      "all in place. Affected AgentIDs: {}. User can dedup via tray / UI.",
      base::GoQuote(site), base::GoQuote(server), joined);
}

// Groups the records by site and server, and removes the losers of a group only when it has one
// clear readable winner. Ties and groups with nothing readable stay whole, because removing a
// member there could destroy the only usable identity.
void SweepDuplicateTunnels(TunnelManager& tm) {
  const auto& ad = tm.AgentHooks();
  auto listed = ad.listTunnelMetadata();
  if (!listed) {
    base::Logf("[startup-sweep] could not list tunnel metadata: {} (skipping sweep)", listed.error());
    return;
  }
  if (listed->size() < 2) return;
  std::map<GroupKey, std::vector<config::TunnelConfig>> groups;
  for (const auto& t : *listed) {
    if (t.AgentID.empty()) continue;
    GroupKey key{foldLower(base::TrimSpace(t.SiteName)), normalizeServerURL(t.ServerURL)};
    // Records without a site or server would otherwise fall into one group and count as duplicates
    // of each other.
    if (key.site.empty() || key.server.empty()) continue;
    groups[key].push_back(t);
  }
  for (const auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    auto [winner, ambiguous] = pickSweepWinner(ad, group);
    if (ambiguous) {
      logAmbiguousDuplicate(key.site, key.server, group);
      continue;
    }
    if (!winner) {
      base::Logf(
          "[startup-sweep] site={} server={} has {} duplicates but NONE are readable on this machine — leaving all "
          "in place so a keystore-migration / re-import can recover them",
          base::GoQuote(key.site), base::GoQuote(key.server), group.size());
      continue;
    }
    for (const auto& m : group) {
      if (m.AgentID == winner->AgentID) continue;
      // A live loser is kept, even when its version is older than the winner's.
      if (tm.IsConnected(m.AgentID)) {
        base::Logf("[startup-sweep] skipping live tunnel {} (site={}): would self-destruct an active connection",
                   m.AgentID, base::GoQuote(m.SiteName));
        continue;
      }
      // This second load only picks the log text; readable or not, the loser is removed, since a
      // readable winner remains.
      if (isReadableTunnel(ad, &m)) {
        base::Logf(
            "[startup-sweep] superseding stale tunnel {} (configVersion={}) for site={} server={} (winner={} "
            "configVersion={}) — removing on-disk state + auth-health entry",
            m.AgentID, m.ConfigVersion, base::GoQuote(m.SiteName), base::GoQuote(m.ServerURL), winner->AgentID,
            winner->ConfigVersion);
      } else {
        base::Logf(
            "[startup-sweep] superseding unreadable tunnel {} for site={} server={} (winner={} configVersion={}) — "
            "removing on-disk state + auth-health entry",
            m.AgentID, base::GoQuote(m.SiteName), base::GoQuote(m.ServerURL), winner->AgentID,
            winner->ConfigVersion);
      }
      // A record that is already gone counts as removed. Other failures are logged, and the health
      // entry is cleared all the same.
      if (auto st = ad.removeTunnel(m.AgentID); !removedOrGone(st))
        base::Logf("[startup-sweep] removing {}: {} (continuing)", m.AgentID, st.error());
      tm.Auth().Clear(m.AgentID);
    }
  }
}

// ---- Standalone import ---------------------------------------------------

Result<config::TunnelConfig> RegisterStandalone(const AgentDeps& ad, const config::QmeshFile& f,
                                                const std::string& user_agent, const std::string& version,
                                                const std::function<void(const Error&)>& secret_warning) {
  // Follows the same steps as registerTunnelFromQmesh but without a manager, so it retires no
  // older tunnels and kicks no heartbeats.
  auto kp = ad.generateKey();
  if (!kp) return Fail(Wrapf(kp.error(), "generating WireGuard keypair: {}", kp.error()));
  auto client = ad.newAgentClient(base::TrimTrailingSlashes(f.Server), user_agent, std::chrono::seconds(30));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto resp = client->Register(ctx, RegisterToken{f.Server, f.Token, "", ""},
                               RegisterReq{f.Token, kp->public_key, version, {}});
  cancel();
  if (!resp) return Fail(Wrapf(resp.error(), "registration failed: {}", resp.error()));
  if (!resp->DeviceSecret.empty()) {
    // An empty secret_warning is allowed; the failure then passes without a report.
    if (auto st = ad.saveServerSecret(resp->DeviceSecret); !st && secret_warning) secret_warning(st.error());
  }
  config::TunnelConfig t = tunnelRecordFrom(*resp, f.Server, kp->private_key);
  if (auto st = ad.saveTunnel(t); !st) return Fail(Wrapf(st.error(), "saving tunnel config: {}", st.error()));
  return t;
}

// A step of its own, since RegisterStandalone does not make this check.
Status ValidateEnrolmentServer(const AgentDeps& ad, const std::string& url) { return ad.validateServerURL(url); }

// ---- Unattended registration ---------------------------------------------

void autoRegister(TunnelManager& tm, const base::Context& stop) {
  const auto& ad = tm.AgentHooks();
  auto token = ad.loadRegisterToken();
  if (!token) {
    base::Logf("[daemon] reading register token: {}", token.error());
    return;
  }
  // No token file is the normal case and ends without a log line, unlike a file that could not be
  // read.
  if (!*token) return;
  const RegisterToken& tok = **token;
  base::Logf("[daemon] Found register token at {}, registering with {}...", tok.Path, tok.Server);

  KeyPair kp;
  // A device token reuses the stored device key, so registering again keeps the same identity;
  // other types get a fresh pair each time.
  if (tok.Type == "device") {
    auto dk = ad.loadOrCreateDeviceKey();
    if (!dk) {
      // Stops before registering and leaves the token file. The mark on the manager records the
      // state until a later device key load succeeds and MarkDeviceKeyOK runs.
      if (dk.error().Is(config::ErrDeviceKeyDecrypt)) {
        tm.MarkDeviceKeyDecryptFailed(dk.error().message());
        base::Logf(
            "[daemon] WG device key decrypt failed ({}) — refusing to silently rotate identity. Run `qmesh reenroll` "
            "on this host to wipe the broken blob and re-import a fresh .qmesh.",
            dk.error());
      } else {
        base::Logf("[daemon] Could not prepare local WG device keypair: {}", dk.error());
      }
      return;
    }
    tm.MarkDeviceKeyOK();
    kp = *dk;
  } else {
    auto fresh = ad.generateKey();
    if (!fresh) {
      base::Logf("[daemon] Could not generate local WG user-peer keypair: {}", fresh.error());
      return;
    }
    kp = *fresh;
  }

  AgentClientPtr client = registrationClient(tm, tok.Server);
  // Derived from stop, so the request ends at the time limit or when the manager stops, whichever
  // comes first.
  auto [ctx, cancel] = base::WithTimeout(stop, kRegisterTimeout);
  auto resp = client->Register(ctx, tok, RegisterReq{tok.Token, kp.public_key, tm.Version(), {}});
  cancel();
  if (!resp) {
    base::Logf("[daemon] Registration failed: {}", resp.error());
    return;
  }
  if (!resp->DeviceSecret.empty()) {
    if (auto st = ad.saveServerSecret(resp->DeviceSecret); !st)
      base::Logf("[daemon] Warning: could not save device secret: {}", st.error());
  }
  // The locally made key wins; the key in the answer is used only when the pair has no private
  // half.
  const std::string key = kp.private_key.empty() ? resp->WgConfig.PrivateKey : kp.private_key;
  config::TunnelConfig rec = tunnelRecordFrom(*resp, tok.Server, key);
  // Returning here keeps the token file, as it is removed only once the record is stored.
  if (auto st = ad.saveTunnel(rec); !st) {
    base::Logf("[daemon] Failed to save tunnel config: {}", st.error());
    return;
  }
  (void)ad.removeFile(tok.Path);  // the registration stands; a stale token is harmless
  base::Logf("[daemon] Registered successfully: site={} vpn_ip={}", rec.SiteName, rec.Address);
  say(fmt::format("Registered: {} ({})\n", rec.SiteName, rec.Address));
}

void AutoConnect(TunnelManager& tm, const base::Context& stop) {
  autoRegister(tm, stop);
  tm.services().startSignaling();
}

void TunnelManager::StartAutoConnect() {
  // The task belongs to the manager's own group, and its stop token becomes the context that
  // autoRegister passes to the request, so stopping the group also cancels a registration under
  // way.
  tasks_.Spawn("qm-autoconnect",
               [this](std::stop_token st) { AutoConnect(*this, base::WithStopToken(base::Context::Background(), st)); });
}

}  // namespace qmesh::daemon

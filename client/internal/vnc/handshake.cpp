// The RFB handshake: version exchange, the one security type on offer,
// ClientInit and ServerInit.
#include <openssl/sha.h>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/security.h"

namespace qmesh::vnc {

std::string hashPwPrefix(const std::string& pw) {
  if (pw.empty()) return "empty";
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

static Result<int> atoi3(const uint8_t* b, size_t n) {
  if (n != 3) return Failf("atoi3: want 3 bytes, got {}", n);
  int v = 0;
  for (size_t i = 0; i < 3; i++) {
    if (b[i] < '0' || b[i] > '9') {
      return Failf("atoi3: non-digit {}", base::GoQuote(std::string(reinterpret_cast<const char*>(b), 3)));
    }
    v = v * 10 + (b[i] - '0');
  }
  return v;
}

std::pair<int, int> parseRFBVersion(const uint8_t v[12]) {
  if (v[0] != 'R' || v[1] != 'F' || v[2] != 'B' || v[3] != ' ' || v[7] != '.' || v[11] != '\n') return {0, 0};
  auto major = atoi3(v + 4, 3);
  auto minor = atoi3(v + 8, 3);
  if (!major || !minor) return {0, 0};
  return {*major, *minor};
}

static void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

std::vector<uint8_t> buildServerInit(int w, int h, const PixelFormat& pf, const std::string& name) {
  std::vector<uint8_t> b{uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)};
  uint8_t enc[16];
  pf.Encode(enc);
  b.insert(b.end(), enc, enc + 16);
  const std::string& n = name.empty() ? std::string("Quillmesh VNC") : name;
  PutU32(b, uint32_t(n.size()));
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

namespace {

inline constexpr char kBlockedReason[] = "too many authentication failures; try again later";

// SecurityResult 1 with its reason (3.8), or the u32 alone (3.3 and 3.7).
void refuse(ConnIO& io, const std::string& reason, bool withReason) {
  std::vector<uint8_t> b;
  PutU32(b, 1);
  if (withReason) {
    PutU32(b, uint32_t(reason.size()));
    b.insert(b.end(), reason.begin(), reason.end());
  }
  io.Write(b);
  (void)io.Flush();  // the connection is refused either way
}

// A source address in its back-off gets no security type, only the reason.
void refuseBlocked(ConnIO& io, bool rfb33) {
  std::vector<uint8_t> b;
  if (rfb33) {
    PutU32(b, 0);
  } else {
    b.push_back(0);
  }
  PutU32(b, uint32_t(sizeof kBlockedReason - 1));
  b.insert(b.end(), kBlockedReason, kBlockedReason + sizeof kBlockedReason - 1);
  io.Write(b);
  (void)io.Flush();  // the connection is refused either way
}

Status writeU32(ConnIO& io, uint32_t v) {
  std::vector<uint8_t> b;
  PutU32(b, v);
  io.Write(b);
  return io.Flush();
}

Status finishHandshake(Server::Impl& srv, ConnIO& io, connState& st) {
  uint8_t shared;
  if (Status s = io.ReadFull(&shared, 1); !s) return Fail(Wrapf(s.error(), "read ClientInit: {}", s.error()));
  io.Write(buildServerInit(st.width, st.height, st.pixelFormat, srv.name));
  return io.Flush();
}

std::unique_ptr<SecurityType> pickSecurity(Server::Impl& srv, const std::string& pw) {
  if (pw.empty()) return NewSecurityNone();
  return NewSecurityVncAuth(pw, srv.services.randomBytes);
}

// The challenge-response of VNC authentication and its SecurityResult; a
// failure is counted against the address before the viewer learns of it.
Status authenticate(Server::Impl& srv, ConnIO& io, SecurityType& sec, const std::string& addr, size_t pwLen,
                    const char* rfb, const std::string& reason, bool withReason) {
  QM_TRY(bool ok, sec.Run(io));
  if (!ok) {
    srv.backoff.Failure(addr);
    refuse(io, reason, withReason);
    srv.logf(fmt::format("[handshake] VncAuth challenge result: FAILED (pwLen={}, rfb={})", pwLen, rfb));
    return Fail("vnc auth: bad password");
  }
  srv.backoff.Success(addr);
  QM_CHECK(writeU32(io, 0));
  srv.logf(fmt::format("[handshake] VncAuth challenge result: OK (pwLen={}, rfb={})", pwLen, rfb));
  return Ok();
}

Status handshake33(Server::Impl& srv, ConnIO& io, connState& st, const std::string& peer, const std::string& addr) {
  const std::string pw = srv.currentPassword();
  if (srv.backoff.Blocked(addr)) {
    refuseBlocked(io, true);
    return Failf("refused {}: too many authentication failures", peer);
  }
  auto sec = pickSecurity(srv, pw);
  srv.logf(fmt::format("[handshake] picked security type {} (pwLen={} hash={}, rfb=3.3)", sec->Number(), pw.size(),
                       hashPwPrefix(pw)));
  QM_CHECK(writeU32(io, sec->Number()));
  if (sec->Number() == kSecVncAuth) QM_CHECK(authenticate(srv, io, *sec, addr, pw.size(), "3.3", "", false));
  return finishHandshake(srv, io, st);
}

Status handshake37plus(Server::Impl& srv, ConnIO& io, connState& st, bool is37, const std::string& peer,
                       const std::string& addr) {
  const std::string pw = srv.currentPassword();
  if (srv.backoff.Blocked(addr)) {
    refuseBlocked(io, false);
    return Failf("refused {}: too many authentication failures", peer);
  }
  auto sec = pickSecurity(srv, pw);
  const std::vector<int32_t> offered{sec->Number()};
  srv.logf(fmt::format("[handshake] advertising security types: {} (pwLen={} hash={}, rfb=3.7+)",
                       FormatIntList(offered), pw.size(), hashPwPrefix(pw)));
  const uint8_t list[2] = {1, sec->Number()};
  io.Write(list, 2);
  QM_CHECK(io.Flush());
  uint8_t choice;
  if (Status s = io.ReadFull(&choice, 1); !s) return Fail(Wrapf(s.error(), "read chosen security: {}", s.error()));
  srv.logf(fmt::format("[handshake] client picked {} (advertised {})", choice, FormatIntList(offered)));
  const bool withReason = !is37;
  if (choice == kSecNone) {
    if (!pw.empty()) {
      refuse(io, "authentication required", withReason);
      return Fail("client picked SecTypeNone but server has a password configured");
    }
    if (!is37) QM_CHECK(writeU32(io, 0));
    return finishHandshake(srv, io, st);
  }
  if (choice == kSecVncAuth) {
    if (pw.empty()) {
      refuse(io, "VNC-Auth not enabled on this server", withReason);
      return Fail("client requested VNC-Auth but server has no password");
    }
    QM_CHECK(authenticate(srv, io, *sec, addr, pw.size(), "3.7+", "authentication failed", withReason));
    return finishHandshake(srv, io, st);
  }
  refuse(io, "unsupported security type", withReason);
  return Failf("client requested unsupported security type {}", choice);
}

}  // namespace

// The address part of "host:port" (the back-off and the handshake limit
// are per source address).
std::string HostOf(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') {
    auto e = peer.find(']');
    return peer.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  }
  auto c = peer.rfind(':');
  return c == std::string::npos ? peer : peer.substr(0, c);
}

Status handshake(Server::Impl& srv, ConnIO& io, connState& st, const std::string& peer) {
  static const uint8_t kVersion[] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
  io.Write(kVersion, 12);
  QM_CHECK(io.Flush());
  uint8_t v[12];
  if (Status s = io.ReadFull(v, 12); !s) return Fail(Wrapf(s.error(), "read client version: {}", s.error()));
  auto [major, minor] = parseRFBVersion(v);
  srv.logf(fmt::format("[vnc] client RFB version: {}.{} (raw {})", major, minor,
                       base::GoQuote(std::string(reinterpret_cast<const char*>(v), 12))));
  const std::string addr = HostOf(peer);
  if (major == 3 && minor >= 3 && minor <= 6) return handshake33(srv, io, st, peer, addr);
  return handshake37plus(srv, io, st, major == 3 && minor == 7, peer, addr);
}

bool AuthBackoff::Blocked(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  return it != m_.end() && it->second.fails >= 5 && now_() < it->second.until;
}

void AuthBackoff::Failure(const std::string& addr) {
  std::lock_guard lk(mu_);
  Entry& e = m_[addr];
  e.fails++;
  if (e.fails >= 5) {
    e.until = now_() + e.next;
    e.next = std::min<std::chrono::seconds>(e.next * 2, std::chrono::minutes(10));
  }
  // Forget addresses that have been quiet for long, so the map stays small.
  if (m_.size() > 4096) {
    const auto now = now_();
    std::erase_if(m_, [&](const auto& kv) { return kv.second.until + std::chrono::minutes(10) < now && &kv.second != &e; });
  }
}

void AuthBackoff::Success(const std::string& addr) {
  std::lock_guard lk(mu_);
  m_.erase(addr);
}

}  // namespace qmesh::vnc

// The RFB handshake of a connection: version exchange, the one security type
// on offer, ClientInit and ServerInit.
#include <openssl/sha.h>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/connection.h"

namespace qmesh::vnc {

// Takes a new viewer connection from the first version bytes to ServerInit and decides whether it
// gets in. Handshake exchanges versions and picks the 3.3 path or the one for later versions. Both
// paths check the back-off for the viewer's address before naming a security type, run the
// challenge when a password is set, and end in FinishHandshake. The back-off table sits with the
// server under its own mutex: Authenticate adds a failure or clears the entry, and Blocked reads
// it. The steps follow the wire order, so moving one makes the two ends read each other's bytes
// wrongly.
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

namespace {

inline constexpr char kBlockedReason[] = "too many authentication failures; try again later";

std::unique_ptr<SecurityType> pickSecurity(Server::Impl& srv, const std::string& pw) {
  if (pw.empty()) return NewSecurityNone();
  return NewSecurityVncAuth(pw, srv.services.randomBytes);
}

}  // namespace

// The challenge-response of VNC authentication and its SecurityResult; a
// failure is counted against the address before the viewer learns of it.
Status Connection::Authenticate(SecurityType& sec, const std::string& addr, size_t pwLen, const char* rfb,
                                const std::string& reason, bool withReason) {
  // An error of the exchange itself returns here and is not counted; only a completed exchange
  // with a wrong answer reaches the back-off.
  QM_TRY(bool ok, sec.Run(io_, writer_));
  if (!ok) {
    srv_.backoff.Failure(addr);
    // The write's result is dropped, as the connection ends with the bad-password error either
    // way.
    writer_.WriteSecurityFailed(reason, withReason);
    srv_.logf(fmt::format("[handshake] VncAuth challenge result: FAILED (pwLen={}, rfb={})", pwLen, rfb));
    return Fail("vnc auth: bad password");
  }
  srv_.backoff.Success(addr);
  QM_CHECK(writer_.WriteSecurityOK());
  srv_.logf(fmt::format("[handshake] VncAuth challenge result: OK (pwLen={}, rfb={})", pwLen, rfb));
  return Ok();
}

Status Connection::Handshake33(const std::string& addr) {
  // The password is read once, so the type offered and the later checks agree even if it is
  // changed during the handshake.
  const std::string pw = srv_.currentPassword();
  if (srv_.backoff.Blocked(addr)) {
    writer_.WriteBlocked(true, kBlockedReason);
    return Failf("refused {}: too many authentication failures", peer_);
  }
  auto sec = pickSecurity(srv_, pw);
  srv_.logf(fmt::format("[handshake] picked security type {} (pwLen={} hash={}, rfb=3.3)", sec->Number(), pw.size(),
                        hashPwPrefix(pw)));
  // In 3.3 the server dictates the type and the viewer sends no choice back. Without a password no
  // SecurityResult follows either, so ClientInit is the next thing read.
  QM_CHECK(writer_.WriteSecurityType(sec->Number()));
  MoveTo(State::kSecurity);
  if (sec->Number() == kSecVncAuth) QM_CHECK(Authenticate(*sec, addr, pw.size(), "3.3", "", false));
  return FinishHandshake();
}

Status Connection::Handshake37plus(bool is37, const std::string& addr) {
  const std::string pw = srv_.currentPassword();
  if (srv_.backoff.Blocked(addr)) {
    writer_.WriteBlocked(false, kBlockedReason);
    return Failf("refused {}: too many authentication failures", peer_);
  }
  auto sec = pickSecurity(srv_, pw);
  const std::vector<int32_t> offered{sec->Number()};
  srv_.logf(fmt::format("[handshake] advertising security types: {} (pwLen={} hash={}, rfb=3.7+)",
                        FormatIntList(offered), pw.size(), hashPwPrefix(pw)));
  QM_CHECK(writer_.WriteSecurityTypes({sec->Number()}));
  MoveTo(State::kSecurity);
  uint8_t choice;
  if (Status s = io_.ReadFull(&choice, 1); !s) return Fail(Wrapf(s.error(), "read chosen security: {}", s.error()));
  srv_.logf(fmt::format("[handshake] client picked {} (advertised {})", choice, FormatIntList(offered)));
  // The reason text after a failed result came with 3.8; a 3.7 viewer does not expect it.
  const bool withReason = !is37;
  if (choice == kSecNone) {
    // The viewer's choice is checked against the password, not trusted because one type was
    // offered: this is what stops it from choosing None to skip the challenge.
    if (!pw.empty()) {
      writer_.WriteSecurityFailed("authentication required", withReason);
      return Fail("client picked SecTypeNone but server has a password configured");
    }
    // 3.8 sends a SecurityResult even for None, while 3.7 goes straight on to ClientInit.
    if (!is37) QM_CHECK(writer_.WriteSecurityOK());
    return FinishHandshake();
  }
  if (choice == kSecVncAuth) {
    if (pw.empty()) {
      writer_.WriteSecurityFailed("VNC-Auth not enabled on this server", withReason);
      return Fail("client requested VNC-Auth but server has no password");
    }
    QM_CHECK(Authenticate(*sec, addr, pw.size(), "3.7+", "authentication failed", withReason));
    return FinishHandshake();
  }
  writer_.WriteSecurityFailed("unsupported security type", withReason);
  return Failf("client requested unsupported security type {}", choice);
}

// The address part of "host:port" (the back-off and the handshake limit
// are per source address).
std::string HostOf(const std::string& peer) {
  // A bracketed IPv6 host has colons of its own, so it is cut at the closing bracket and returned
  // without brackets. Otherwise the last colon splits off the port: "pc:5900" gives "pc", and a
  // peer without a colon comes back whole.
  if (!peer.empty() && peer[0] == '[') {
    auto e = peer.find(']');
    return peer.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  }
  auto c = peer.rfind(':');
  return c == std::string::npos ? peer : peer.substr(0, c);
}

// ClientInit, then ServerInit: the connection is in.
Status Connection::FinishHandshake() {
  MoveTo(State::kInit);
  uint8_t shared;
  // The viewer sends this byte before it expects ServerInit, so it has to be taken off the stream
  // first.
  if (Status s = io_.ReadFull(&shared, 1); !s) return Fail(Wrapf(s.error(), "read ClientInit: {}", s.error()));
  return writer_.WriteServerInit(screen.width, screen.height, screen.pixelFormat, srv_.name);
}

Status Connection::Handshake() {
  QM_CHECK(writer_.WriteProtocolVersion());
  uint8_t v[12];
  if (Status s = io_.ReadFull(v, 12); !s) return Fail(Wrapf(s.error(), "read client version: {}", s.error()));
  auto [major, minor] = parseRFBVersion(v);
  srv_.logf(fmt::format("[vnc] client RFB version: {}.{} (raw {})", major, minor,
                        base::GoQuote(std::string(reinterpret_cast<const char*>(v), 12))));
  const std::string addr = HostOf(peer_);
  // Minors 3 to 6 all count as 3.3; for example 3.5 takes this path, while 3.7, 3.8 and unparsed
  // versions take the other.
  if (major == 3 && minor >= 3 && minor <= 6) return Handshake33(addr);
  return Handshake37plus(major == 3 && minor == 7, addr);
}

bool AuthBackoff::Blocked(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  // The count stays at five or more after the block runs out, so one further failure blocks the
  // address again at once; only Success or the pruning in Failure resets it.
  return it != m_.end() && it->second.fails >= 5 && now_() < it->second.until;
}

void AuthBackoff::Failure(const std::string& addr) {
  std::lock_guard lk(mu_);
  Entry& e = m_[addr];
  e.fails++;
  if (e.fails >= 5) {
    e.until = now_() + e.next;
    // The wait doubles with each failure from the fifth on, up to ten minutes: a wait of 400 s is
    // followed by 600 s, not 800 s.
    e.next = std::min<std::chrono::seconds>(e.next * 2, std::chrono::minutes(10));
  }
  // Forget addresses that have been quiet for long, so the map stays small.
  if (m_.size() > 4096) {
    const auto now = now_();
    // The entry just counted is spared, since its end time is set only from the fifth failure on
    // and it could otherwise be dropped at once.
    std::erase_if(m_, [&](const auto& kv) { return kv.second.until + std::chrono::minutes(10) < now && &kv.second != &e; });
  }
}

void AuthBackoff::Success(const std::string& addr) {
  std::lock_guard lk(mu_);
  m_.erase(addr);
}

}  // namespace qmesh::vnc

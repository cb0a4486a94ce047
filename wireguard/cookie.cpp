/*
 * Makes and checks the two MACs that end a handshake message, and the cookie replies that tie the
 * second MAC to a sender's address. CookieChecker derives its keys from the local public key, and
 * CookieGenerator derives the same ones from the remote's. CreateReply seals a cookie,
 * ConsumeReply opens it, and AddMacs then keys MAC2 with it. Init has to come first on both, and a
 * mutex guards the state of each.
 */
#include "wireguard/cookie.h"

#include <cstring>

#include "wireguard/messages.h"

namespace qmesh::wg {
namespace {

constexpr auto kSecretMaxAge = seconds(120);
// A cookie is used a little less long than the responder keeps its secret.
constexpr auto kCookieMaxAge = seconds(120 - 5);

ByteView Label(const char* s) { return ByteView(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

void DeriveKeys(const PublicKey& pub, Key* mac1_key, Key* cookie_key) {
  mac1_key->b = Hash({Label(kLabelMac1), pub});
  cookie_key->b = Hash({Label(kLabelCookie), pub});
}

// MAC1 covers the message up to MAC1, MAC2 up to MAC2.
size_t Mac1Offset(ByteView msg) { return msg.size() - 2 * kMacSize; }
// In a 148-byte initiation MAC1 starts at 116 and MAC2 at 132. Under 32 bytes the MAC1 offset
// would wrap, so callers need at least that much.
size_t Mac2Offset(ByteView msg) { return msg.size() - kMacSize; }

}  // namespace

void CookieChecker::Init(const PublicKey& local_public) {
  std::lock_guard lock(mu_);
  DeriveKeys(local_public, &mac1_key_, &cookie_key_);
}

bool CookieChecker::CheckMac1(ByteView msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  Key key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  Mac want = Mac16(key, msg.first(Mac1Offset(msg)));
  return ConstantTimeEq(want, msg.subspan(Mac1Offset(msg), kMacSize));
}

// Call with `mu_` held. Cookies are recomputed from the secret, not stored per sender; replacing
// the secret after 120 seconds makes the earlier ones fail.
Mac CookieChecker::MakeCookie(ByteView source) {
  auto now = Clock::now();
  if (!secret_set_ || now - secret_born_ > kSecretMaxAge) {
    RandomFill(secret_.b);
    secret_born_ = now;
    secret_set_ = true;
  }
  return Mac16(secret_, source);
}

bool CookieChecker::CheckMac2(ByteView msg, ByteView source) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac cookie;
  {
    std::lock_guard lock(mu_);
    cookie = MakeCookie(source);
  }
  Mac want = Mac16(cookie, msg.first(Mac2Offset(msg)));
  return ConstantTimeEq(want, msg.subspan(Mac2Offset(msg), kMacSize));
}

void CookieChecker::CreateReply(ByteView msg, uint32_t receiver, ByteView source, uint8_t out[kCookieReplySize]) {
  std::lock_guard lock(mu_);
  Mac cookie = MakeCookie(source);
  msg::Put32(out, kMessageCookieReply);
  msg::Put32(out + msg::cookie_reply::kReceiver, receiver);
  RandomFill(std::span<uint8_t>(out + msg::cookie_reply::kNonce, kCookieNonceSize));
  // The message's MAC1 is bound in as additional data, so the reply opens only for the sender of
  // that message.
  XAeadSeal(cookie_key_, out + msg::cookie_reply::kNonce, cookie, msg.subspan(Mac1Offset(msg), kMacSize),
            out + msg::cookie_reply::kCookie);
}

void CookieGenerator::Init(const PublicKey& remote_public) {
  std::lock_guard lock(mu_);
  DeriveKeys(remote_public, &mac1_key_, &cookie_key_);
  have_cookie_ = have_last_mac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> m) {
  std::lock_guard lock(mu_);
  size_t o1 = Mac1Offset(m), o2 = Mac2Offset(m);
  last_mac1_ = Mac16(mac1_key_, ByteView(m.first(o1)));
  // MAC1 has to be in place before MAC2 is computed, because MAC2 covers it.
  std::memcpy(m.data() + o1, last_mac1_.data(), kMacSize);
  have_last_mac1_ = true;
  if (have_cookie_ && Clock::now() - cookie_born_ < kCookieMaxAge) {
    Mac mac2 = Mac16(cookie_, ByteView(m.first(o2)));
    std::memcpy(m.data() + o2, mac2.data(), kMacSize);
  } else {
    std::memset(m.data() + o2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(ByteView reply) {
  if (reply.size() != kCookieReplySize) return false;
  std::lock_guard lock(mu_);
  if (!have_last_mac1_) return false;
  // Opened into a local, so a reply that fails leaves the current cookie and the pending MAC1 as
  // they were.
  Mac cookie;
  if (!XAeadOpen(cookie_key_, reply.data() + msg::cookie_reply::kNonce,
                 reply.subspan(msg::cookie_reply::kCookie, kMacSize + kTagSize), last_mac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookie_born_ = Clock::now();
  have_cookie_ = true;
  // Each message sent accepts one reply; another needs a new AddMacs.
  have_last_mac1_ = false;
  return true;
}

}  // namespace qmesh::wg

// The cookie mechanism: MAC1 proves a handshake message was meant for this
// static key; under load a responder also demands MAC2, keyed with a cookie
// bound to the sender's address, which it hands out in an encrypted reply.
#pragma once

#include <mutex>
#include <span>

#include "wireguard/crypto.h"

namespace qmesh::wg {

// Responder side, one per device (keyed by our own public key).
class CookieChecker {
 public:
  void Init(const PublicKey& local_public);
  // `msg` is a whole initiation or response.
  bool CheckMac1(ByteView msg) const;
  // `source` is the sender's address bytes and port (see SourceBytes).
  bool CheckMac2(ByteView msg, ByteView source);
  // Cookie reply to `msg` for the sender index it carried.
  void CreateReply(ByteView msg, uint32_t receiver, ByteView source, uint8_t out[kCookieReplySize]);

 private:
  Mac MakeCookie(ByteView source);
  mutable std::mutex mu_;
  Key mac1_key_, cookie_key_, secret_;
  Clock::time_point secret_born_{};
  bool secret_set_ = false;
};

// Initiator side, one per peer (keyed by the peer's public key).
class CookieGenerator {
 public:
  void Init(const PublicKey& remote_public);
  // Writes MAC1 and, with a fresh cookie, MAC2 into the last 32 bytes.
  void AddMacs(std::span<uint8_t> msg);
  // Takes the cookie out of a reply to the last message we sent.
  bool ConsumeReply(ByteView reply);

 private:
  std::mutex mu_;
  Key mac1_key_, cookie_key_;
  Mac cookie_{}, last_mac1_{};
  Clock::time_point cookie_born_{};
  bool have_cookie_ = false, have_last_mac1_ = false;
};

}  // namespace qmesh::wg

/*
 * Runs both sides of the handshake over one shared transcript: each side mixes the same public
 * values and Diffie-Hellman results, in the same order, into a running hash and chaining key. A
 * seal made by one side opens only if the other has reached the same state, so a change to any mix
 * must be made on both sides. The initiator calls CreateInitiation, then ConsumeResponse; the
 * responder calls ConsumeInitiation, then CreateResponse; both end with DeriveSessionKeys. Each
 * message step works on a local Handshake and hands it over only on success.
 */
#include "wireguard/noise.h"

#include <chrono>
#include <cstring>

#include "wireguard/messages.h"

namespace qmesh::wg {
namespace {

ByteView Text(const char* s) { return ByteView(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

struct Initial {
  Key chain_key, hash;
  Initial() {
    chain_key.b = Hash({Text(kConstruction)});
    hash.b = Hash({chain_key, Text(kIdentifier)});
  }
};

const Initial& Init() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static const Initial i;
  return i;
}

void MixHash(Key& h, ByteView data) { h.b = Hash({h, data}); }
// The key is both input and output here, so Kdf must be done reading it before it writes the
// result.
void MixKey(Key& c, ByteView data) { Kdf(c, data, &c); }

}  // namespace

Timestamp Tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  // Whole milliseconds only, so the timestamp does not leak fine timing.
  nanos -= nanos % 1000000;
  // TAI64 labels count from 2^62, and TAI was 10 seconds ahead at the 1970 epoch, hence the
  // constant.
  uint64_t tai = 0x400000000000000aull + static_cast<uint64_t>(secs.count());
  Timestamp t;
  // Big-endian order lets memcmp on two timestamps tell which is later.
  for (int i = 0; i < 8; i++) t[i] = static_cast<uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(nanos) >> (24 - 8 * i));
  return t;
}

void Handshake::Clear() {
  // The index table is not touched, so an owner must delete local_index from it before this zeroes
  // the field.
  state = State::kZeroed;
  hash.Wipe();
  chain_key.Wipe();
  ephemeral_private.Wipe();
  remote_ephemeral.fill(0);
  local_index = remote_index = 0;
}

bool CreateInitiation(const StaticIdentity& self, const PeerKeys& peer, uint32_t local_index, Handshake& hs,
                      uint8_t m[kInitiationSize]) {
  namespace o = msg::initiation;
  if (!self.present || !peer.static_static_ok) return false;
  Handshake h;
  h.chain_key = Init().chain_key;
  h.hash = Init().hash;
  // The responder's static key opens the transcript, so no other responder can decrypt the
  // message.
  MixHash(h.hash, peer.remote_static);
  h.ephemeral_private = GeneratePrivateKey();
  PublicKey epub = PublicFromPrivate(h.ephemeral_private);
  // Zeroing also clears both MAC fields, so MACs have to be added after this call.
  std::memset(m, 0, kInitiationSize);
  msg::Put32(m, kMessageInitiation);
  msg::Put32(m + o::kSender, local_index);
  std::memcpy(m + o::kEphemeral, epub.data(), 32);
  MixKey(h.chain_key, epub);
  MixHash(h.hash, epub);
  Key es, k;
  if (!Dh(h.ephemeral_private, peer.remote_static, &es)) return false;
  Kdf(h.chain_key, es, &h.chain_key, &k);
  // Nonce 0 is fine because each k comes fresh from Kdf and seals one field. The running hash as
  // associated data ties the field to everything before it.
  AeadSeal(k, 0, self.public_key, h.hash, m + o::kStatic);
  // The ciphertext with its tag is hashed, not the plaintext: bytes 40 to 88, which is 32 of key
  // plus the tag.
  MixHash(h.hash, ByteView(m + o::kStatic, 32 + kTagSize));
  Kdf(h.chain_key, peer.static_static, &h.chain_key, &k);
  Timestamp ts = Tai64nNow();
  AeadSeal(k, 0, ts, h.hash, m + o::kTimestamp);
  MixHash(h.hash, ByteView(m + o::kTimestamp, kTimestampSize + kTagSize));
  h.local_index = local_index;
  h.state = Handshake::State::kInitiationCreated;
  hs = h;
  return true;
}

std::optional<ConsumedInitiation> ConsumeInitiation(
    const StaticIdentity& self, const uint8_t m[kInitiationSize],
    const std::function<std::optional<PeerKeys>(const PublicKey&)>& find_peer) {
  namespace o = msg::initiation;
  if (!self.present) return std::nullopt;
  ConsumedInitiation out;
  Handshake& h = out.hs;
  h.chain_key = Init().chain_key;
  h.hash = Init().hash;
  MixHash(h.hash, self.public_key);
  std::memcpy(h.remote_ephemeral.data(), m + o::kEphemeral, 32);
  MixHash(h.hash, h.remote_ephemeral);
  MixKey(h.chain_key, h.remote_ephemeral);
  Key es, k;
  if (!Dh(self.private_key, h.remote_ephemeral, &es)) return std::nullopt;
  Kdf(h.chain_key, es, &h.chain_key, &k);
  if (!AeadOpen(k, 0, ByteView(m + o::kStatic, 32 + kTagSize), h.hash, out.remote_static.data())) return std::nullopt;
  MixHash(h.hash, ByteView(m + o::kStatic, 32 + kTagSize));
  // At this point the sender has only claimed this static key. Proof comes when the timestamp
  // opens, since its key needs static_static, so find_peer should look up and change nothing.
  auto peer = find_peer(out.remote_static);
  if (!peer || !peer->static_static_ok) return std::nullopt;
  Kdf(h.chain_key, peer->static_static, &h.chain_key, &k);
  if (!AeadOpen(k, 0, ByteView(m + o::kTimestamp, kTimestampSize + kTagSize), h.hash, out.timestamp.data()))
    return std::nullopt;
  MixHash(h.hash, ByteView(m + o::kTimestamp, kTimestampSize + kTagSize));
  h.remote_index = msg::Get32(m + o::kSender);
  h.state = Handshake::State::kInitiationConsumed;
  return out;
}

bool CreateResponse(const PeerKeys& peer, uint32_t local_index, Handshake& hs, uint8_t m[kResponseSize]) {
  namespace o = msg::response;
  // Success moves the state on, so one consumed initiation yields at most one response.
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  Handshake h = hs;
  h.ephemeral_private = GeneratePrivateKey();
  PublicKey epub = PublicFromPrivate(h.ephemeral_private);
  std::memset(m, 0, kResponseSize);
  msg::Put32(m, kMessageResponse);
  msg::Put32(m + o::kSender, local_index);
  msg::Put32(m + o::kReceiver, h.remote_index);
  std::memcpy(m + o::kEphemeral, epub.data(), 32);
  MixHash(h.hash, epub);
  MixKey(h.chain_key, epub);
  Key ee, se, tau, k;
  if (!Dh(h.ephemeral_private, h.remote_ephemeral, &ee)) return false;
  MixKey(h.chain_key, ee);
  // The initiator reaches the same secret from the other halves: its static private key and our
  // ephemeral public key.
  if (!Dh(h.ephemeral_private, peer.remote_static, &se)) return false;
  MixKey(h.chain_key, se);
  // The preshared key affects all three outputs, so a mismatch shows up when the initiator opens
  // the empty field.
  Kdf(h.chain_key, peer.preshared, &h.chain_key, &tau, &k);
  MixHash(h.hash, tau);
  // Sealing nothing leaves just the tag, which fills bytes 44 to 60 and proves the responder
  // derived the same keys.
  AeadSeal(k, 0, {}, h.hash, m + o::kEmpty);
  MixHash(h.hash, ByteView(m + o::kEmpty, kTagSize));
  h.local_index = local_index;
  h.state = Handshake::State::kResponseCreated;
  hs = h;
  return true;
}

bool ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer, const uint8_t m[kResponseSize],
                     Handshake& hs) {
  namespace o = msg::response;
  if (hs.state != Handshake::State::kInitiationCreated || !self.present) return false;
  Handshake h = hs;
  PublicKey repub;
  std::memcpy(repub.data(), m + o::kEphemeral, 32);
  MixHash(h.hash, repub);
  MixKey(h.chain_key, repub);
  Key ee, se, tau, k;
  if (!Dh(h.ephemeral_private, repub, &ee)) return false;
  MixKey(h.chain_key, ee);
  if (!Dh(self.private_key, repub, &se)) return false;
  MixKey(h.chain_key, se);
  Kdf(h.chain_key, peer.preshared, &h.chain_key, &tau, &k);
  MixHash(h.hash, tau);
  // The plaintext is empty; the buffer only gives AeadOpen somewhere to point.
  uint8_t empty[1];
  if (!AeadOpen(k, 0, ByteView(m + o::kEmpty, kTagSize), h.hash, empty)) return false;
  MixHash(h.hash, ByteView(m + o::kEmpty, kTagSize));
  h.remote_ephemeral = repub;
  h.remote_index = msg::Get32(m + o::kSender);
  h.state = Handshake::State::kResponseConsumed;
  hs = h;
  return true;
}

// The first Kdf output carries initiator-to-responder traffic, so the two roles take the outputs
// in opposite order. Call it after CreateResponse or ConsumeResponse has succeeded, and copy the
// indices out first, because Clear zeroes them.
SessionKeys DeriveSessionKeys(Handshake& hs, bool initiator) {
  SessionKeys s;
  if (initiator)
    Kdf(hs.chain_key, {}, &s.send, &s.receive);
  else
    Kdf(hs.chain_key, {}, &s.receive, &s.send);
  hs.Clear();
  return s;
}

}  // namespace qmesh::wg

// The Noise_IKpsk2 handshake: the initiator's first message, the responder's
// answer, and the transport keys both derive from the final chaining key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "wireguard/crypto.h"

namespace qmesh::wg {

using Timestamp = std::array<uint8_t, kTimestampSize>;

// TAI64N of the wall clock.
Timestamp Tai64nNow();

// Our static key pair.
struct StaticIdentity {
  Key private_key;
  PublicKey public_key{};
  bool present = false;
};

// What the handshake needs of one peer.
struct PeerKeys {
  PublicKey remote_static{};
  Key preshared;
  Key static_static;  // DH(our private, their public), precomputed
  bool static_static_ok = false;
};

struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  State state = State::kZeroed;
  Key hash, chain_key, ephemeral_private;
  PublicKey remote_ephemeral{};
  uint32_t local_index = 0, remote_index = 0;
  void Clear();
};

struct SessionKeys {
  Key send, receive;
};

// Fills msg[0..116) of an initiation (MACs are added by the cookie
// generator) and moves `hs` to kInitiationCreated.
bool CreateInitiation(const StaticIdentity& self, const PeerKeys& peer, uint32_t local_index, Handshake& hs,
                      uint8_t msg[kInitiationSize]);

// The responder's view of a valid initiation before its peer state is touched.
struct ConsumedInitiation {
  PublicKey remote_static{};
  Timestamp timestamp{};
  Handshake hs;  // state kInitiationConsumed, remote_index set
};

// Decrypts an initiation; `find_peer` maps the decrypted static key to the
// peer's keys (nullopt for an unknown peer).
std::optional<ConsumedInitiation> ConsumeInitiation(
    const StaticIdentity& self, const uint8_t msg[kInitiationSize],
    const std::function<std::optional<PeerKeys>(const PublicKey&)>& find_peer);

// Fills msg[0..60) of a response to the consumed initiation in `hs`.
bool CreateResponse(const PeerKeys& peer, uint32_t local_index, Handshake& hs, uint8_t msg[kResponseSize]);

// Checks a response against our initiation in `hs`; on success `hs` is in
// kResponseConsumed. `hs` is unchanged on failure.
bool ConsumeResponse(const StaticIdentity& self, const PeerKeys& peer, const uint8_t msg[kResponseSize],
                     Handshake& hs);

// Transport keys from a completed handshake; wipes the handshake.
SessionKeys DeriveSessionKeys(Handshake& hs, bool initiator);

}  // namespace qmesh::wg

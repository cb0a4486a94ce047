// A peer: its keys, handshake, sessions (previous, current, next), endpoint,
// staged packets, timers and counters. Everything but the counters is under
// `mu`.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/index_table.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"

namespace qmesh::wg {

struct PeerTimers {
  std::optional<Clock::time_point> retransmit_handshake, send_keepalive, new_handshake, zero_key_material,
      persistent_keepalive;
  int handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  std::optional<Clock::time_point> last_sent_handshake;
};

struct Peer {
  explicit Peer(const PublicKey& pk) : public_key(pk) {
    keys.remote_static = pk;
    cookies.Init(pk);
  }

  const PublicKey public_key;
  std::mutex mu;
  PeerKeys keys;
  Handshake handshake;
  Timestamp latest_timestamp{};
  std::optional<Clock::time_point> last_initiation_consumed;
  KeypairPtr previous, current, next;
  std::optional<Endpoint> endpoint;
  uint16_t persistent_keepalive = 0;
  std::deque<std::vector<uint8_t>> staged;
  PeerTimers timers;
  CookieGenerator cookies;
  bool removed = false;

  std::atomic<uint64_t> tx_bytes{0}, rx_bytes{0};
  std::atomic<int64_t> last_handshake_ns{0};  // wall clock, 0 = never

  // The session operations below expect `mu` held.
  // Puts a fresh session in its slot: the initiator's is usable at once, the
  // responder's waits in `next` for the first packet the initiator sends.
  void InstallKeypair(IndexTable& index, KeypairPtr kp);
  // A packet arrived on `kp`; true when that confirmed the `next` session.
  bool ConfirmKeypair(IndexTable& index, const KeypairPtr& kp);
  // Drops every session and the handshake (their indices too).
  void ZeroKeys(IndexTable& index);
  // Drops the handshake in flight (and its index).
  void ClearHandshake(IndexTable& index);
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace qmesh::wg

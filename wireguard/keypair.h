// One transport session: the two keys from a handshake, the send counter and
// the receive replay window.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "wireguard/crypto.h"
#include "wireguard/replay.h"

namespace qmesh::wg {

struct Keypair {
  SessionKey send, receive;
  std::atomic<uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayFilter replay;
  Clock::time_point created;
  bool initiator = false;
  uint32_t local_index = 0, remote_index = 0;
};

using KeypairPtr = std::shared_ptr<Keypair>;

}  // namespace qmesh::wg

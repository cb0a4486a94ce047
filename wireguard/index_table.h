// The receiver indices we hand out: each names one of our handshakes in
// flight or one session, and leads an incoming message to its peer.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "wireguard/keypair.h"

namespace qmesh::wg {

struct Peer;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;
    KeypairPtr keypair;  // null while the index names a handshake
  };
  // A fresh random index naming a handshake of `peer`.
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);
  // The index now names the session.
  void SetKeypair(uint32_t index, const KeypairPtr& keypair);
  void Delete(uint32_t index);
  bool Lookup(uint32_t index, Entry* out) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace qmesh::wg

/*
 * Maps random 32-bit indices to a peer and its keypair. NewIndex reserves an index with a null
 * keypair, which SetKeypair fills in later.
 */
#include "wireguard/index_table.h"

#include <mutex>

namespace qmesh::wg {

uint32_t IndexTable::NewIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mu_);
  for (;;) {
    uint32_t index;
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&index), sizeof index));
    // emplace fails on an index in use, so another is drawn.
    if (table_.emplace(index, Entry{peer, nullptr}).second) return index;
  }
}

void IndexTable::SetKeypair(uint32_t index, const KeypairPtr& keypair) {
  std::unique_lock lock(mu_);
  // A deleted index is not brought back.
  if (auto it = table_.find(index); it != table_.end()) it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  table_.erase(index);
}

bool IndexTable::Lookup(uint32_t index, Entry* out) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace qmesh::wg

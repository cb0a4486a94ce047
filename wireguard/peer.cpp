/*
 * Rotates sessions through the previous, current and next slots, deleting the index of each one it
 * drops so the table keeps no entry for it.
 */
#include "wireguard/peer.h"

namespace qmesh::wg {
namespace {

void Drop(IndexTable& index, KeypairPtr& kp) {
  if (kp) index.Delete(kp->local_index);
  kp.reset();
}

}  // namespace

void Peer::InstallKeypair(IndexTable& index, KeypairPtr kp) {
  if (kp->initiator) {
    // An unconfirmed next is newer than current, so it is the one kept as previous.
    if (next) {
      Drop(index, previous);
      previous = std::move(next);
      Drop(index, current);
    } else {
      Drop(index, previous);
      previous = std::move(current);
    }
    current = std::move(kp);
  } else {
    Drop(index, next);
    next = std::move(kp);
    Drop(index, previous);
  }
}

bool Peer::ConfirmKeypair(IndexTable& index, const KeypairPtr& kp) {
  if (!next || next != kp) return false;
  Drop(index, previous);
  previous = std::move(current);
  current = std::move(next);
  return true;
}

void Peer::ClearHandshake(IndexTable& index) {
  // Once DeriveSessionKeys has cleared the handshake, its index may serve a session and must stay
  // in the table.
  if (handshake.state != Handshake::State::kZeroed) index.Delete(handshake.local_index);
  handshake.Clear();
}

void Peer::ZeroKeys(IndexTable& index) {
  Drop(index, previous);
  Drop(index, current);
  Drop(index, next);
  ClearHandshake(index);
}

}  // namespace qmesh::wg

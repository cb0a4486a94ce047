// The virtual network adapter the tunnel engine runs over. On Windows this is
// a Wintun adapter; here it is a Linux TUN device (/dev/net/tun, IFF_TUN |
// IFF_NO_PI) with the same operations: create by name, report the name, read
// and write IP packets, close (the interface disappears).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/error.h"

namespace qmesh::platform::wintun {

// ReadPacket/WritePacket when the descriptor has nothing ready (it is
// non-blocking; poll Fd() first).
inline const Error ErrWouldBlock("adapter: operation would block");
inline const Error ErrAdapterClosed("adapter: closed");

// Packets read in one go, laid out in one buffer (not zeroed when it grows).
struct PacketBatch {
  base::ByteBuffer storage;
  std::vector<std::pair<size_t, size_t>> packets;  // offset, length
  void Clear() { packets.clear(); }
  size_t size() const { return packets.size(); }
  std::span<uint8_t> operator[](size_t i) { return {storage.data() + packets[i].first, packets[i].second}; }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The name the system reports for the adapter.
  virtual Result<std::string> Name() const = 0;
  virtual int Mtu() const = 0;
  // The descriptor the WireGuard device polls; -1 once closed.
  virtual int Fd() const = 0;
  // One IP packet into `buf`; returns its length.
  virtual Result<size_t> ReadPacket(std::span<uint8_t> buf) = 0;
  virtual Status WritePacket(std::span<const uint8_t> packet) = 0;
  // Appends whatever one read yields (several packets when the adapter
  // segments large frames); the default reads one packet.
  virtual Status ReadPackets(PacketBatch& out);
  // Writes every packet of the batch (merging segments of one TCP flow where
  // the adapter can); the default writes them one by one.
  virtual Status WritePackets(PacketBatch& packets);
  // Queues that can be read in parallel, one reader each (a multi-queue TUN
  // spreads flows over them); queue 0 is what Fd and ReadPackets use.
  virtual size_t Queues() const { return 1; }
  virtual int QueueFd(size_t queue) const { return queue == 0 ? Fd() : -1; }
  virtual Status ReadQueue(size_t queue, PacketBatch& out) {
    return queue == 0 ? ReadPackets(out) : Fail(ErrAdapterClosed);
  }
  // Idempotent; afterwards the interface no longer exists.
  virtual void Close() = 0;
};

// A TUN interface named `name` with the given MTU. What builds a tunnel
// engine hands it this (tests hand their own adapters).
Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name, std::string_view tunnel_type, int mtu);

}  // namespace qmesh::platform::wintun

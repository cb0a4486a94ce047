// TUN segmentation offload: with IFF_VNET_HDR each frame starts with a
// virtio-net header, and a TCP frame may be up to 64 KiB that we cut into
// MTU-sized segments (and finish checksums the kernel left to us) before
// they are encrypted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <sys/uio.h>
#include <vector>

#include "platform/wintun/wintun.h"

namespace qmesh::platform::wintun {

inline constexpr size_t kVnetHdrSize = 10;

// Appends the packets of one frame (virtio-net header, then the packet) to
// `out`. False when the frame is malformed (nothing is appended).
bool SplitFrame(std::span<const uint8_t> frame, PacketBatch& out);

// Turns packets about to be written into frames: runs of consecutive
// segments of one TCP flow become one large frame the kernel takes as a
// single GSO packet; anything else gets a plain header. `emit` is called per
// frame, in order, with the frame's pieces for one gathered write: headers
// in `scratch`, payloads where they lie in `packets` (valid during the call).
void BuildFrames(PacketBatch& packets, std::vector<uint8_t>& scratch,
                 const std::function<void(std::span<const iovec>)>& emit);

// Internet checksum helpers, exposed for tests.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data);
uint16_t ChecksumFold(uint32_t sum);

}  // namespace qmesh::platform::wintun

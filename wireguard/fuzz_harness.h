// One fuzz input against the device's parsers: the first byte picks the
// configuration text, a raw datagram, a datagram re-MACed so it passes MAC1,
// or the address parsers. Driven by a bounded random test; the signature is
// libFuzzer's, for a compiler that can build it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmesh::wg {

void FuzzOneInput(const uint8_t* data, size_t size);

}  // namespace qmesh::wg

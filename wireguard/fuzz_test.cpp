// The fuzz harness under a bounded stream of random and mutated inputs.
#include <gtest/gtest.h>

#include <random>

#include "wireguard/fuzz_harness.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

namespace qmesh::wg {
namespace {

TEST(Fuzz, RandomAndMutatedInputsNeverCrash) {
  // A fixed seed, so each run draws the same stream.
  std::mt19937 rng(20261215);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  // Seeds: well-formed messages of each type and configuration text.
  std::vector<std::vector<uint8_t>> seeds;
  for (auto [type, size] : {std::pair{1, 148}, {2, 92}, {3, 64}, {4, 32}, {4, 100}}) {
    // One byte more than the message, for the harness's mode byte: each message is seeded raw (1)
    // and re-MACed (2).
    std::vector<uint8_t> m(size + 1);
    m[0] = 1;
    msg::Put32(m.data() + 1, static_cast<uint32_t>(type));
    seeds.push_back(m);
    m[0] = 2;
    seeds.push_back(m);
  }
  // The mode byte 0 is added as its own string, since a literal would end at the NUL.
  std::string text = std::string(1, '\0') + "private_key=" + std::string(64, '1') +
                     "\nlisten_port=0\npublic_key=" + std::string(64, '2') +
                     "\nendpoint=[::1]:5\nallowed_ip=10.0.0.0/8\nremove=true\n";
  seeds.emplace_back(text.begin(), text.end());
  // Split in two because the hex escape would otherwise swallow the digits 10 that follow.
  std::string addr = "\x03" "10.1.2.3/24";
  seeds.emplace_back(addr.begin(), addr.end());
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      // No edit touches byte 0 or empties the input, so the seed's mode survives. With 5 bytes,
      // the insert position runs from 1 to 5, where 5 appends.
      switch (rng() % 4) {
        case 0: if (in.size() > 1) in[1 + rng() % (in.size() - 1)] = byte(); break;
        case 1: in.resize(1 + rng() % in.size()); break;
        case 2: in.insert(in.begin() + 1 + static_cast<long>(rng() % in.size()), byte()); break;
        case 3: if (in.size() > 1) in[1 + rng() % (in.size() - 1)] ^= static_cast<uint8_t>(1 << (rng() % 8)); break;
      }
    }
    FuzzOneInput(in.data(), in.size());
  }
  SUCCEED() << "no crash, and the device still answers get after every input";
}

}  // namespace
}  // namespace qmesh::wg

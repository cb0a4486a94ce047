/*
 * Feeds one input at a time to devices that live for the whole process, so a crash can depend on
 * the inputs that came before it. The shared target knows one peer, whose MACs the harness can
 * forge to get datagrams past the first check. Besides crashes, a failed check ends in abort,
 * which a fuzzer or test run sees as a failure.
 */
#include "wireguard/fuzz_harness.h"

#include <cstdlib>
#include <string_view>

#include "wireguard/device_impl.h"
#include "wireguard/testing.h"

namespace qmesh::wg {
namespace {

struct Target {
  testing::Node node;
  Key peer_private = GeneratePrivateKey();
  PublicKey peer_public = PublicFromPrivate(peer_private);
  CookieGenerator macs;  // MACs as the peer would add them for our key
  Target() {
    (void)node.device->IpcSet("private_key=" + testing::HexKey(node.private_key) + "\npublic_key=" +
                              testing::HexKey(peer_public) + "\nallowed_ip=10.0.0.0/8\n");
    macs.Init(node.public_key);
  }
  DeviceImpl& impl() { return static_cast<DeviceImpl&>(*node.device); }
};

Target& Shared() {
  static Target* t = new Target();
  return *t;
}

}  // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Byte 6, for example, gives 6 % 4 = 2; a lone mode byte leaves an empty rest.
  uint8_t mode = data[0] % 4;
  std::vector<uint8_t> rest(data + 1, data + size);
  Target& t = Shared();
  Endpoint from = *Endpoint::Parse("198.18.0.1:51820");
  switch (mode) {
    case 0: {
      // Text goes to a second device, whose state builds up across inputs.
      static testing::Node* scratch = new testing::Node();
      (void)scratch->device->IpcSet(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      if (!scratch->device->IpcGet()) std::abort();
      break;
    }
    case 1:
      t.impl().HandleDatagram(rest, from);
      break;
    case 2:
      // The MACs fill the message's tail, so input too short for both goes in unchanged.
      if (rest.size() >= 2 * kMacSize) t.macs.AddMacs(rest);
      t.impl().HandleDatagram(rest, from);
      break;
    case 3: {
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      // Whatever parses must print as text that parses again.
      if (auto p = IpPrefix::Parse(text); p && !IpPrefix::Parse(p->ToString())) std::abort();
      if (auto e = Endpoint::Parse(text); e && !Endpoint::Parse(e->ToString())) std::abort();
      break;
    }
  }
  if (!t.node.device->IpcGet()) std::abort();
}

}  // namespace qmesh::wg

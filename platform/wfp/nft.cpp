// Enforcement of the committed filters with nftables.
//
// The ALE receive/accept layers classify inbound connection attempts and the
// re-authorisation of flows already admitted. On Linux these are the packets
// of table "inet quillmesh"'s input hook whose connection-tracking state is
// new (an attempt) or established/related (a flow admitted earlier, which a
// policy change re-authorises). A filter with the re-authorisation flag
// condition sees only the latter. Within the sublayer the highest weight
// decides, so the filters become rules in descending weight order, each one
// terminal; a packet no filter matches goes on as the platform would let it.
#include <algorithm>

#include "platform/exec/exec.h"
#include "platform/wfp/wfp.h"

namespace qmesh::platform::wfp {

namespace {

std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// One nftables rule, or nothing when the filter can match no packet here.
std::optional<std::string> Rule(const StoredFilter& f) {
  std::string r = f.layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 ? "meta nfproto ipv4" : "meta nfproto ipv6";
  bool reauthOnly = false;
  std::string conds;
  for (const auto& c : f.conditions) {
    if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) {
      // The stand-in's LUID is the interface index.
      if (c.value == 0 || c.value > 0xFFFFFFFFull) return std::nullopt;
      conds += fmt::format(" meta iif {}", c.value);
    } else if (c.field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
      const auto addr = static_cast<uint32_t>(c.value) & c.mask;
      if (c.mask == 0xFFFFFFFF) {
        conds += fmt::format(" ip saddr {}", Dotted(addr));
      } else if (c.mask != 0) {
        conds += fmt::format(" ip saddr & {} == {}", Dotted(c.mask), Dotted(addr));
      }
    } else if (c.field == FWPM_CONDITION_IP_PROTOCOL) {
      conds += fmt::format(" meta l4proto {}", c.value);
    } else if (c.field == FWPM_CONDITION_IP_LOCAL_PORT) {
      conds += fmt::format(" th dport {}", c.value);
    } else if (c.field == FWPM_CONDITION_FLAGS) {
      if (c.value & FWP_CONDITION_FLAG_IS_REAUTHORIZE) reauthOnly = true;
    }
  }
  r += reauthOnly ? " ct state established,related" : " ct state new,established,related";
  r += conds;
  r += f.action == FWP_ACTION_BLOCK ? " drop" : " accept";
  r += fmt::format(" comment \"filter {}\"", f.id);
  return r;
}

}  // namespace

std::string RenderNftables(const std::vector<StoredFilter>& filters) {
  std::vector<const StoredFilter*> order;
  for (const auto& f : filters) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const StoredFilter* a, const StoredFilter* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    return a->id < b->id;
  });
  // Declaring the table first lets the delete succeed when it is missing.
  std::string out = "table inet quillmesh\ndelete table inet quillmesh\n";
  if (order.empty()) return out;
  out += "table inet quillmesh {\n  chain ale_recv_accept {\n";
  out += "    type filter hook input priority filter - 10; policy accept;\n";
  for (const auto* f : order) {
    if (auto r = Rule(*f)) out += "    " + *r + "\n";
  }
  out += "  }\n}\n";
  return out;
}

Status EnforceWithNft(const std::vector<StoredFilter>& filters) {
  std::string nft = "nft";
  if (!exec::LookPath(nft)) nft = "/usr/sbin/nft";
  exec::Options opts;
  opts.stdin_data = RenderNftables(filters);
  auto out = exec::CombinedOutput(nft, {"-f", "-"}, opts);
  if (!out.ok()) return Failf("nft -f -: {}: {}", out.error->message(), out.output);
  return Ok();
}

}  // namespace qmesh::platform::wfp

/*
 * Keeps the firewall filters of one network interface in step with a wanted list. Open connects to
 * the filtering engine and makes sure the provider and then the sublayer exist, since the filters
 * refer to both. Apply replaces an interface's filters in one transaction: it deletes those whose
 * name carries the interface's prefix, then adds a default block, an allow for flows being
 * reauthorized and one allow per rule. Remove does the deletion alone. Filter keys are hashes of
 * names, so the same filter gets the same key on every run, which is why the old ones must go
 * before the new ones are added.
 */
#include "client/internal/clientfw/wfp/engine.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include "base/encoding.h"
#include "base/strings.h"

namespace qmesh::clientfw::wfp {

platform::exec::Outcome RunNetsh(const std::vector<std::string>& args) {
  return platform::exec::CombinedOutput("netsh", args);
}

namespace {

// The legacy sweep runs once a process, whichever engine applies first.
std::atomic<bool> legacySwept{false};

// Also the end marker in EnumLayer: a batch smaller than this is taken as the last one.
constexpr uint32_t kEnumBatch = 64;

// Writes the first three fields low byte first and data4 as it stands, whatever the host's byte
// order. A data1 of 0x11223344 becomes 44 33 22 11. The bytes feed the key hash, so another order
// would change the keys and no longer match filters installed before.
void AppendGuidBytes(std::string& out, const GUID& g) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((g.data1 >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((g.data2 >> (8 * i)) & 0xFF));
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((g.data3 >> (8 * i)) & 0xFF));
  out.append(reinterpret_cast<const char*>(g.data4), 8);
}

// Turns the first 16 bytes of a SHA-256 into a GUID, so equal input gives an equal key with
// nothing stored.
GUID KeyFromDigest(const std::string& input) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  // Sets the version and variant bits of a version 4 UUID. Byte 7 is the high byte of data3, so
  // 0xAB becomes 0x4B and data3 starts with the digit 4; in byte 8, 0xFF becomes 0xBF.
  d[7] = static_cast<uint8_t>((d[7] & 0x0F) | 0x40);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  GUID g;
  g.data1 = uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
  g.data2 = static_cast<uint16_t>(d[4] | (d[5] << 8));
  g.data3 = static_cast<uint16_t>(d[6] | (d[7] << 8));
  std::copy(d + 8, d + 16, g.data4);
  return g;
}

// The trailing "-" ends the interface name, so the prefix for "wg" does not match the filters of
// "wg0".
std::string OwnerPrefix(const std::string& ifname) { return std::string(RuleNamePrefix) + ifname + "-"; }

// Go's text of a net.IP.
std::string IPText(std::span<const uint8_t> ip) {
  if (ip.empty()) return "<nil>";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  // Any other length is shown as hex for the error text: the bytes 01 02 03 give "?010203".
  return "?" + base::HexEncode(ip.data(), ip.size());
}

// Runs `body` inside one transaction that commits only when `body` succeeds.
Status InTransaction(pw::Handle h, const char* who, const std::function<Status()>& body,
                     const std::function<Status()>& commit) {
  // The caller has already begun the transaction. The commit runs only after the body succeeds,
  // and a failure of either one leads to the abort.
  auto st = body();
  if (st) st = commit();
  if (!st) {
    base::Logf("[wfp] {}: aborting transaction (retErr={})", who, st.error().message());
    (void)TransactionAbort(h);  // the body's or commit's error is what is reported
  }
  return st;
}

// Lists the filters of this provider at one layer. The enumeration handle is destroyed on success
// and failure alike, which is why an error leaves the loop instead of returning from it.
Result<std::vector<OwnedFilter>> EnumLayer(pw::Handle h, const GUID& layer) {
  pw::FilterEnumTemplate t;
  t.providerKey = &ProviderKey;
  t.layerKey = layer;
  t.enumType = pw::FWP_FILTER_ENUM_FULLY_CONTAINED;
  t.flags = 0;
  t.numFilterConditions = 0;
  t.filterCondition = nullptr;
  // All bits set, so filters are listed whatever their action, blocks as well as permits.
  t.actionMask = 0xFFFFFFFF;
  QM_TRY(pw::Handle enumHandle, FilterEnumCreate(h, &t));
  std::vector<OwnedFilter> out;
  Status failure = Ok();
  while (true) {
    auto batch = FilterEnum(h, enumHandle, kEnumBatch);
    if (!batch) {
      failure = Fail(batch.error());
      break;
    }
    for (auto& e : batch->first) out.push_back({std::move(e.Name), e.FilterKey});
    // With 70 filters the batches are 64 and 6, and the second ends the loop. With exactly 128 a
    // third, empty batch is needed to see the end.
    if (batch->second < kEnumBatch) break;
  }
  (void)FilterEnumDestroy(h, enumHandle);  // the enumeration is done either way
  if (!failure) return Fail(failure.error());
  return out;
}

// A failure at one layer drops what was already gathered, so a caller does not mistake a partial
// list for the full one.
Result<std::vector<OwnedFilter>> EnumAll(pw::Handle h) {
  std::vector<OwnedFilter> all;
  for (const auto& layer : InboundLayers) {
    QM_TRY(auto part, EnumLayer(h, layer));
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return all;
}

// Deletes every owned filter of the interface; returns how many.
Result<int> DeleteOwned(pw::Handle h, const std::vector<OwnedFilter>& owned, const std::string& prefix) {
  int n = 0;
  for (const auto& f : owned) {
    // The list covers the provider's filters for every interface, so this test is what protects
    // the others. Entries without a name do not match and are left alone.
    if (!f.Name.starts_with(prefix)) continue;
    if (auto st = FilterDelete(h, f.FilterKey); !st) {
      return Fail(Wrapf(st.error(), "wfp: delete {}: {}", base::GoQuote(f.Name), st.error().message()));
    }
    // FilterDelete also succeeds for a filter that is already gone, so that one is counted too.
    ++n;
  }
  return n;
}

pw::FilterCondition Condition(const GUID& field, pw::MatchType match, pw::DataType type) {
  pw::FilterCondition c;
  c.fieldKey = field;
  c.matchType = match;
  c.conditionValue.type = type;
  return c;
}

// Builds one filter from the spec and adds it at one layer. Conditions on different fields must
// all match, so leaving one out widens the filter; a zero mask, protocol, port or flag mask means
// no condition on that field. The caller chooses weight and action, and the layer must suit the
// spec.
Status addFilterAt(pw::Handle h, uint64_t weight, uint32_t action, const FilterSpec& spec, const GUID& layer) {
  std::vector<pw::FilterCondition> conds;
  // Five is the most the code below can add, so the vector does not reallocate while a reference
  // to an element is in use.
  conds.reserve(5);
  // Everything the platform reads stays alive until FilterAdd returns.
  const uint64_t luid = spec.InterfaceLUID;
  const pw::V4AddrAndMask v4{spec.RemoteAddrV4, spec.RemoteAddrV4Mask};
  auto& local = conds.emplace_back(Condition(pw::FWPM_CONDITION_IP_LOCAL_INTERFACE, pw::FWP_MATCH_EQUAL, pw::FWP_UINT64));
  local.conditionValue.uint64 = &luid;
  wfpTracef("addFilterAt: condition[{}] LOCAL_INTERFACE type=UINT64 ptr={} luid=0x{:x}", conds.size() - 1,
            fmt::ptr(&luid), luid);
  if (spec.RemoteAddrV4Mask != 0) {
    auto& c = conds.emplace_back(Condition(pw::FWPM_CONDITION_IP_REMOTE_ADDRESS, pw::FWP_MATCH_EQUAL, pw::FWP_V4_ADDR_MASK));
    c.conditionValue.v4AddrMask = &v4;
    wfpTracef("addFilterAt: condition[{}] REMOTE_ADDRESS typeTag=0x{:x} (V4_ADDR_MASK) ptr={} addr=0x{:08x} "
              "mask=0x{:08x}",
              conds.size() - 1, static_cast<uint32_t>(pw::FWP_V4_ADDR_MASK), fmt::ptr(&v4), v4.addr, v4.mask);
  }
  if (spec.Protocol != 0) {
    auto& c = conds.emplace_back(Condition(pw::FWPM_CONDITION_IP_PROTOCOL, pw::FWP_MATCH_EQUAL, pw::FWP_UINT8));
    c.conditionValue.uint8 = spec.Protocol;
    wfpTracef("addFilterAt: condition[{}] IP_PROTOCOL type=UINT8 inline={}", conds.size() - 1, spec.Protocol);
  }
  // 6 is TCP and 17 is UDP. For other protocols, such as ICMP, a port in the spec is ignored.
  if (spec.LocalPort != 0 && (spec.Protocol == 6 || spec.Protocol == 17)) {
    auto& c = conds.emplace_back(Condition(pw::FWPM_CONDITION_IP_LOCAL_PORT, pw::FWP_MATCH_EQUAL, pw::FWP_UINT16));
    c.conditionValue.uint16 = spec.LocalPort;
    wfpTracef("addFilterAt: condition[{}] IP_LOCAL_PORT type=UINT16 inline={}", conds.size() - 1, spec.LocalPort);
  }
  if (spec.MatchFlagsMask != 0) {
    // Requires every bit of the mask to be set in the traffic's flags, unlike the equality test
    // used for the other conditions.
    auto& c = conds.emplace_back(Condition(pw::FWPM_CONDITION_FLAGS, pw::FWP_MATCH_FLAGS_ALL_SET, pw::FWP_UINT32));
    c.conditionValue.uint32 = spec.MatchFlagsMask;
    wfpTracef("addFilterAt: condition[{}] FLAGS type=UINT32 inline=0x{:08x}", conds.size() - 1, spec.MatchFlagsMask);
  }

  const std::u16string name = utf16FromString(spec.Name);
  const std::u16string description = utf16FromString(spec.Description);
  const uint64_t weightVal = weight;
  pw::Filter f;
  f.filterKey = spec.FilterKey;
  f.displayData.name = name.c_str();
  f.displayData.description = description.c_str();
  // Without the persistent flag a filter lasts until it is deleted or the filtering service stops,
  // whereas the provider and sublayer are marked persistent.
  f.flags = 0;
  f.providerKey = &ProviderKey;
  f.layerKey = layer;
  // Filters go into the project's own sublayer, so their weights are compared with each other and
  // not with those of other software's sublayers.
  f.subLayerKey = SublayerKey;
  f.weight.type = pw::FWP_UINT64;
  f.weight.uint64 = &weightVal;
  f.numFilterConditions = static_cast<uint32_t>(conds.size());
  // Taken after the last condition was added, since adding another could move the array.
  f.filterCondition = conds.data();
  f.action.type = action;
  wfpTracef("addFilterAt: spec={} layer={} weight={} action=0x{:x} conditions={} luid=0x{:x}",
            base::GoQuote(spec.Name), layer, weight, action, conds.size(), luid);
  wfpTracef("addFilterAt: pre-syscall pointers filter={} conditions[0]={} weightVal={} pkey={} luid={} v4mask={}",
            fmt::ptr(&f), fmt::ptr(conds.data()), fmt::ptr(&weightVal), fmt::ptr(f.providerKey), fmt::ptr(&luid),
            fmt::ptr(&v4));
  auto id = FilterAdd(h, &f);
  if (!id) return Fail(id.error());
  return Ok();
}



// Can run on every Open because ProviderAdd accepts an existing provider. The strings are named
// locals because displayData holds bare pointers into them.
Status ensureProvider(pw::Handle h) {
  const std::u16string name = utf16FromString("Quillmesh");
  const std::u16string desc = utf16FromString("Quillmesh managed firewall provider");
  pw::Provider p;
  p.providerKey = ProviderKey;
  p.displayData = {name.c_str(), desc.c_str()};
  p.flags = pw::FWPM_PROVIDER_FLAG_PERSISTENT;
  return ProviderAdd(h, &p);
}

// Needs the provider to exist, since the sublayer refers to its key.
Status ensureSubLayer(pw::Handle h) {
  const std::u16string name = utf16FromString("Quillmesh Sublayer");
  const std::u16string desc = utf16FromString("Quillmesh per-peer allow/block sublayer");
  pw::SubLayer l;
  l.subLayerKey = SublayerKey;
  l.displayData = {name.c_str(), desc.c_str()};
  l.flags = pw::FWPM_SUBLAYER_FLAG_PERSISTENT;
  l.providerKey = &ProviderKey;
  l.weight = SublayerWeight;
  return SubLayerAdd(h, &l);
}

}  // namespace

// The NUL bytes separate the parts, so "ab" with "c" and "a" with "bc" hash differently. The layer
// is part of the input because a key must be unique across layers: the same filter at two layers
// needs two keys.
GUID FilterKeyForLayer(std::string_view ifname, std::string_view suffix, const GUID& sublayer, const GUID& layer) {
  std::string in;
  AppendGuidBytes(in, sublayer);
  in.append(ifname);
  in.push_back('\0');
  in.append(suffix);
  in.push_back('\0');
  AppendGuidBytes(in, layer);
  return KeyFromDigest(in);
}

// The layer is not part of this key, so a rule can have one filter under it; adding the same rule
// at a second layer would fail as already existing.
GUID FilterKeyFor(std::string_view ifname, std::string_view ruleID) {
  std::string in;
  AppendGuidBytes(in, SublayerKey);
  in.append(ifname);
  in.push_back('\0');
  in.append(ruleID);
  return KeyFromDigest(in);
}

Result<uint32_t> IPToUint32(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::span<const uint8_t> v4;
  if (ip.size() == 4) {
    v4 = ip;
  } else if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMapped)) {
    v4 = ip.subspan(12);
  } else {
    return Failf("ip {} is not IPv4", IPText(ip));
  }
  return (uint32_t{v4[0]} << 24) | (uint32_t{v4[1]} << 16) | (uint32_t{v4[2]} << 8) | v4[3];
}

// The ends are handled apart because shifting a 32-bit value by 32 is undefined. For n = 24 the
// shift is 8, giving 0xFFFFFF00; n = 0 gives 0, which addFilterAt reads as any address.
uint32_t PrefixLenToMask(int n) {
  if (n <= 0) return 0;
  if (n >= 32) return 0xFFFFFFFF;
  return ~uint32_t{0} << (32 - n);
}

void Engine::sweepLegacyNetshRules(const std::string& ifname) const {
  bool expected = false;
  // The exchange lets one caller through even when several engines apply at the same moment. The
  // flag is set before the commands run, so a failed command is not tried again in this process.
  if (!legacySwept.compare_exchange_strong(expected, true)) return;
  for (const std::string suffix : {"-default-drop", "-__default-drop"}) {
    const std::string name = std::string(RuleNamePrefix) + ifname + suffix;
    auto out = services_.runLegacyNetsh({"advfirewall", "firewall", "delete", "rule", "name=" + name});
    // A failure is logged and otherwise ignored, because the command also fails when there is no
    // such rule to delete.
    if (!out.ok()) {
      services_.legacyLog(fmt::format("wfp: netsh legacy cleanup of {}: {} (likely no-such-rule, ignoring)",
                            base::GoQuote(name), out.error->message()));
    } else {
      services_.legacyLog(fmt::format("wfp: removed legacy netsh rule {}", base::GoQuote(name)));
    }
  }
}

// Clears the process-wide flag so that the next Apply sweeps again.
void resetLegacySweepForTest() { legacySwept.store(false); }

// Leaves FilterKey unset, because the same spec is installed at each inbound layer and Apply fills
// in that layer's key. With the interface as its condition, it catches whatever the allows do not.
Result<FilterSpec> Engine::buildDefaultBlockSpec(const std::string& ifname) const {
  auto luid = services_.lookupInterfaceLUID(ifname);
  if (!luid) {
    return Fail(Wrapf(luid.error(), "lookup interface {}: {}", base::GoQuote(ifname), luid.error().message()));
  }
  FilterSpec s;
  s.Name = OwnerPrefix(ifname) + "__default-block";
  s.Description = "Quillmesh default-deny for unmatched inbound on " + ifname;
  s.InterfaceLUID = *luid;
  return s;
}

// Any layer other than LayerV6 gets the v4 suffix. The suffix goes into both the name and the key,
// so the filters of the two layers stay apart.
Result<FilterSpec> Engine::buildEstablishedAllowSpec(const std::string& ifname, const GUID& layer) const {
  auto luid = services_.lookupInterfaceLUID(ifname);
  if (!luid) {
    return Fail(Wrapf(luid.error(), "lookup interface {}: {}", base::GoQuote(ifname), luid.error().message()));
  }
  const char* suffix = layer == LayerV6 ? "__established-allow-v6" : "__established-allow-v4";
  FilterSpec s;
  s.Name = OwnerPrefix(ifname) + suffix;
  s.Description = "Quillmesh reauth-allow for in-flight flows on " + ifname;
  s.FilterKey = FilterKeyForLayer(ifname, suffix, SublayerKey, layer);
  s.InterfaceLUID = *luid;
  // The platform sets this flag when it checks an existing flow again after a policy change.
  // Without this allow, replacing the filters could cut connections already under way.
  s.MatchFlagsMask = pw::FWP_CONDITION_FLAG_IS_REAUTHORIZE;
  return s;
}

Result<Engine> Engine::Open(EngineServices services) {
  return wfpRecover("Open", [&]() -> Result<Engine> {
    base::Logf("[wfp] Open: opening BFE engine");
    // With no session argument the session is not dynamic, so the installed filters stay in place
    // after the handle is closed.
    auto h = EngineOpen(nullptr);
    if (!h) {
      base::Logf("[wfp] Open: EngineOpen failed: {}", h.error().message());
      return Fail(Wrapf(h.error(), "wfp: open engine: {}", h.error().message()));
    }
    Engine e(*h, std::move(services));
    base::Logf("[wfp] Open: BFE engine opened, ensuring provider");
    // Comes before the sublayer, which refers to the provider's key. From here on a failure must
    // close the engine, or the handle would be lost.
    if (auto st = ensureProvider(e.handle); !st) {
      base::Logf("[wfp] Open: ensureProvider failed: {}", st.error().message());
      (void)e.Close();  // the provider failure is what is reported
      return Fail(st.error());
    }
    base::Logf("[wfp] Open: provider ready, ensuring sublayer");
    if (auto st = ensureSubLayer(e.handle); !st) {
      base::Logf("[wfp] Open: ensureSubLayer failed: {}", st.error().message());
      (void)e.Close();  // the failure above is what is reported
      return Fail(st.error());
    }
    base::Logf("[wfp] Open: sublayer ready, engine init complete");
    return e;
  });
}

// The list is the full wanted set for the interface, not a change to it: rules missing from it
// disappear, and an empty list leaves the default block and the reauthorization allow. On failure
// the transaction is aborted and the previous filters remain.
Status Engine::Apply(const std::string& ifname, const std::vector<FilterSpec>& specs) {
  return wfpRecover("Apply(" + ifname + ")", [&]() -> Status {
    base::Logf("[wfp] Apply: ifname={} desired={} filters", base::GoQuote(ifname), specs.size());
    // Runs before the transaction because it starts an external command, which an abort could not
    // undo.
    sweepLegacyNetshRules(ifname);
    base::Logf("[wfp] Apply: legacy netsh sweep complete, beginning WFP transaction");
    if (auto st = TransactionBegin(handle, 0); !st) {
      base::Logf("[wfp] Apply: TransactionBegin failed: {}", st.error().message());
      return Fail(Wrapf(st.error(), "wfp: begin txn: {}", st.error().message()));
    }
    const auto body = [&]() -> Status {
      base::Logf("[wfp] Apply: enumerating owned filters");
      // Read inside the transaction, so the list matches what the deletion below works on.
      auto owned = EnumAll(handle);
      if (!owned) return Fail(Wrapf(owned.error(), "wfp: enum owned: {}", owned.error().message()));
      const std::string prefix = OwnerPrefix(ifname);
      base::Logf("[wfp] Apply: {} owned filters total, sweeping prefix={}", owned->size(), base::GoQuote(prefix));
      // Must come before the adds: the block and established-allow keys are the same on every run,
      // and FilterAdd fails on a key that is still there.
      QM_CHECK(DeleteOwned(handle, *owned, prefix));

      base::Logf("[wfp] Apply: building default-block spec for ifname={}", base::GoQuote(ifname));
      auto block = buildDefaultBlockSpec(ifname);
      if (!block) return Fail(Wrapf(block.error(), "wfp: build default block: {}", block.error().message()));
      base::Logf("[wfp] Apply: default-block LUID=0x{:x}, installing across {} layers", block->InterfaceLUID,
                 std::size(InboundLayers));
      for (const auto& layer : InboundLayers) {
        // One spec serves every layer, and only its key changes. Keeping the same key would make
        // the second add fail.
        block->FilterKey = FilterKeyForLayer(ifname, "__default-block", SublayerKey, layer);
        base::Logf("[wfp] Apply: installing default-block at layer={}", layer);
        if (auto st = addFilterAt(handle, WeightDefaultBlock, pw::FWP_ACTION_BLOCK, *block, layer); !st) {
          return Fail(Wrapf(st.error(), "wfp: add default block (layer={}): {}", layer, st.error().message()));
        }
      }
      for (const auto& layer : InboundLayers) {
        base::Logf("[wfp] Apply: building established-allow spec for layer={}", layer);
        auto est = buildEstablishedAllowSpec(ifname, layer);
        if (!est) {
          return Fail(Wrapf(est.error(), "wfp: build established-allow (layer={}): {}", layer, est.error().message()));
        }
        base::Logf("[wfp] Apply: installing established-allow at layer={}", layer);
        if (auto st = addFilterAt(handle, WeightEstablishedAllow, pw::FWP_ACTION_PERMIT, *est, layer); !st) {
          return Fail(Wrapf(st.error(), "wfp: add established-allow (layer={}): {}", layer, st.error().message()));
        }
      }
      std::vector<FilterSpec> sorted = specs;
      // Gives the same install and log order whatever order the caller used; specs with equal
      // names keep the caller's order. Which filter wins is decided by weight, not by this order.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const FilterSpec& a, const FilterSpec& b) { return a.Name < b.Name; });
      base::Logf("[wfp] Apply: installing {} per-rule allow filters", sorted.size());
      for (const auto& s : sorted) {
        base::Logf("[wfp] Apply: installing per-rule allow {}", base::GoQuote(s.Name));
        // Rule filters go in at the IPv4 layer alone, since their remote address is an IPv4 value.
        // New inbound IPv6 traffic therefore meets the default block.
        if (auto st = addFilterAt(handle, WeightPerRuleAllow, pw::FWP_ACTION_PERMIT, s, LayerV4); !st) {
          return Fail(Wrapf(st.error(), "wfp: add {}: {}", base::GoQuote(s.Name), st.error().message()));
        }
      }
      return Ok();
    };
    const auto commit = [&]() -> Status {
      base::Logf("[wfp] Apply: committing transaction");
      if (auto st = TransactionCommit(handle); !st) {
        return Fail(Wrapf(st.error(), "wfp: commit txn: {}", st.error().message()));
      }
      return Ok();
    };
    QM_CHECK(InTransaction(handle, "Apply", body, commit));
    // The 4 is a block and an established-allow at each of two inbound layers, so it has to follow
    // InboundLayers.
    base::Logf("[wfp] Apply: transaction committed, {} total filters installed", specs.size() + 4);
    return Ok();
  });
}

// Deletes every filter with the interface's prefix, the default block included, so the interface
// is no longer restricted by this provider. The provider and sublayer stay for other interfaces.
// With nothing to delete it still commits and succeeds.
Status Engine::Remove(const std::string& ifname) {
  return wfpRecover("Remove(" + ifname + ")", [&]() -> Status {
    base::Logf("[wfp] Remove: ifname={}", base::GoQuote(ifname));
    if (auto st = TransactionBegin(handle, 0); !st) {
      return Fail(Wrapf(st.error(), "wfp: begin txn: {}", st.error().message()));
    }
    const auto body = [&]() -> Status {
      auto owned = EnumAll(handle);
      if (!owned) return Fail(Wrapf(owned.error(), "wfp: enum owned: {}", owned.error().message()));
      const std::string prefix = OwnerPrefix(ifname);
      QM_TRY(int n, DeleteOwned(handle, *owned, prefix));
      base::Logf("[wfp] Remove: deleted {} filters matching prefix={}", n, base::GoQuote(prefix));
      return Ok();
    };
    const auto commit = [&]() -> Status {
      if (auto st = TransactionCommit(handle); !st) {
        return Fail(Wrapf(st.error(), "wfp: commit txn: {}", st.error().message()));
      }
      return Ok();
    };
    QM_CHECK(InTransaction(handle, "Remove", body, commit));
    base::Logf("[wfp] Remove: transaction committed");
    return Ok();
  });
}

// Returns the filters of every interface, not of one, and runs outside any transaction of its own.
Result<std::vector<OwnedFilter>> Engine::EnumOwned() { return EnumAll(handle); }

Status Engine::Close() {
  if (handle == 0) return Ok();
  auto st = EngineClose(handle);
  // Cleared even when closing failed, so a second Close does nothing and the old handle is not
  // used again.
  handle = 0;
  return st;
}

}  // namespace qmesh::clientfw::wfp

// The filtering-platform engine: one session, the system's provider and
// sublayer, and per interface one transaction that replaces or removes the
// interface's whole inbound rule-set.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "client/internal/clientfw/wfp/calls.h"
#include "platform/exec/exec.h"

namespace qmesh::clientfw::wfp {

inline constexpr GUID ProviderKey{0x1FBEF751, 0xECC7, 0x49BD, {0x8F, 0xD2, 0x3E, 0x1E, 0xD6, 0xD8, 0x4C, 0x60}};
inline constexpr GUID SublayerKey{0x1FBEF752, 0xECC7, 0x49BD, {0x8F, 0xD2, 0x3E, 0x1E, 0xD6, 0xD8, 0x4C, 0x60}};
inline constexpr uint16_t SublayerWeight = 0xFFFE;
inline constexpr std::string_view RuleNamePrefix = "Quillmesh-managed-";

inline constexpr GUID LayerV4 = pw::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
inline constexpr GUID LayerV6 = pw::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
inline constexpr GUID InboundLayers[2] = {LayerV4, LayerV6};

inline constexpr uint64_t WeightDefaultBlock = 0;
inline constexpr uint64_t WeightPerRuleAllow = 15;
inline constexpr uint64_t WeightEstablishedAllow = 20;

struct FilterSpec {
  std::string Name;
  std::string Description;
  GUID FilterKey;
  uint64_t InterfaceLUID = 0;
  uint32_t RemoteAddrV4 = 0;
  uint32_t RemoteAddrV4Mask = 0;
  uint16_t LocalPort = 0;
  uint8_t Protocol = 0;
  uint32_t MatchFlagsMask = 0;
};

struct OwnedFilter {
  std::string Name;
  GUID FilterKey;
};

// The netsh program, its output combined.
platform::exec::Outcome RunNetsh(const std::vector<std::string>& args);

// What the engine uses besides the filtering platform: the interface lookup,
// the legacy netsh deletion and the legacy sweep's log lines. The defaults
// are the program's; tests hand in their own.
struct EngineServices {
  std::function<Result<uint64_t>(const std::string& ifname)> lookupInterfaceLUID = winipInterfaceLUIDFromAlias;
  std::function<platform::exec::Outcome(const std::vector<std::string>& args)> runLegacyNetsh = RunNetsh;
  std::function<void(const std::string& line)> legacyLog = [](const std::string& line) { base::LogLine(line); };
};

class Engine {
 public:
  Engine() = default;
  explicit Engine(pw::Handle h, EngineServices services = {}) : handle(h), services_(std::move(services)) {}
  Engine(Engine&& o) noexcept : handle(std::exchange(o.handle, 0)), services_(std::move(o.services_)) {}
  Engine& operator=(Engine&& o) noexcept {
    if (this != &o) {
      handle = std::exchange(o.handle, 0);
      services_ = std::move(o.services_);
    }
    return *this;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Result<Engine> Open(EngineServices services = {});
  Status Apply(const std::string& ifname, const std::vector<FilterSpec>& specs);
  Status Remove(const std::string& ifname);
  Result<std::vector<OwnedFilter>> EnumOwned();
  Status Close();

  pw::Handle handle = 0;

 private:
  Result<FilterSpec> buildDefaultBlockSpec(const std::string& ifname) const;
  Result<FilterSpec> buildEstablishedAllowSpec(const std::string& ifname, const GUID& layer) const;
  void sweepLegacyNetshRules(const std::string& ifname) const;

  EngineServices services_;
};

GUID FilterKeyForLayer(std::string_view ifname, std::string_view suffix, const GUID& sublayer, const GUID& layer);
GUID FilterKeyFor(std::string_view ifname, std::string_view ruleID);

// An IPv4 address (4 bytes, or 16 holding an IPv4-mapped address) as a
// host-order number.
Result<uint32_t> IPToUint32(std::span<const uint8_t> ip);
uint32_t PrefixLenToMask(int n);

// The old Windows Firewall rules are deleted once a process, by the first
// Apply of any engine. This lets the next Apply sweep again (tests).
void resetLegacySweepForTest();

}  // namespace qmesh::clientfw::wfp

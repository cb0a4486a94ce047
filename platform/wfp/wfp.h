// Stand-in for the Windows Filtering Platform management API (fwpuclnt.dll).
//
// It keeps what the base filtering engine keeps (sessions, transactions,
// persistent providers and sublayers, filters with keys, names, weights,
// layers and conditions, enumeration handles) in a root-only state store that
// every process shares, and enforces the committed filter set with nftables
// in the caller's network namespace: the ALE receive/accept layers become the
// inbound connection attempts of table "inet quillmesh".
//
// Calls return the platform's codes (0 on success, FWP_E_* otherwise).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::wfp {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// "{E1CD9FE7-F4B5-4273-96C0-592E487B8650}".
std::string GuidString(const Guid& g);
std::optional<Guid> ParseGuid(std::string_view text);
bool IsZero(const Guid& g);

using Handle = uint64_t;

// Return codes.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr uint32_t FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr uint32_t FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr uint32_t FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr uint32_t FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr uint32_t FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr uint32_t FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr uint32_t FWP_E_TXN_ABORTED = 0x8032000F;
inline constexpr uint32_t FWP_E_TIMEOUT = 0x80320012;
inline constexpr uint32_t FWP_E_NULL_POINTER = 0x8032001C;
inline constexpr uint32_t FWP_E_INVALID_ENUMERATOR = 0x8032001D;
inline constexpr uint32_t FWP_E_INVALID_PARAMETER = 0x80320035;
// Win32 codes the stand-in gives for a bad handle or a broken store.
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;

inline constexpr uint32_t RPC_C_AUTHN_WINNT = 10;

// Layers (the platform's published keys).
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr Guid FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// Condition fields.
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_INTERFACE{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr Guid FWPM_CONDITION_IP_REMOTE_ADDRESS{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr Guid FWPM_CONDITION_IP_PROTOCOL{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr Guid FWPM_CONDITION_IP_LOCAL_PORT{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr Guid FWPM_CONDITION_FLAGS{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

inline constexpr uint32_t FWP_CONDITION_FLAG_IS_REAUTHORIZE = 0x00000004;

enum DataType : uint32_t {
  FWP_EMPTY = 0,
  FWP_UINT8 = 1,
  FWP_UINT16 = 2,
  FWP_UINT32 = 3,
  FWP_UINT64 = 4,
  FWP_V4_ADDR_MASK = 0x100,
};

enum MatchType : uint32_t {
  FWP_MATCH_EQUAL = 0,
  FWP_MATCH_FLAGS_ALL_SET = 6,
};

inline constexpr uint32_t FWP_ACTION_FLAG_TERMINATING = 0x00001000;
inline constexpr uint32_t FWP_ACTION_BLOCK = 0x1 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr uint32_t FWP_ACTION_PERMIT = 0x2 | FWP_ACTION_FLAG_TERMINATING;

inline constexpr uint32_t FWPM_PROVIDER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;
inline constexpr uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;

inline constexpr uint32_t FWP_FILTER_ENUM_FULLY_CONTAINED = 0;

struct V4AddrAndMask {
  uint32_t addr = 0;  // host order
  uint32_t mask = 0;
};

// One value; which member counts follows `type`. Wide values are pointed to,
// as the platform's unions do.
struct Value {
  DataType type = FWP_EMPTY;
  uint8_t uint8 = 0;
  uint16_t uint16 = 0;
  uint32_t uint32 = 0;
  const uint64_t* uint64 = nullptr;
  const V4AddrAndMask* v4AddrMask = nullptr;
};

struct FilterCondition {
  Guid fieldKey;
  MatchType matchType = FWP_MATCH_EQUAL;
  Value conditionValue;
};

struct DisplayData {
  const char16_t* name = nullptr;
  const char16_t* description = nullptr;
};

struct Session {
  uint32_t flags = 0;
  // Longest wait for the store's lock before a call of this session fails
  // with FWP_E_TIMEOUT; 0 for the default (kDefaultTxnWait).
  uint32_t txnWaitTimeoutInMSec = 0;
};

struct Provider {
  Guid providerKey;
  DisplayData displayData;
  uint32_t flags = 0;
};

struct SubLayer {
  Guid subLayerKey;
  DisplayData displayData;
  uint32_t flags = 0;
  const Guid* providerKey = nullptr;
  uint16_t weight = 0;
};

struct Action {
  uint32_t type = 0;
};

struct Filter {
  Guid filterKey;  // zero: the engine picks one
  DisplayData displayData;
  uint32_t flags = 0;
  const Guid* providerKey = nullptr;
  Guid layerKey;
  Guid subLayerKey;
  Value weight;  // FWP_UINT64 (exact), FWP_UINT8 (0-15) or FWP_EMPTY
  uint32_t numFilterConditions = 0;
  const FilterCondition* filterCondition = nullptr;
  Action action;
  uint64_t filterId = 0;  // set in enumerated entries
};

struct FilterEnumTemplate {
  const Guid* providerKey = nullptr;
  Guid layerKey;
  uint32_t enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  uint32_t flags = 0;
  uint32_t numFilterConditions = 0;
  const FilterCondition* filterCondition = nullptr;
  uint32_t actionMask = 0xFFFFFFFF;
};

uint32_t FwpmEngineOpen0(const char16_t* serverName, uint32_t authnService, const void* authIdentity,
                         const Session* session, Handle* engineHandle);
uint32_t FwpmEngineClose0(Handle engineHandle);
uint32_t FwpmTransactionBegin0(Handle engineHandle, uint32_t flags);
uint32_t FwpmTransactionCommit0(Handle engineHandle);
uint32_t FwpmTransactionAbort0(Handle engineHandle);
uint32_t FwpmProviderAdd0(Handle engineHandle, const Provider* provider, const void* sd);
uint32_t FwpmSubLayerAdd0(Handle engineHandle, const SubLayer* subLayer, const void* sd);
uint32_t FwpmFilterAdd0(Handle engineHandle, const Filter* filter, const void* sd, uint64_t* id);
uint32_t FwpmFilterDeleteByKey0(Handle engineHandle, const Guid* key);
uint32_t FwpmFilterCreateEnumHandle0(Handle engineHandle, const FilterEnumTemplate* enumTemplate,
                                     Handle* enumHandle);
// Entries live in memory of the engine's own until FwpmFreeMemory0.
uint32_t FwpmFilterEnum0(Handle engineHandle, Handle enumHandle, uint32_t numEntriesRequested,
                         Filter*** entries, uint32_t* numEntriesReturned);
uint32_t FwpmFilterDestroyEnumHandle0(Handle engineHandle, Handle enumHandle);
// Frees memory the engine handed out and sets *p to null.
void FwpmFreeMemory0(void** p);

// ---- Inspection and settings of the stand-in (tests, diagnostics) ----

struct StoredCondition {
  Guid field;
  uint32_t match = 0;
  uint32_t type = 0;
  uint64_t value = 0;  // uint8/16/32/64 values; the address for V4_ADDR_MASK
  uint32_t mask = 0;   // V4_ADDR_MASK only
};

struct StoredFilter {
  uint64_t id = 0;
  Guid key;
  std::string name;
  std::string description;
  uint32_t flags = 0;
  std::optional<Guid> provider;
  Guid layer;
  Guid sublayer;
  uint64_t weight = 0;
  uint32_t action = 0;
  std::vector<StoredCondition> conditions;
};

struct StoredProvider {
  Guid key;
  std::string name;
  std::string description;
  uint32_t flags = 0;
};

struct StoredSubLayer {
  Guid key;
  std::string name;
  std::string description;
  uint32_t flags = 0;
  std::optional<Guid> provider;
  uint16_t weight = 0;
};

struct State {
  std::string bootId;
  uint64_t nextFilterId = 0;
  std::vector<StoredProvider> providers;
  std::vector<StoredSubLayer> sublayers;
  std::vector<StoredFilter> filters;
};

// The state folder: QMESH_WFP_STATE_DIR, else /var/lib/quillmesh-wfp.
std::string StateDir();
// The committed state as another process would see it now.
Result<State> ReadState();

// Makes the committed filter set take effect. The default renders it with
// RenderNftables and loads it with `nft -f -` in one batch.
using Enforcer = std::function<Status(const std::vector<StoredFilter>& filters)>;
Enforcer& enforcer();
// The nftables batch that replaces table "inet quillmesh" with `filters`.
std::string RenderNftables(const std::vector<StoredFilter>& filters);
Status EnforceWithNft(const std::vector<StoredFilter>& filters);

// The store lock's wait of a session opened without one.
inline constexpr std::chrono::milliseconds kDefaultTxnWait{10000};

}  // namespace qmesh::platform::wfp

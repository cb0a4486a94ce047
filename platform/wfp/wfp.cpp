/*
 * Keeps providers, sublayers and filters in a JSON file and offers them through the Fwpm calls. A
 * change goes through WithState, which works on the session's open transaction or, without one,
 * loads, enforces and saves under the store's file lock. Changed filters are enforced before the
 * file is written, in a commit as well. The registry maps handles to sessions and owns the arrays
 * that enumeration hands out until FwpmFreeMemory0 releases them. Its mutex guards those maps,
 * while each session's mutex guards that session's transaction and enumerators.
 */
#include "platform/wfp/wfp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace qmesh::platform::wfp {


// ---- GUIDs ----

std::string GuidString(const Guid& g) {
  // Doubled braces are fmt's escape for a literal one, so the result has 38 characters: 32
  // uppercase digits, four dashes and the braces that ParseGuid strips again.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// Accepts the 36-character form with or without braces, in either letter case; anything else gives
// nullopt.
std::optional<Guid> ParseGuid(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : t) {
    // A surplus dash in a wrong place leaves fewer than 32 digits, which the 16-byte check below
    // rejects.
    if (c != '-') hex.push_back(c);
  }
  auto raw = base::HexDecode(base::ToLower(hex));
  if (!raw || raw->size() != 16) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(raw->data());
  Guid g;
  // The first three fields are read most significant byte first, matching GuidString: text
  // starting 00112233-4455 gives data1 0x00112233 and data2 0x4455. The last eight bytes are
  // copied in order.
  g.data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::copy(b + 8, b + 16, g.data4);
  return g;
}

bool IsZero(const Guid& g) { return g == Guid{}; }

namespace {

// Rule in nft.cpp renders a layer other than the V4 one as IPv6, so FwpmFilterAdd0 uses this check
// to keep other layers out of the store.
bool IsInboundLayer(const Guid& g) {
  return g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 || g == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
}

// Null counts as an empty text; otherwise the string must be zero-terminated, since its length is
// found by scanning.
std::string Text(const char16_t* s) {
  if (s == nullptr) return {};
  return base::FromUTF16(std::u16string_view(s));
}

// The kernel picks a new id at each boot, which is how Load notices a restart. An unreadable id
// gives an empty string.
std::string BootId() {
  auto id = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return id ? std::string(base::TrimSpace(*id)) : std::string();
}

// ---- The store: one JSON file beside one lock file, both root-only ----

std::string StatePath() { return base::JoinPath(StateDir(), "state.json"); }
// The lock has its own file because flock belongs to the opened file, not to its path: a lock on
// state.json would not carry over to a file that replaces it.
std::string LockPath() { return base::JoinPath(StateDir(), "state.lock"); }

base::Json GuidJson(const Guid& g) { return GuidString(g); }
// A value that is no readable GUID becomes the zero Guid instead of failing the load; JsonOptGuid
// below reports the same case as absent.
Guid JsonGuid(const base::Json& j) {
  if (!j.is_string()) return {};
  return ParseGuid(j.get<std::string>()).value_or(Guid{});
}
base::Json OptGuidJson(const std::optional<Guid>& g) { return g ? GuidJson(*g) : base::Json(nullptr); }
std::optional<Guid> JsonOptGuid(const base::Json& j) {
  if (!j.is_string()) return std::nullopt;
  return ParseGuid(j.get<std::string>());
}

// A missing or non-numeric member reads as zero, so Decode can load entries that lack a field.
template <typename T>
T Num(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return T{};
  return it->get<T>();
}
std::string Str(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Member names must match those Decode reads. WithState also compares two encodings to see whether
// anything changed, so a stored field left out here would neither be saved nor, when changed
// alone, be noticed.
std::string Encode(const State& s) {
  base::Json root = base::Json::object();
  root["bootId"] = s.bootId;
  root["nextFilterId"] = s.nextFilterId;
  auto& provs = root["providers"] = base::Json::array();
  for (const auto& p : s.providers) {
    provs.push_back({{"key", GuidJson(p.key)}, {"name", p.name}, {"description", p.description}, {"flags", p.flags}});
  }
  auto& subs = root["sublayers"] = base::Json::array();
  for (const auto& l : s.sublayers) {
    subs.push_back({{"key", GuidJson(l.key)},
                    {"name", l.name},
                    {"description", l.description},
                    {"flags", l.flags},
                    {"provider", OptGuidJson(l.provider)},
                    {"weight", l.weight}});
  }
  auto& filters = root["filters"] = base::Json::array();
  for (const auto& f : s.filters) {
    base::Json conds = base::Json::array();
    for (const auto& c : f.conditions) {
      conds.push_back({{"field", GuidJson(c.field)},
                       {"match", c.match},
                       {"type", c.type},
                       {"value", c.value},
                       {"mask", c.mask}});
    }
    filters.push_back({{"id", f.id},
                       {"key", GuidJson(f.key)},
                       {"name", f.name},
                       {"description", f.description},
                       {"flags", f.flags},
                       {"provider", OptGuidJson(f.provider)},
                       {"layer", GuidJson(f.layer)},
                       {"sublayer", GuidJson(f.sublayer)},
                       {"weight", f.weight},
                       {"action", f.action},
                       {"conditions", conds}});
  }
  return base::ToJSONIndent(root);
}

State Decode(const base::Json& root) {
  State s;
  s.bootId = Str(root, "bootId");
  s.nextFilterId = Num<uint64_t>(root, "nextFilterId");
  const auto arr = [&](const char* k) -> const base::Json& {
    // Static because the lambda returns a reference, which would dangle with a local array.
    static const base::Json empty = base::Json::array();
    auto it = root.find(k);
    return (it != root.end() && it->is_array()) ? *it : empty;
  };
  for (const auto& p : arr("providers")) {
    // A missing member is passed on as JSON null, which JsonGuid turns into the zero Guid.
    s.providers.push_back({JsonGuid(p.value("key", base::Json())), Str(p, "name"), Str(p, "description"),
                           Num<uint32_t>(p, "flags")});
  }
  for (const auto& l : arr("sublayers")) {
    s.sublayers.push_back({JsonGuid(l.value("key", base::Json())), Str(l, "name"), Str(l, "description"),
                           Num<uint32_t>(l, "flags"), JsonOptGuid(l.value("provider", base::Json())),
                           Num<uint16_t>(l, "weight")});
  }
  for (const auto& f : arr("filters")) {
    StoredFilter sf;
    sf.id = Num<uint64_t>(f, "id");
    sf.key = JsonGuid(f.value("key", base::Json()));
    sf.name = Str(f, "name");
    sf.description = Str(f, "description");
    sf.flags = Num<uint32_t>(f, "flags");
    sf.provider = JsonOptGuid(f.value("provider", base::Json()));
    sf.layer = JsonGuid(f.value("layer", base::Json()));
    sf.sublayer = JsonGuid(f.value("sublayer", base::Json()));
    sf.weight = Num<uint64_t>(f, "weight");
    sf.action = Num<uint32_t>(f, "action");
    if (auto it = f.find("conditions"); it != f.end() && it->is_array()) {
      for (const auto& c : *it) {
        sf.conditions.push_back({JsonGuid(c.value("field", base::Json())), Num<uint32_t>(c, "match"),
                                 Num<uint32_t>(c, "type"), Num<uint64_t>(c, "value"), Num<uint32_t>(c, "mask")});
      }
    }
    s.filters.push_back(std::move(sf));
  }
  return s;
}

// Reads the committed state. Objects that are not persistent do not survive
// a restart of the engine, here a reboot (a new boot id).
Result<State> Load() {
  // The caller must hold the StoreLock, and keep it until Save if it means to write the state
  // back.
  State s;
  auto text = base::ReadFile(StatePath());
  if (!text) {
    // A missing file is an empty store; any other read error fails the load, so that a later Save
    // does not replace contents nobody could read.
    if (!text.error().Is(base::ErrNotExist)) return Fail(text.error());
  } else if (!base::TrimSpace(*text).empty()) {
    auto j = base::ParseJSON(*text);
    if (!j || !j->is_object()) return Failf("wfp state {}: unreadable", StatePath());
    s = Decode(*j);
  }
  const std::string boot = BootId();
  if (s.bootId != boot) {
    // This prunes the loaded copy only. The file keeps the old entries and boot id until the next
    // Save, and until then each load prunes again.
    std::erase_if(s.filters, [](const StoredFilter& f) { return !(f.flags & FWPM_FILTER_FLAG_PERSISTENT); });
    std::erase_if(s.providers, [](const StoredProvider& p) { return !(p.flags & FWPM_PROVIDER_FLAG_PERSISTENT); });
    std::erase_if(s.sublayers, [](const StoredSubLayer& l) { return !(l.flags & FWPM_SUBLAYER_FLAG_PERSISTENT); });
    s.bootId = boot;
  }
  // Zero means that no id was handed out yet, so the first filter gets 65536 and the next one
  // 65537.
  if (s.nextFilterId == 0) s.nextFilterId = 65536;
  return s;
}

// Must run under the same lock hold as the Load it builds on; otherwise a change another process
// saved in between would be overwritten.
Status Save(const State& s) {
  base::AtomicWrite opts;
  opts.mode = 0600;
  opts.unique_temp = true;
  return base::WriteFileAtomic(StatePath(), Encode(s), opts);
}

// An exclusive hold on the store, released when destroyed.
class StoreLock {
 public:
  StoreLock() = default;
  // A copy would share the descriptor, and the first of the two to be destroyed would end the
  // other's hold.
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { Release(); }

  // Takes the lock within `wait` or returns an error code with nothing held. Each call opens the
  // file anew and flock conflicts between separate opens, so this excludes other sessions of the
  // same process as well as other processes.
  uint32_t Acquire(std::chrono::milliseconds wait = kDefaultTxnWait) {
    const std::string dir = StateDir();
    if (!base::MkdirAll(dir, 0700)) return ERROR_ACCESS_DENIED;
    ::chmod(dir.c_str(), 0700);
    // O_CLOEXEC keeps a program started meanwhile, such as nft, from inheriting the descriptor and
    // with it the lock.
    fd_ = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return ERROR_ACCESS_DENIED;
    const auto until = std::chrono::steady_clock::now() + wait;
    // flock has no timeout of its own, so the lock is polled every 2 ms. The deadline is checked
    // after an attempt, so even a zero wait tries once.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means someone else holds the lock and EINTR that a signal came in; both are
      // worth another try.
      if (errno != EWOULDBLOCK && errno != EINTR) {
        Release();
        return ERROR_ACCESS_DENIED;
      }
      if (std::chrono::steady_clock::now() >= until) {
        Release();
        return FWP_E_TIMEOUT;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ERROR_SUCCESS;
  }
  void Release() {
    // Closing the descriptor drops the flock, and resetting it to -1 makes a repeated Release do
    // nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---- Sessions of this process ----

struct EnumState {
  // A snapshot taken when the enumerator was created, so later changes to the store do not show in
  // it. pos never exceeds items.size(), which keeps the subtraction in FwpmFilterEnum0 from
  // wrapping.
  std::vector<StoredFilter> items;
  size_t pos = 0;
};

// mu guards the transaction and the enumerators. txn and txnLock are set and cleared together: an
// open view without the lock could be overtaken by another writer.
struct SessionState {
  std::chrono::milliseconds lockWait = kDefaultTxnWait;
  std::mutex mu;
  std::unique_ptr<StoreLock> txnLock;  // held from begin to commit or abort
  std::optional<State> txn;            // the transaction's view
  bool txnFiltersChanged = false;
  std::map<Handle, EnumState> enums;
};

// One result of FwpmFilterEnum0. pointers refers into filters, and the filters' names refer into
// texts, so none of these vectors may reallocate once filled.
struct Allocation {
  std::vector<Filter> filters;
  std::vector<Filter*> pointers;
  std::vector<std::u16string> texts;
};

struct Registry {
  std::mutex mu;
  // Sessions and enumerators draw from this one counter, so a number is not used for both. It is
  // raised before use, making 0x5001 the first handle.
  Handle next = 0x5000;
  std::map<Handle, std::shared_ptr<SessionState>> sessions;
  std::map<void*, std::unique_ptr<Allocation>> allocations;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The returned shared_ptr keeps the session alive for a running call even if another thread closes
// the handle meanwhile.
std::shared_ptr<SessionState> FindSession(Handle h) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.sessions.find(h);
  return it == r.sessions.end() ? nullptr : it->second;
}

// Hands over the complete filter list, not a difference. An unset enforcer counts as success; a
// failure's reason goes to the log because callers get just a code.
uint32_t Enforce(const State& s) {
  auto st = enforcer() ? enforcer()(s.filters) : Ok();
  if (!st) {
    base::Logf("[wfp] enforcement of the committed filters failed: {}", st.error().message());
    return FWP_E_TXN_ABORTED;
  }
  return ERROR_SUCCESS;
}

// Runs `fn` on the session's view: the open transaction's, or the committed
// state inside an implicit transaction of its own.
template <typename Fn>
uint32_t WithState(Handle h, Fn&& fn) {
  auto sess = FindSession(h);
  if (!sess) return ERROR_INVALID_HANDLE;
  // Held for the whole call, waiting for the file lock included, so calls on one session run in
  // turn. fn must not call anything that locks this session again.
  std::lock_guard lk(sess->mu);
  bool filtersChanged = false;
  if (sess->txn) {
    // fn edits the open view directly and nothing is rolled back if it fails, so a callback must
    // finish its checks before it changes the state. Neither the kernel nor the file sees the
    // change until commit.
    const uint32_t rc = fn(*sess->txn, filtersChanged);
    sess->txnFiltersChanged |= filtersChanged;
    return rc;
  }
  StoreLock lock;
  if (const uint32_t rc = lock.Acquire(sess->lockWait); rc != ERROR_SUCCESS) return rc;
  auto state = Load();
  if (!state) return ERROR_ACCESS_DENIED;
  const State before = *state;
  const uint32_t rc = fn(*state, filtersChanged);
  if (rc != ERROR_SUCCESS) return rc;
  // Callbacks that only read, such as the one that enumerates, end here without running nft or
  // rewriting the file.
  if (Encode(before) == Encode(*state)) return rc;
  if (filtersChanged) {
    if (const uint32_t erc = Enforce(*state); erc != ERROR_SUCCESS) return erc;
  }
  if (!Save(*state)) return ERROR_ACCESS_DENIED;
  return rc;
}

// v.type says which member is valid. Pointed-to values are copied, so the stored condition does
// not depend on the caller's memory afterwards.
uint32_t ConvertValue(const Value& v, StoredCondition& out) {
  out.type = v.type;
  switch (v.type) {
    case FWP_UINT8: out.value = v.uint8; return ERROR_SUCCESS;
    case FWP_UINT16: out.value = v.uint16; return ERROR_SUCCESS;
    case FWP_UINT32: out.value = v.uint32; return ERROR_SUCCESS;
    case FWP_UINT64:
      if (v.uint64 == nullptr) return FWP_E_NULL_POINTER;
      out.value = *v.uint64;
      return ERROR_SUCCESS;
    case FWP_V4_ADDR_MASK:
      if (v.v4AddrMask == nullptr) return FWP_E_NULL_POINTER;
      out.value = v.v4AddrMask->addr;
      out.mask = v.v4AddrMask->mask;
      return ERROR_SUCCESS;
    default: return FWP_E_INVALID_PARAMETER;
  }
}

// Only the conditions this stand-in can enforce are accepted.
uint32_t CheckCondition(const StoredCondition& c, const Guid& layer) {
  const bool v4 = layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  const bool eq = c.match == FWP_MATCH_EQUAL;
  if (c.field == FWPM_CONDITION_IP_LOCAL_INTERFACE) return eq && c.type == FWP_UINT64 ? 0 : FWP_E_INVALID_PARAMETER;
  if (c.field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
    // The rule is written with "ip saddr", which exists for IPv4 alone, so an address condition on
    // the V6 layer is refused.
    return eq && v4 && c.type == FWP_V4_ADDR_MASK ? 0 : FWP_E_INVALID_PARAMETER;
  }
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return eq && c.type == FWP_UINT8 ? 0 : FWP_E_INVALID_PARAMETER;
  if (c.field == FWPM_CONDITION_IP_LOCAL_PORT) return eq && c.type == FWP_UINT16 ? 0 : FWP_E_INVALID_PARAMETER;
  if (c.field == FWPM_CONDITION_FLAGS) {
    // Rule looks at the re-authorisation bit and no other, so a further bit would be silently
    // ignored there; it is refused here instead. A value of 0 passes and restricts nothing.
    const bool ok = c.match == FWP_MATCH_FLAGS_ALL_SET && c.type == FWP_UINT32 &&
                    (c.value & ~uint64_t{FWP_CONDITION_FLAG_IS_REAUTHORIZE}) == 0;
    return ok ? 0 : FWP_E_INVALID_PARAMETER;
  }
  return FWP_E_INVALID_PARAMETER;
}

Guid RandomGuid() {
  Guid g;
  auto raw = base::RandomBytes(16);
  if (raw && raw->size() == 16) {
    const auto* b = reinterpret_cast<const uint8_t*>(raw->data());
    g.data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    g.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    // Marks the GUID as version 4, so 0xABCD becomes 0x4BCD. The variant bits go into data4[0]
    // below, where 0xFF becomes 0xBF.
    g.data3 = static_cast<uint16_t>(((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000;
    std::copy(b + 8, b + 16, g.data4);
    g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3F) | 0x80);
  }
  return g;
}

}  // namespace

std::string StateDir() {
  auto dir = base::LookupEnv("QMESH_WFP_STATE_DIR");
  return dir && !dir->empty() ? *dir : std::string("/var/lib/quillmesh-wfp");
}

Result<State> ReadState() {
  // Takes the store's lock itself, so it waits while any session has a transaction open. Called by
  // the thread that holds that transaction, it runs into the timeout.
  StoreLock lock;
  if (const uint32_t rc = lock.Acquire(); rc != ERROR_SUCCESS) return Failf("wfp state: lock failed (0x{:08x})", rc);
  return Load();
}

// Returns a reference, so assigning to it replaces the enforcer for the whole process.
Enforcer& enforcer() {
  static Enforcer e = EnforceWithNft;
  return e;
}

// ---- The API ----

uint32_t FwpmEngineOpen0(const char16_t* /*serverName*/, uint32_t /*authnService*/, const void* /*authIdentity*/,
                         const Session* session, Handle* engineHandle) {
  if (engineHandle == nullptr) return FWP_E_NULL_POINTER;
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  auto state = std::make_shared<SessionState>();
  // A timeout of zero leaves the default wait in place.
  if (session != nullptr && session->txnWaitTimeoutInMSec != 0)
    state->lockWait = std::chrono::milliseconds(session->txnWaitTimeoutInMSec);
  auto& r = registry();
  std::lock_guard lk(r.mu);
  const Handle h = ++r.next;
  r.sessions[h] = std::move(state);
  *engineHandle = h;
  return ERROR_SUCCESS;
}

uint32_t FwpmEngineClose0(Handle engineHandle) {
  // The handle leaves the registry first, so new calls no longer find the session; locking
  // sess->mu then waits for a call still running. The registry's lock is dropped in between so
  // that this wait does not hold up other sessions.
  std::shared_ptr<SessionState> sess;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.sessions.find(engineHandle);
    if (it == r.sessions.end()) return ERROR_INVALID_HANDLE;
    sess = it->second;
    r.sessions.erase(it);
  }
  // An open transaction ends with its session, uncommitted.
  std::lock_guard lk(sess->mu);
  sess->txn.reset();
  sess->txnLock.reset();
  sess->enums.clear();
  return ERROR_SUCCESS;
}

uint32_t FwpmTransactionBegin0(Handle engineHandle, uint32_t /*flags*/) {
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(sess->mu);
  // Checked before the file lock is tried: a second Acquire would conflict with this session's own
  // hold and wait until it timed out.
  if (sess->txn) return FWP_E_TXN_IN_PROGRESS;
  auto lock = std::make_unique<StoreLock>();
  if (const uint32_t rc = lock->Acquire(sess->lockWait); rc != ERROR_SUCCESS) return rc;
  auto state = Load();
  if (!state) return ERROR_ACCESS_DENIED;
  // The session is touched only after everything that can fail has succeeded. On an earlier return
  // the local lock releases the store.
  sess->txn = std::move(*state);
  sess->txnLock = std::move(lock);
  sess->txnFiltersChanged = false;
  return ERROR_SUCCESS;
}

uint32_t FwpmTransactionCommit0(Handle engineHandle) {
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(sess->mu);
  if (!sess->txn) return FWP_E_NO_TXN_IN_PROGRESS;
  // Enforce first: a batch nftables refuses leaves both the kernel and the
  // store as they were, which is what an aborted transaction means.
  uint32_t rc = ERROR_SUCCESS;
  if (sess->txnFiltersChanged) rc = Enforce(*sess->txn);
  if (rc == ERROR_SUCCESS && !Save(*sess->txn)) rc = ERROR_ACCESS_DENIED;
  // The transaction ends whether or not the commit worked, so after an error the caller has to
  // begin again and repeat its changes. The lock goes last, once the file is written.
  sess->txn.reset();
  sess->txnLock.reset();
  return rc;
}

uint32_t FwpmTransactionAbort0(Handle engineHandle) {
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(sess->mu);
  if (!sess->txn) return FWP_E_NO_TXN_IN_PROGRESS;
  // Dropping the view undoes everything, as nothing was enforced or saved. Its id counter goes
  // with it, so filter ids given out in this transaction will be given out again.
  sess->txn.reset();
  sess->txnLock.reset();
  return ERROR_SUCCESS;
}

uint32_t FwpmProviderAdd0(Handle engineHandle, const Provider* provider, const void* /*sd*/) {
  if (provider == nullptr) return FWP_E_NULL_POINTER;
  StoredProvider p{provider->providerKey, Text(provider->displayData.name),
                   Text(provider->displayData.description), provider->flags};
  return WithState(engineHandle, [&](State& s, bool&) -> uint32_t {
    for (const auto& e : s.providers) {
      if (e.key == p.key) return FWP_E_ALREADY_EXISTS;
    }
    s.providers.push_back(p);
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmSubLayerAdd0(Handle engineHandle, const SubLayer* subLayer, const void* /*sd*/) {
  if (subLayer == nullptr) return FWP_E_NULL_POINTER;
  StoredSubLayer l{subLayer->subLayerKey,
                   Text(subLayer->displayData.name),
                   Text(subLayer->displayData.description),
                   subLayer->flags,
                   subLayer->providerKey ? std::optional<Guid>(*subLayer->providerKey) : std::nullopt,
                   subLayer->weight};
  return WithState(engineHandle, [&](State& s, bool&) -> uint32_t {
    for (const auto& e : s.sublayers) {
      if (e.key == l.key) return FWP_E_ALREADY_EXISTS;
    }
    // A sublayer may name a provider only if that exists already. One added earlier in the same
    // open transaction counts, since s is then the transaction's view.
    if (l.provider && std::none_of(s.providers.begin(), s.providers.end(),
                                   [&](const StoredProvider& p) { return p.key == *l.provider; })) {
      return FWP_E_PROVIDER_NOT_FOUND;
    }
    s.sublayers.push_back(l);
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmFilterAdd0(Handle engineHandle, const Filter* filter, const void* /*sd*/, uint64_t* id) {
  if (filter == nullptr) return FWP_E_NULL_POINTER;
  if (!IsInboundLayer(filter->layerKey)) return FWP_E_LAYER_NOT_FOUND;
  if (filter->numFilterConditions > 0 && filter->filterCondition == nullptr) return FWP_E_NULL_POINTER;
  // The caller's structure is checked and copied before WithState, so bad input is refused without
  // waiting for the store's lock; the callback keeps just the checks that need the stored objects.
  StoredFilter f;
  f.key = filter->filterKey;
  f.name = Text(filter->displayData.name);
  f.description = Text(filter->displayData.description);
  f.flags = filter->flags;
  if (filter->providerKey) f.provider = *filter->providerKey;
  f.layer = filter->layerKey;
  f.sublayer = filter->subLayerKey;
  switch (filter->weight.type) {
    case FWP_UINT64:
      if (filter->weight.uint64 == nullptr) return FWP_E_NULL_POINTER;
      f.weight = *filter->weight.uint64;
      break;
    case FWP_UINT8:
      if (filter->weight.uint8 > 15) return FWP_E_INVALID_PARAMETER;
      // The small weight becomes the top four bits of the 64-bit one: 1 gives 0x1000000000000000
      // and 15 gives 0xF000000000000000. Larger values would lose bits in the shift and are
      // refused above.
      f.weight = uint64_t{filter->weight.uint8} << 60;
      break;
    case FWP_EMPTY: break;
    default: return FWP_E_INVALID_PARAMETER;
  }
  if (filter->action.type != FWP_ACTION_BLOCK && filter->action.type != FWP_ACTION_PERMIT) {
    return FWP_E_INVALID_PARAMETER;
  }
  f.action = filter->action.type;
  for (uint32_t i = 0; i < filter->numFilterConditions; ++i) {
    const auto& c = filter->filterCondition[i];
    StoredCondition sc;
    sc.field = c.fieldKey;
    sc.match = c.matchType;
    // Conversion comes first because CheckCondition judges the type and value it stores.
    if (const uint32_t rc = ConvertValue(c.conditionValue, sc); rc != ERROR_SUCCESS) return rc;
    if (const uint32_t rc = CheckCondition(sc, f.layer); rc != ERROR_SUCCESS) return rc;
    f.conditions.push_back(sc);
  }
  return WithState(engineHandle, [&](State& s, bool& changed) -> uint32_t {
    if (f.provider && std::none_of(s.providers.begin(), s.providers.end(),
                                   [&](const StoredProvider& p) { return p.key == *f.provider; })) {
      return FWP_E_PROVIDER_NOT_FOUND;
    }
    if (std::none_of(s.sublayers.begin(), s.sublayers.end(),
                     [&](const StoredSubLayer& l) { return l.key == f.sublayer; })) {
      return FWP_E_SUBLAYER_NOT_FOUND;
    }
    // A zero key asks for a generated one. It is chosen before the duplicate test, so that test
    // covers it too.
    if (IsZero(f.key)) f.key = RandomGuid();
    for (const auto& e : s.filters) {
      if (e.key == f.key) return FWP_E_ALREADY_EXISTS;
    }
    f.id = s.nextFilterId++;
    s.filters.push_back(f);
    changed = true;
    // Written before the change is enforced and saved, so the id counts only if the call returns
    // ERROR_SUCCESS.
    if (id) *id = f.id;
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmFilterDeleteByKey0(Handle engineHandle, const Guid* key) {
  if (key == nullptr) return FWP_E_NULL_POINTER;
  return WithState(engineHandle, [&](State& s, bool& changed) -> uint32_t {
    // FwpmFilterAdd0 refuses duplicate keys, so the first match is the one to delete.
    auto it = std::find_if(s.filters.begin(), s.filters.end(), [&](const StoredFilter& f) { return f.key == *key; });
    if (it == s.filters.end()) return FWP_E_FILTER_NOT_FOUND;
    s.filters.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t FwpmFilterCreateEnumHandle0(Handle engineHandle, const FilterEnumTemplate* t, Handle* enumHandle) {
  if (enumHandle == nullptr) return FWP_E_NULL_POINTER;
  std::vector<StoredFilter> matched;
  const uint32_t rc = WithState(engineHandle, [&](State& s, bool&) -> uint32_t {
    for (const auto& f : s.filters) {
      // Without a template every filter matches. With one, the layer must be equal, a given
      // provider must be the filter's own, and the action must share a bit with actionMask unless
      // that mask is all ones.
      if (t != nullptr) {
        if (t->providerKey && f.provider != *t->providerKey) continue;
        if (f.layer != t->layerKey) continue;
        if (t->actionMask != 0xFFFFFFFF && (f.action & t->actionMask) == 0) continue;
      }
      matched.push_back(f);
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  // Looked up again because WithState has let go of the session, which may have been closed since.
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  Handle h;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    h = ++r.next;
  }
  std::lock_guard lk(sess->mu);
  sess->enums[h] = EnumState{std::move(matched), 0};
  *enumHandle = h;
  return ERROR_SUCCESS;
}

uint32_t FwpmFilterEnum0(Handle engineHandle, Handle enumHandle, uint32_t numEntriesRequested, Filter*** entries,
                         uint32_t* numEntriesReturned) {
  if (entries == nullptr || numEntriesReturned == nullptr) return FWP_E_NULL_POINTER;
  *entries = nullptr;
  *numEntriesReturned = 0;
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  auto alloc = std::make_unique<Allocation>();
  {
    std::lock_guard lk(sess->mu);
    auto it = sess->enums.find(enumHandle);
    if (it == sess->enums.end()) return FWP_E_INVALID_ENUMERATOR;
    auto& en = it->second;
    // Returns at most what is left: with 5 matches and requests of 3, the calls give 3, then 2,
    // then none, the last with success and a null array.
    const size_t n = std::min<size_t>(numEntriesRequested, en.items.size() - en.pos);
    if (n == 0) return ERROR_SUCCESS;
    // Sized once up front because pointers into both vectors are handed out. Growing texts would
    // move its strings, and short ones keep their characters inside the object, so the name
    // pointers would dangle.
    alloc->filters.resize(n);
    alloc->texts.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      const auto& sf = en.items[en.pos + i];
      auto& f = alloc->filters[i];
      f.filterKey = sf.key;
      f.layerKey = sf.layer;
      f.subLayerKey = sf.sublayer;
      f.flags = sf.flags;
      f.action.type = sf.action;
      f.filterId = sf.id;
      alloc->texts.push_back(base::ToUTF16(sf.name));
      f.displayData.name = alloc->texts.back().c_str();
      alloc->texts.push_back(base::ToUTF16(sf.description));
      f.displayData.description = alloc->texts.back().c_str();
      alloc->pointers.push_back(&f);
    }
    en.pos += n;
  }
  // Taken before alloc is moved away. The move passes on ownership without relocating the
  // Allocation, so the array stays valid; its address is the key FwpmFreeMemory0 looks up.
  Filter** array = alloc->pointers.data();
  const auto count = static_cast<uint32_t>(alloc->pointers.size());
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.allocations[array] = std::move(alloc);
  }
  *entries = array;
  *numEntriesReturned = count;
  return ERROR_SUCCESS;
}

uint32_t FwpmFilterDestroyEnumHandle0(Handle engineHandle, Handle enumHandle) {
  auto sess = FindSession(engineHandle);
  if (!sess) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(sess->mu);
  // Entries already handed out are held by the registry and outlive their enumerator.
  return sess->enums.erase(enumHandle) ? ERROR_SUCCESS : FWP_E_INVALID_ENUMERATOR;
}

void FwpmFreeMemory0(void** p) {
  if (p == nullptr || *p == nullptr) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Frees the filters, their texts and the pointer array together; an address that is not
  // registered is ignored. Clearing the caller's pointer afterwards turns a second call into a
  // no-op.
  r.allocations.erase(*p);
  *p = nullptr;
}

}  // namespace qmesh::platform::wfp

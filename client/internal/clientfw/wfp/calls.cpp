/*
 * Forwards firewall and interface requests to a table of platform functions, tracing what goes in
 * and what comes back. A non-zero code becomes an error whose text names the platform function and
 * the code, except where that code says the wanted state already holds, which counts as success.
 * Engine and enumeration handles pass through unchanged and belong to the caller, who has to close
 * or destroy them. Filter batches are copied into plain structs, so the platform's memory is
 * released before the caller sees the result.
 */
#include "client/internal/clientfw/wfp/calls.h"

#include <execinfo.h>

#include <map>

#include "base/strings.h"

namespace qmesh::clientfw::wfp {

namespace {

// Codes that mean the wanted state holds already.
inline constexpr uint32_t kAlreadyExists = pw::FWP_E_ALREADY_EXISTS;
// This is the filter-specific code 0x80320003, not the general FWP_E_NOT_FOUND (0x80320008), which
// FilterDelete still reports as a failure.
inline constexpr uint32_t kNotFound = pw::FWP_E_FILTER_NOT_FOUND;
inline constexpr uint32_t kNoTxn = pw::FWP_E_NO_TXN_IN_PROGRESS;

// The error keeps the code only as text, so a code that needs special handling must be compared
// before it gets here, as Outcome does.
Status checkErr(const char* op, uint32_t code) {
  if (code == 0) return Ok();
  return Fail(fwpmError{op, code}.ToError());
}

// The outcome of a call whose `benign` code means the wanted state holds.
Status Outcome(const char* name, const char* op, uint32_t code, uint32_t benign, const char* benignWord) {
  // The benign code is tested first because checkErr would turn it into an error. It must not be
  // 0, or plain success would be traced as benign.
  if (code == benign) {
    wfpTracef("{}: {} (benign)", name, benignWord);
    return Ok();
  }
  auto st = checkErr(op, code);
  if (!st) {
    wfpTracef("{}: FAIL {}", name, st.error().message());
    return st;
  }
  wfpTracef("{}: ok", name);
  return st;
}

}  // namespace

// The trace is on from the package's start and never switched off.
bool traceEnabled() { return true; }

std::string ErrText(const Status& st) { return st ? "<nil>" : st.error().message(); }

std::string fwpmCodeName(uint32_t code) {
  // Built on the first call and kept for the process. The values have gaps: 0x80320013 to
  // 0x8032001B are not listed and come out as FWP_E_UNKNOWN.
  static const std::map<uint32_t, const char*> names = {
      {0x00000000, "ERROR_SUCCESS"},
      {0x80320001, "FWP_E_CALLOUT_NOT_FOUND"},
      {0x80320002, "FWP_E_CONDITION_NOT_FOUND"},
      {0x80320003, "FWP_E_FILTER_NOT_FOUND"},
      {0x80320004, "FWP_E_LAYER_NOT_FOUND"},
      {0x80320005, "FWP_E_PROVIDER_NOT_FOUND"},
      {0x80320006, "FWP_E_PROVIDER_CONTEXT_NOT_FOUND"},
      {0x80320007, "FWP_E_SUBLAYER_NOT_FOUND"},
      {0x80320008, "FWP_E_NOT_FOUND"},
      {0x80320009, "FWP_E_ALREADY_EXISTS"},
      {0x8032000A, "FWP_E_IN_USE"},
      {0x8032000B, "FWP_E_DYNAMIC_SESSION_IN_PROGRESS"},
      {0x8032000C, "FWP_E_WRONG_SESSION"},
      {0x8032000D, "FWP_E_NO_TXN_IN_PROGRESS"},
      {0x8032000E, "FWP_E_TXN_IN_PROGRESS"},
      {0x8032000F, "FWP_E_TXN_ABORTED"},
      {0x80320010, "FWP_E_SESSION_ABORTED"},
      {0x80320011, "FWP_E_INCOMPATIBLE_TXN"},
      {0x80320012, "FWP_E_TIMEOUT"},
      {0x8032001C, "FWP_E_NULL_POINTER"},
      {0x8032001D, "FWP_E_INVALID_ENUMERATOR"},
  };
  auto it = names.find(code);
  return it == names.end() ? "FWP_E_UNKNOWN" : it->second;
}

// The number is printed beside the name because unlisted codes share one name. Op "FwpmFilterAdd0"
// with 0x80320009 gives "wfp: FwpmFilterAdd0 failed: FWP_E_ALREADY_EXISTS (0x80320009)".
std::string fwpmError::Text() const { return fmt::format("wfp: {} failed: {} (0x{:08x})", Op, fwpmCodeName(Code), Code); }

// One mutable table shared by the process and read afresh on each call, so a swapped entry takes
// effect at once. Nothing locks it, so swap entries only while no other thread is making calls.
PlatformCalls& platformCalls() {
  static PlatformCalls calls;
  return calls;
}

// On success the caller owns the handle and must give it to EngineClose. The null server name
// selects the local machine.
Result<pw::Handle> EngineOpen(const pw::Session* session) {
  wfpTracef("EngineOpen: enter (session={})", session != nullptr);
  pw::Handle h = 0;
  auto st = checkErr("FwpmEngineOpen0",
                     platformCalls().FwpmEngineOpen0(nullptr, pw::RPC_C_AUTHN_WINNT, nullptr, session, &h));
  if (!st) {
    wfpTracef("EngineOpen: FAIL {}", st.error().message());
    return Fail(st.error());
  }
  wfpTracef("EngineOpen: ok handle=0x{:x}", h);
  return h;
}

Status EngineClose(pw::Handle handle) {
  wfpTracef("EngineClose: enter handle=0x{:x}", handle);
  // Zero stands for "no engine open", so closing it succeeds without a platform call.
  if (handle == 0) return Ok();
  auto st = checkErr("FwpmEngineClose0", platformCalls().FwpmEngineClose0(handle));
  wfpTracef("EngineClose: done err={}", ErrText(st));
  return st;
}

// A successful begin must be followed by TransactionCommit or TransactionAbort on the same handle.
Status TransactionBegin(pw::Handle handle, uint32_t flags) {
  wfpTracef("TransactionBegin: enter handle=0x{:x} flags=0x{:x}", handle, flags);
  auto st = checkErr("FwpmTransactionBegin0", platformCalls().FwpmTransactionBegin0(handle, flags));
  wfpTracef("TransactionBegin: done err={}", ErrText(st));
  return st;
}

Status TransactionCommit(pw::Handle handle) {
  wfpTracef("TransactionCommit: enter handle=0x{:x}", handle);
  auto st = checkErr("FwpmTransactionCommit0", platformCalls().FwpmTransactionCommit0(handle));
  wfpTracef("TransactionCommit: done err={}", ErrText(st));
  return st;
}

// Having no transaction in progress is success here, so a caller can abort after a failed commit
// without knowing whether the transaction is still open.
Status TransactionAbort(pw::Handle handle) {
  wfpTracef("TransactionAbort: enter handle=0x{:x}", handle);
  return Outcome("TransactionAbort", "FwpmTransactionAbort0", platformCalls().FwpmTransactionAbort0(handle), kNoTxn,
                 "no-txn");
}

// When the provider exists already, the stored one stays as it is; a changed name or flag in the
// argument is not applied.
Status ProviderAdd(pw::Handle handle, const pw::Provider* provider) {
  wfpTracef("ProviderAdd: enter handle=0x{:x} provider={}", handle, fmt::ptr(provider));
  return Outcome("ProviderAdd", "FwpmProviderAdd0", platformCalls().FwpmProviderAdd0(handle, provider, nullptr),
                 kAlreadyExists, "already-exists");
}

// As with ProviderAdd, an existing sublayer is kept, so a new weight passed here does not replace
// the stored one.
Status SubLayerAdd(pw::Handle handle, const pw::SubLayer* sublayer) {
  wfpTracef("SubLayerAdd: enter handle=0x{:x} sublayer={}", handle, fmt::ptr(sublayer));
  return Outcome("SubLayerAdd", "FwpmSubLayerAdd0", platformCalls().FwpmSubLayerAdd0(handle, sublayer, nullptr),
                 kAlreadyExists, "already-exists");
}

// An already existing key is a failure here, since the stored filter may have other conditions
// than the one given. The returned id is the platform's own number; FilterDelete works by key
// instead.
Result<uint64_t> FilterAdd(pw::Handle handle, const pw::Filter* filter) {
  wfpTracef("FilterAdd: enter handle=0x{:x} filter={} layer={} numConditions={} action=0x{:x}", handle,
            fmt::ptr(filter), filter ? filter->layerKey : GUID{}, filter ? filter->numFilterConditions : 0,
            filter ? filter->action.type : 0);
  uint64_t id = 0;
  auto st = checkErr("FwpmFilterAdd0", platformCalls().FwpmFilterAdd0(handle, filter, nullptr, &id));
  if (!st) {
    wfpTracef("FilterAdd: FAIL {}", st.error().message());
    return Fail(st.error());
  }
  wfpTracef("FilterAdd: ok id={}", id);
  return id;
}

// Deleting a key that is already gone succeeds, so a deletion can be repeated.
Status FilterDelete(pw::Handle handle, const GUID& key) {
  wfpTracef("FilterDelete: enter handle=0x{:x}", handle);
  return Outcome("FilterDelete", "FwpmFilterDeleteByKey0", platformCalls().FwpmFilterDeleteByKey0(handle, &key),
                 kNotFound, "not-found");
}

// The returned handle must go to FilterEnumDestroy together with the same engine handle.
Result<pw::Handle> FilterEnumCreate(pw::Handle handle, const pw::FilterEnumTemplate* enumTemplate) {
  wfpTracef("FilterEnumCreate: enter handle=0x{:x} template={} layer={}", handle, fmt::ptr(enumTemplate),
            enumTemplate ? enumTemplate->layerKey : GUID{});
  pw::Handle enumHandle = 0;
  auto st = checkErr("FwpmFilterCreateEnumHandle0",
                     platformCalls().FwpmFilterCreateEnumHandle0(handle, enumTemplate, &enumHandle));
  if (!st) {
    wfpTracef("FilterEnumCreate: FAIL {}", st.error().message());
    return Fail(st.error());
  }
  wfpTracef("FilterEnumCreate: ok enumHandle=0x{:x}", enumHandle);
  return enumHandle;
}

// The second value is the platform's raw count, which a caller compares with the requested count
// to see whether the enumeration is finished.
Result<std::pair<std::vector<EnumeratedFilter>, uint32_t>> FilterEnum(pw::Handle handle, pw::Handle enumHandle,
                                                                      uint32_t count) {
  wfpTracef("FilterEnum: enter handle=0x{:x} enumHandle=0x{:x} count={}", handle, enumHandle, count);
  pw::Filter** entries = nullptr;
  uint32_t returned = 0;
  auto st = checkErr("FwpmFilterEnum0", platformCalls().FwpmFilterEnum0(handle, enumHandle, count, &entries, &returned));
  if (!st) {
    wfpTracef("FilterEnum: FAIL {}", st.error().message());
    return Fail(st.error());
  }
  std::vector<EnumeratedFilter> out;
  if (returned == 0 || entries == nullptr) {
    wfpTracef("FilterEnum: empty batch");
    // A batch with no entries can still come with an allocated array, which has to be freed too.
    if (entries != nullptr) FreeMemory(reinterpret_cast<void**>(&entries));
    return std::make_pair(std::move(out), 0u);
  }
  wfpTracef("FilterEnum: {} entries returned, parsing", returned);
  // Sized up front so that positions match the platform's array. A null entry stays as an unnamed
  // element and still counts.
  out.resize(returned);
  for (uint32_t i = 0; i < returned; ++i) {
    const pw::Filter* f = entries[i];
    if (f == nullptr) continue;
    // The name lives in the platform's memory, so it is converted into an owned string before
    // FreeMemory runs below.
    if (f->displayData.name != nullptr) out[i].Name = base::FromUTF16(f->displayData.name);
    out[i].FilterKey = f->filterKey;
  }
  FreeMemory(reinterpret_cast<void**>(&entries));
  wfpTracef("FilterEnum: done, {} entries parsed", out.size());
  return std::make_pair(std::move(out), returned);
}

Status FilterEnumDestroy(pw::Handle handle, pw::Handle enumHandle) {
  wfpTracef("FilterEnumDestroy: enter handle=0x{:x} enumHandle=0x{:x}", handle, enumHandle);
  if (enumHandle == 0) return Ok();
  auto st = checkErr("FwpmFilterDestroyEnumHandle0", platformCalls().FwpmFilterDestroyEnumHandle0(handle, enumHandle));
  wfpTracef("FilterEnumDestroy: done err={}", ErrText(st));
  return st;
}

// Takes the address of the pointer, as the platform function does, so that the platform can clear
// the caller's copy.
void FreeMemory(void** pointer) {
  if (pointer == nullptr || *pointer == nullptr) return;
  platformCalls().FwpmFreeMemory0(pointer);
}

std::u16string utf16FromString(std::string_view s) {
  // The platform reads up to the first NUL, so "a\0b" would silently become "a"; an empty result
  // avoids naming something else.
  if (s.find('\0') != std::string_view::npos) return {};
  return base::ToUTF16(s);
}

std::string winError(uint32_t code) {
  if (code == 0) return "ERROR_SUCCESS";
  // An empty std::function throws when called, so an unset entry is treated like a code that has
  // no text.
  auto text = platformCalls().FormatMessage ? platformCalls().FormatMessage(code) : std::nullopt;
  if (!text || text->empty()) return fmt::format("Win32Error({})", code);
  // The system's buffer holds 512 UTF-16 characters.
  if (text->size() > 511) text->resize(511);
  // The system's text is kept as it comes, including a trailing line break if it has one.
  return base::FromUTF16(*text);
}

Result<uint64_t> winipInterfaceLUIDFromAlias(const std::string& alias) {
  if (alias.empty()) return Fail("interface alias is empty");
  // Checked here because utf16FromString would answer a NUL with an empty string, and the lookup
  // would then run for an empty alias.
  if (alias.find('\0') != std::string::npos) {
    const Error cause("invalid argument");
    return Fail(Wrapf(cause, "encode alias {}: {}", base::GoQuote(alias), cause.message()));
  }
  const std::u16string wide = utf16FromString(alias);
  uint64_t luid = 0;
  const uint32_t rc = platformCalls().ConvertInterfaceAliasToLuid(wide.c_str(), &luid);
  if (rc != 0) {
    return Failf("ConvertInterfaceAliasToLuid({}): {} (0x{:08x})", base::GoQuote(alias), winError(rc), rc);
  }
  return luid;
}

// The stack is taken where this is called. From wfpRecover that is inside the catch block, so it
// shows the path to the recovering caller and not the frames already unwound below it.
void logPanic(std::string_view label, std::string_view what) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string stack;
  // A null result means the symbols could not be allocated; the message is then logged with an
  // empty stack. The array is one block, so a single free releases it with its strings.
  if (char** syms = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      stack += syms[i];
      stack += "\n";
    }
    ::free(syms);
  }
  base::Logf("[wfp] PANIC in {}: {}\n{}", label, what, stack);
}

}  // namespace qmesh::clientfw::wfp

// The filtering-platform call layer: one function per platform call, each
// with its "[wfp-trace]" lines, turning a failing code into an fwpmError
// unless the code means the wanted state holds already; and the interface
// alias lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "platform/iphlpapi/iphlpapi.h"
#include "platform/wfp/wfp.h"

namespace qmesh::clientfw::wfp {

namespace pw = platform::wfp;
using GUID = pw::Guid;

struct fwpmError {
  std::string Op;
  uint32_t Code = 0;
  // "wfp: %s failed: %s (0x%08x)".
  std::string Text() const;
  Error ToError() const { return Error(Text()); }
};

// The platform's name of a code; "FWP_E_UNKNOWN" for codes not listed.
std::string fwpmCodeName(uint32_t code);

struct EnumeratedFilter {
  std::string Name;
  GUID FilterKey;
};

// The platform's entry points; tests swap single ones.
struct PlatformCalls {
  std::function<uint32_t(const char16_t*, uint32_t, const void*, const pw::Session*, pw::Handle*)> FwpmEngineOpen0 =
      pw::FwpmEngineOpen0;
  std::function<uint32_t(pw::Handle)> FwpmEngineClose0 = pw::FwpmEngineClose0;
  std::function<uint32_t(pw::Handle, uint32_t)> FwpmTransactionBegin0 = pw::FwpmTransactionBegin0;
  std::function<uint32_t(pw::Handle)> FwpmTransactionCommit0 = pw::FwpmTransactionCommit0;
  std::function<uint32_t(pw::Handle)> FwpmTransactionAbort0 = pw::FwpmTransactionAbort0;
  std::function<uint32_t(pw::Handle, const pw::Provider*, const void*)> FwpmProviderAdd0 = pw::FwpmProviderAdd0;
  std::function<uint32_t(pw::Handle, const pw::SubLayer*, const void*)> FwpmSubLayerAdd0 = pw::FwpmSubLayerAdd0;
  std::function<uint32_t(pw::Handle, const pw::Filter*, const void*, uint64_t*)> FwpmFilterAdd0 = pw::FwpmFilterAdd0;
  std::function<uint32_t(pw::Handle, const GUID*)> FwpmFilterDeleteByKey0 = pw::FwpmFilterDeleteByKey0;
  std::function<uint32_t(pw::Handle, const pw::FilterEnumTemplate*, pw::Handle*)> FwpmFilterCreateEnumHandle0 =
      pw::FwpmFilterCreateEnumHandle0;
  std::function<uint32_t(pw::Handle, pw::Handle, uint32_t, pw::Filter***, uint32_t*)> FwpmFilterEnum0 =
      pw::FwpmFilterEnum0;
  std::function<uint32_t(pw::Handle, pw::Handle)> FwpmFilterDestroyEnumHandle0 = pw::FwpmFilterDestroyEnumHandle0;
  std::function<void(void**)> FwpmFreeMemory0 = pw::FwpmFreeMemory0;
  std::function<uint32_t(const char16_t*, uint64_t*)> ConvertInterfaceAliasToLuid =
      platform::iphlpapi::ConvertInterfaceAliasToLuid;
  std::function<std::optional<std::u16string>(uint32_t)> FormatMessage = platform::iphlpapi::FormatSystemMessage;
};
PlatformCalls& platformCalls();

Result<pw::Handle> EngineOpen(const pw::Session* session);
Status EngineClose(pw::Handle handle);
Status TransactionBegin(pw::Handle handle, uint32_t flags);
Status TransactionCommit(pw::Handle handle);
Status TransactionAbort(pw::Handle handle);
Status ProviderAdd(pw::Handle handle, const pw::Provider* provider);
Status SubLayerAdd(pw::Handle handle, const pw::SubLayer* sublayer);
Result<uint64_t> FilterAdd(pw::Handle handle, const pw::Filter* filter);
Status FilterDelete(pw::Handle handle, const GUID& key);
Result<pw::Handle> FilterEnumCreate(pw::Handle handle, const pw::FilterEnumTemplate* enumTemplate);
// The batch and its number of entries.
Result<std::pair<std::vector<EnumeratedFilter>, uint32_t>> FilterEnum(pw::Handle handle, pw::Handle enumHandle,
                                                                      uint32_t count);
Status FilterEnumDestroy(pw::Handle handle, pw::Handle enumHandle);
void FreeMemory(void** pointer);

// The interface's LUID from its alias (its name).
Result<uint64_t> winipInterfaceLUIDFromAlias(const std::string& alias);
// The system's text for a Win32 code.
std::string winError(uint32_t code);

// NUL-terminated UTF-16 for the platform; a text holding a NUL gives "".
std::u16string utf16FromString(std::string_view s);

// The trace, on for the life of the process.
bool traceEnabled();
template <typename... Args>
void wfpTracef(fmt::format_string<Args...> f, Args&&... args) {
  if (traceEnabled()) base::LogLine("[wfp-trace] " + fmt::format(f, std::forward<Args>(args)...));
}

// Logs an exception unwinding out of `fn` with `label` and the stack, and lets
// it go on unchanged.
void logPanic(std::string_view label, std::string_view what);
template <typename Fn>
auto wfpRecover(std::string_view label, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logPanic(label, e.what());
    throw;
  } catch (...) {
    logPanic(label, "unknown exception");
    throw;
  }
}

// "%v" of an error value: its text, or "<nil>".
std::string ErrText(const Status& st);

}  // namespace qmesh::clientfw::wfp

template <>
struct fmt::formatter<qmesh::platform::wfp::Guid> : fmt::formatter<std::string_view> {
  auto format(const qmesh::platform::wfp::Guid& g, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qmesh::platform::wfp::GuidString(g), ctx);
  }
};

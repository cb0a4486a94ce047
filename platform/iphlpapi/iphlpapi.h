// Stand-in for IP Helper's interface alias lookup and for the system's
// message texts of Win32 codes. The interface's LUID is its index here:
// unique per interface and what the filtering stand-in matches on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qmesh::platform::iphlpapi {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;

// 0, or ERROR_INVALID_PARAMETER when no interface has that alias.
uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid);

// FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS):
// the text as the system gives it (with its line end), or nullopt when the
// system has none for the code.
std::optional<std::u16string> FormatSystemMessage(uint32_t code);

}  // namespace qmesh::platform::iphlpapi

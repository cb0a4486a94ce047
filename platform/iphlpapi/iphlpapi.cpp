/*
 * Answers two Windows lookups on Linux: an interface's identifier from its name, by asking the
 * kernel for its index, and the message text of a few Win32 codes, from a fixed table. The two are
 * independent of each other.
 */
#include "platform/iphlpapi/iphlpapi.h"

#include <net/if.h>

#include <map>

#include "base/strings.h"

namespace qmesh::platform::iphlpapi {

uint32_t ConvertInterfaceAliasToLuid(const char16_t* alias, uint64_t* luid) {
  if (alias == nullptr || luid == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string name = base::FromUTF16(alias);
  // IF_NAMESIZE counts the ending null, so a name of 15 bytes is the longest accepted; the length
  // is taken after conversion from UTF-16.
  if (name.empty() || name.size() >= IF_NAMESIZE) return ERROR_INVALID_PARAMETER;
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return ERROR_INVALID_PARAMETER;
  *luid = index;
  return ERROR_SUCCESS;
}

std::optional<std::u16string> FormatSystemMessage(uint32_t code) {
  static const std::map<uint32_t, const char16_t*> texts = {
      {0, u"The operation completed successfully.\r\n"},
      {2, u"The system cannot find the file specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {6, u"The handle is invalid.\r\n"},
      {8, u"Not enough memory resources are available to process this command.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {1168, u"Element not found.\r\n"},
  };
  auto it = texts.find(code);
  if (it == texts.end()) return std::nullopt;
  return std::u16string(it->second);
}

}  // namespace qmesh::platform::iphlpapi

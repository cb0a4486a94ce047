// SDDL text to a descriptor, and a list to POSIX mode bits.
#include <sys/stat.h>

#include <cctype>
#include <map>

#include "base/strings.h"
#include "platform/acl/acl.h"

namespace qmesh::platform::acl {

namespace {

// Parses SDDL strings into a descriptor, and folds an access list into POSIX mode bits. ParseSDDL
// cuts the text into its O, G, D and S parts and passes the ACE bodies of the last two to
// ParseAce, which turns two-letter codes or a hex number into masks. Only the D part reaches the
// result; the others are checked and dropped. ModeOf takes such a list, sorts its trustees with
// ClassOf, maps their masks with Bits and subtracts what is denied. The two entry points share
// only constant tables.
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kReadData = 0x1;     // list folder
constexpr uint32_t kWriteData = 0x2;    // add file
constexpr uint32_t kAppendData = 0x4;   // add sub-folder
constexpr uint32_t kExecute = 0x20;     // traverse

// std::less<> lets ParseCodes look up a string_view without building a string. "WD" here is a
// right; in ClassOf the same letters are a trustee, so the ACE field decides the meaning.
const std::map<std::string, uint32_t, std::less<>>& RightNames() {
  static const std::map<std::string, uint32_t, std::less<>> m = {
      {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
      {"FA", 0x1F01FF},    {"FR", 0x120089},     {"FW", 0x120116},      {"FX", 0x1200A0},
      {"RC", 0x20000},     {"SD", 0x10000},      {"WD", 0x40000},       {"WO", 0x80000},
      {"KA", 0xF003F},     {"KR", 0x20019},      {"KW", 0x20006},       {"KX", 0x20019},
  };
  return m;
}

const std::map<std::string, uint32_t, std::less<>>& FlagNames() {
  static const std::map<std::string, uint32_t, std::less<>> m = {
      {"OI", kObjectInherit}, {"CI", kContainerInherit}, {"NP", kNoPropagate},
      {"IO", kInheritOnly},   {"ID", kInherited},
  };
  return m;
}

// Two-letter codes, concatenated ("OICI", "FA").
bool ParseCodes(std::string_view s, const std::map<std::string, uint32_t, std::less<>>& names, uint32_t& out) {
  // An empty string is valid and gives 0, as for an ACE without flags. After a failure out may
  // still hold the codes before the bad one, so callers must not use it.
  out = 0;
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto it = names.find(s.substr(i, 2));
    if (it == names.end()) return false;
    out |= it->second;
  }
  return true;
}

bool ParseRights(std::string_view s, uint32_t& out) {
  // A bare "0x" is too short for this branch and then fails as an unknown code.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    out = 0;
    for (char c : s.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      // For "0x1F" out goes 0, 1, then 1 * 16 + 15 = 31.
      out = out * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                        : std::tolower(c) - 'a' + 10);
    }
    return true;
  }
  return ParseCodes(s, RightNames(), out);
}

// Checks the shape only: an unlisted pair such as "ZZ" passes here, and ModeOf later gives it no
// bits.
bool ValidTrustee(std::string_view t) {
  if (t.size() == 2) return std::isupper(static_cast<unsigned char>(t[0])) && std::isupper(static_cast<unsigned char>(t[1]));
  return t.starts_with("S-1-");
}

bool ParseAce(std::string_view body, Ace& ace) {
  const auto parts = base::Split(body, ";");
  // "A;OICI;FA;;;SY" has six fields, two of them empty; those two are not looked at.
  if (parts.size() < 6) return false;
  if (parts[0] == "A") {
    ace.allow = true;
  } else if (parts[0] == "D") {
    ace.allow = false;
  } else {
    return false;
  }
  if (!ParseCodes(parts[1], FlagNames(), ace.flags)) return false;
  if (!ParseRights(parts[2], ace.mask)) return false;
  if (!ValidTrustee(parts[5])) return false;
  ace.trustee = parts[5];
  return true;
}

enum class Class { kOwner, kOthers, kNone };

Class ClassOf(const std::string& trustee) {
  static const char* owner[] = {"SY", "BA", "OW", "CO", "S-1-5-18", "S-1-5-32-544", "S-1-3-0", "S-1-3-4"};
  static const char* others[] = {"BU", "AU", "WD", "IU", "S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-4"};
  for (const char* t : owner) {
    if (trustee == t) return Class::kOwner;
  }
  for (const char* t : others) {
    if (trustee == t) return Class::kOthers;
  }
  return Class::kNone;
}

// FA (0x1F01FF) gives 7 for a folder and 6 for a file, because the execute bit is set for folders
// only.
mode_t Bits(uint32_t mask, bool directory) {
  const bool all = (mask & kGenericAll) != 0;
  mode_t m = 0;
  if (all || (mask & (kReadData | kGenericRead))) m |= 4;
  if (all || (mask & (kWriteData | kAppendData | kGenericWrite))) m |= 2;
  if (directory && (all || (mask & (kExecute | kGenericExecute | kGenericRead)))) m |= 1;
  return m;
}

}  // namespace

Result<SecurityDescriptor> ParseSDDL(std::string_view sddl) {
  SecurityDescriptor sd;
  std::string_view s = sddl;
  while (!s.empty()) {
    if (s.size() < 2 || s[1] != ':') return Fail(ErrInvalidParameter);
    const char part = s[0];
    s.remove_prefix(2);
    // A part runs until the next "X:" outside an ACE (no flag, SID or ACE
    // field holds a colon).
    size_t end = 0;
    // In "O:BAG:SYD:" the text after "O:" stops at the G before a colon, leaving "BA" as the body
    // and "G:SYD:" for the next round.
    int depth = 0;
    for (; end < s.size(); ++end) {
      const char c = s[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && end + 1 < s.size() && s[end + 1] == ':' && (c == 'O' || c == 'G' || c == 'D' || c == 'S')) {
        break;
      }
    }
    std::string_view body = s.substr(0, end);
    s.remove_prefix(end);
    if (part == 'O' || part == 'G') {
      if (!ValidTrustee(body)) return Fail(ErrInvalidParameter);
      continue;
    }
    if (part != 'D' && part != 'S') return Fail(ErrInvalidParameter);
    const size_t open = body.find('(');
    // Without an ACE, open is npos and the whole body is taken as flags.
    const std::string_view flags = body.substr(0, open);
    std::vector<Ace> aces;
    for (std::string_view rest = open == std::string_view::npos ? "" : body.substr(open); !rest.empty();) {
      if (rest[0] != '(') return Fail(ErrInvalidParameter);
      const size_t close = rest.find(')');
      if (close == std::string_view::npos) return Fail(ErrInvalidParameter);
      Ace ace;
      if (!ParseAce(rest.substr(1, close - 1), ace)) return Fail(ErrInvalidParameter);
      aces.push_back(std::move(ace));
      rest.remove_prefix(close + 1);
    }
    for (std::string_view f = flags; !f.empty();) {
      // Flags may be run together: "PAI" is taken as P, then AI.
      if (f.starts_with("P")) {
        if (part == 'D') sd.dacl_protected = true;
        f.remove_prefix(1);
      } else if (f.starts_with("AI") || f.starts_with("AR")) {
        f.remove_prefix(2);
      } else if (f.starts_with("NO_ACCESS_CONTROL")) {
        f.remove_prefix(17);
      } else {
        return Fail(ErrInvalidParameter);
      }
    }
    // "D:" alone sets has_dacl with an empty list, and a later D part replaces the list of an
    // earlier one.
    if (part == 'D') {
      sd.has_dacl = true;
      sd.dacl = std::move(aces);
    }
  }
  return sd;
}

// Denied bits are removed wherever the deny entry stands in the list. For a folder with FA to SY
// and 0x21 to BU, owner is 7 and others 5, so the mode is 0755; the same list on a file gives
// 0644.
mode_t ModeOf(const std::vector<Ace>& dacl, bool directory) {
  mode_t owner_allow = 0, owner_deny = 0, others_allow = 0, others_deny = 0;
  bool creator_owner = false;
  for (const auto& ace : dacl) {
    // Must come before the inherit-only skip: an entry for the creator that applies to children
    // only still counts for the sticky bit below.
    if (ace.trustee == "CO" || ace.trustee == "S-1-3-0") creator_owner = true;
    if (ace.flags & kInheritOnly) continue;  // applies to children only
    const mode_t b = Bits(ace.mask, directory);
    switch (ClassOf(ace.trustee)) {
      case Class::kOwner: (ace.allow ? owner_allow : owner_deny) |= b; break;
      case Class::kOthers: (ace.allow ? others_allow : others_deny) |= b; break;
      case Class::kNone: break;
    }
  }
  const mode_t owner = owner_allow & ~owner_deny;
  const mode_t others = others_allow & ~others_deny;
  // Group gets the same bits as others, since the list is sorted into two classes only.
  mode_t mode = (owner << 6) | (others << 3) | others;
  // Users who may add files to a folder whose creators own what they create:
  // nobody may remove or rename another's file.
  if (directory && creator_owner && (others & 2)) mode |= S_ISVTX;
  return mode;
}

}  // namespace qmesh::platform::acl

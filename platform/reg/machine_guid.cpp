/*
 * Answers a registry query for MachineGuid out of the system's machine id file. Query checks the
 * arguments, MachineGuid reads and reshapes the id, and the result is printed in the layout of the
 * reg tool; other requests get one of two error answers.
 */
#include "platform/reg/machine_guid.h"

#include <cctype>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"

namespace qmesh::platform::reg {

namespace {

constexpr const char* kCryptographyKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography";

bool EqualFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// The key as reg accepts it: the root abbreviated or spelled out, any case.
bool IsCryptographyKey(std::string_view key) {
  std::string k = base::ToLower(key);
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k == "hklm\\software\\microsoft\\cryptography" || k == base::ToLower(kCryptographyKey);
}

Answer Syntax() {
  return {"", "ERROR: Invalid syntax.\nType \"REG QUERY /?\" for usage.\n", 1};
}

Answer NotFound() {
  return {"", "ERROR: The system was unable to find the specified registry key or value.\n", 1};
}

}  // namespace

std::string MachineIdFile() {
  const std::string over = base::Getenv("QMESH_MACHINE_ID_FILE");
  // An override set to an empty string counts as unset.
  return over.empty() ? "/etc/machine-id" : over;
}

Result<std::string> MachineGuid() {
  QM_TRY(const std::string raw, base::ReadFile(MachineIdFile()));
  const std::string id = base::ToLower(base::TrimSpace(raw));
  if (id.size() != 32) return Fail("machine id is not 32 hexadecimal digits");
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail("machine id is not 32 hexadecimal digits");
  }
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

Answer Query(const std::vector<std::string>& args) {
  if (args.empty()) return Syntax();
  if (!EqualFold(args[0], "query")) return Syntax();
  // "query" alone is a syntax error; with a key but any other form than /v and a name, the answer
  // is not found.
  if (args.size() != 4 || !EqualFold(args[2], "/v")) return args.size() < 2 ? Syntax() : NotFound();
  if (!IsCryptographyKey(args[1]) || !EqualFold(args[3], "MachineGuid")) return NotFound();
  auto guid = MachineGuid();
  if (!guid) return NotFound();
  Answer a;
  // The heading shows the root spelled out even when the caller wrote HKLM.
  a.out = fmt::format("\r\n{}\r\n    MachineGuid    REG_SZ    {}\r\n\r\n", kCryptographyKey, *guid);
  return a;
}

}  // namespace qmesh::platform::reg

#include "platform/process/query.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include "base/file.h"
#include "base/strings.h"

namespace qmesh::platform::process {

Result<HANDLE> OpenProcess(uint32_t, bool, uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return Fail("OpenProcess: The parameter is incorrect.");
  auto fd = OpenPidfd(static_cast<pid_t>(pid));
  if (!fd) return Fail(Wrapf(fd.error(), "OpenProcess: {}", fd.error()));
  auto h = std::make_shared<ProcessHandle>(static_cast<pid_t>(pid), std::move(*fd));
  // A zombie has no image or ids left to read.
  if (!h->Alive()) return Fail("OpenProcess: process has ended");
  return h;
}

namespace {

// Reads what `read` gives for the pid, and checks afterwards that the
// process the handle holds is still the one the pid names.
Result<std::string> ReadOf(const HANDLE& p, Result<std::string> (*read)(pid_t)) {
  if (!p) return Fail("The handle is invalid.");
  QM_TRY(std::string out, read(p->Pid()));
  if (!p->Alive()) return Fail("process has ended");
  return out;
}

Result<std::string> StatusText(pid_t pid) { return base::ReadFile("/proc/" + std::to_string(pid) + "/status"); }

// The second (effective) value of a "Uid:"/"Gid:" line of /proc/<pid>/status.
std::optional<uint32_t> EffectiveId(const std::string& status, std::string_view key) {
  for (const std::string& lineText : base::Split(status, "\n")) {
    std::string_view line = lineText;
    if (!line.starts_with(key)) continue;
    auto fields = base::Fields(line.substr(key.size()));
    if (fields.size() < 2) return std::nullopt;
    uint32_t v = 0;
    for (char c : fields[1]) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> QueryFullProcessImageNameW(const HANDLE& process, uint32_t) {
  return ReadOf(process, ProcessExecutable);
}

Result<wts::Token> OpenProcessToken(const HANDLE& process, uint32_t) {
  QM_TRY(const std::string status, ReadOf(process, StatusText));
  auto uid = EffectiveId(status, "Uid:");
  auto gid = EffectiveId(status, "Gid:");
  if (!uid || !gid) return Fail("OpenProcessToken: no ids in the process status");
  wts::Token t{*uid, *gid, 0};
  if (auto s = wts::ProcessIdToSessionId(static_cast<uint32_t>(process->Pid()))) t.session = *s;
  return t;
}

bool GetTokenInformation(const wts::Token& token, uint32_t infoClass, std::vector<uint8_t>* out, uint32_t length,
                         uint32_t* returned) {
  if (infoClass != kTokenIntegrityLevelClass) return false;
  // TOKEN_MANDATORY_LABEL {PSID Sid; DWORD Attributes; padding} then the SID:
  // revision 1, one sub-authority, authority 16 (big-endian, 6 bytes), RID.
  constexpr uint32_t kSize = 16 + 12;
  if (returned) *returned = kSize;
  if (out == nullptr || length < kSize) return false;
  std::vector<uint8_t> b(kSize, 0);
  b[8] = 0x20;  // SE_GROUP_INTEGRITY
  b[16] = 1;
  b[17] = 1;
  b[23] = 16;
  const uint32_t rid = wts::TokenIntegrityLevel(token);
  for (int i = 0; i < 4; ++i) b[24 + i] = static_cast<uint8_t>(rid >> (8 * i));
  *out = std::move(b);
  return true;
}

void CloseHandle(HANDLE& h) { h.reset(); }

}  // namespace qmesh::platform::process

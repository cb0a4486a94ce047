// The Windows service host: the control handler, the process-token
// hardening it does first, and the names it logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/privileges/privileges.h"
#include "platform/scm/scm.h"

namespace qmesh::cmd {

inline constexpr const char* kServiceName = "Quillmesh";
inline constexpr int kServicePort = 9876;

// The service control handler.
class qmeshService : public platform::scm::Handler {
 public:
  platform::scm::ExecuteResult Execute(const std::vector<std::string>& args, platform::scm::RequestQueue& requests,
                                       const platform::scm::StatusReporter& report) override;
};

std::string scmControlName(uint32_t code);
// The session id of a session-change request (0 without event data).
uint32_t parseSessionChange(const platform::scm::ChangeRequest& r);

// Token operations, replaceable so tests need not give up their own privileges.
struct TokenAPI {
  std::function<Result<platform::privileges::Token>(uint32_t access)> open;
  std::function<void(platform::privileges::Token&)> close;
  std::function<Status(const platform::privileges::Token&, std::vector<uint8_t>*, uint32_t*)> get_information;
  std::function<Result<std::string>(const platform::privileges::Luid&, size_t)> lookup_name;
  std::function<Result<platform::privileges::Luid>(const std::string&)> lookup_value;
  std::function<Result<uint32_t>(const platform::privileges::Token&, const platform::privileges::Luid&, uint32_t)> adjust;
};
extern TokenAPI tokenAPI;

using PrivilegeEntry = std::pair<platform::privileges::Luid, uint32_t>;

void hardenDaemonPrivileges();
void logEnabledPrivileges(const platform::privileges::Token& token);
Result<bool> disablePrivilegeByName(const platform::privileges::Token& token, const std::string& name);
Result<std::vector<PrivilegeEntry>> getTokenPrivileges(const platform::privileges::Token& token);
Result<std::string> lookupPrivilegeName(const platform::privileges::Luid& luid);

}  // namespace qmesh::cmd

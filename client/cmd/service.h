// The Windows service host: the control handler, the process-token
// hardening it does first, and the names it logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/cmd/services.h"
#include "platform/privileges/privileges.h"
#include "platform/scm/scm.h"

namespace qmesh::cmd {

inline constexpr const char* kServiceName = "Quillmesh";
inline constexpr int kServicePort = 9876;

// The service control handler over the command line's services, which
// must outlive it.
class qmeshService : public platform::scm::Handler {
 public:
  explicit qmeshService(const Services& services) : services_(services) {}
  platform::scm::ExecuteResult Execute(const std::vector<std::string>& args, platform::scm::RequestQueue& requests,
                                       const platform::scm::StatusReporter& report) override;

 private:
  const Services& services_;
};

std::string scmControlName(uint32_t code);
// The session id of a session-change request (0 without event data).
uint32_t parseSessionChange(const platform::scm::ChangeRequest& r);

using PrivilegeEntry = std::pair<platform::privileges::Luid, uint32_t>;

// Through `api` (TokenAPI in services.h), so tests need not give up their
// own privileges.
void hardenDaemonPrivileges(const TokenAPI& api);
void logEnabledPrivileges(const TokenAPI& api, const platform::privileges::Token& token);
Result<bool> disablePrivilegeByName(const TokenAPI& api, const platform::privileges::Token& token,
                                    const std::string& name);
Result<std::vector<PrivilegeEntry>> getTokenPrivileges(const TokenAPI& api, const platform::privileges::Token& token);
Result<std::string> lookupPrivilegeName(const TokenAPI& api, const platform::privileges::Luid& luid);

}  // namespace qmesh::cmd

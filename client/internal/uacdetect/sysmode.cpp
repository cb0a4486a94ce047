// The fallback mode's report to the service.
#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "client/internal/localapi/localapi.h"
#include "client/internal/uacdetect/detector.h"

namespace qmesh::uacdetect {

// Sends through a temporary client that shares the caller's transport, so the caller's own time
// limit is left unchanged. The call waits for the outcome.
void postSystemMode(const localapi::DaemonHTTPClient& client, const std::string& baseURL,
                    const std::string& workerToken, bool enabled, const std::string& desktop,
                    const std::string& reason) {
  base::Json body = base::Json::object();
  body["desktop"] = desktop;
  body["enabled"] = enabled;
  body["reason"] = reason;
  localapi::DaemonRequest req;
  req.method = "POST";
  req.url = baseURL + "/screenshare/system-mode";
  req.headers.emplace_back("Content-Type", "application/json");
  // An empty token leaves the header out instead of sending a bare "Bearer ".
  if (!workerToken.empty()) req.headers.emplace_back("Authorization", "Bearer " + workerToken);
  req.body = base::ToJSON(body);
  // The reports have a shorter bound than the worker's other requests.
  localapi::DaemonHTTPClient shortClient(std::chrono::seconds(2), client.Transport());
  auto res = shortClient.Do(req);
  // The error stops here: the caller gets no result and the report is not sent again.
  if (!res) base::LogLine(fmt::format("[fallback-mode] system-mode POST failed: {}", res.error()));
}

}  // namespace qmesh::uacdetect

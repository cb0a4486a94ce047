// What the connection-manager window does apart from drawing: its
// parameters, the calls to the local API with their diagnostics, the
// throughput label of a row and the log tails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::localapi {
class RoundTripper;
}

namespace qmesh::manage {

// -Url, -LogPath, -IconPath, -TokenPath (names in any case), each optional.
struct Params {
  std::string url, logPath, iconPath, tokenPath;
};
Result<Params> parseParams(const std::vector<std::string>& args);
// True when the first argument asks for the usage (--help, -help, -h, -?, /?).
bool wantsHelp(const std::vector<std::string>& args);
extern const char* const kUsage;

// The HTTP status of a failed call's answer (0 when there was none).
int httpStatusOf(const Error& e);

// One line "manage: <text>" on standard error.
void diag(const std::string& text);
// Where the local API's "manage: <text>" lines go.
using DiagSink = std::function<void(const std::string& line)>;

// The error chain as "[1] Type: message | [2] ...", at most 6 levels.
std::string errorText(const Error& e);

// The label of the "Bandwidth" cell; `entry` is the site's /tunnels/stats
// entry or nullptr when it has none.
std::string throughputLabel(bool connected, const base::Json* entry);

// The last `n` lines of `data`, joined with CR LF.
std::string tailLines(std::string_view data, size_t n);
// What a log box shows for `path`.
std::string loadLogText(const std::string& path);

inline constexpr std::string_view kApiBase = "https://127.0.0.1:9876";
inline constexpr std::chrono::seconds kApiTimeout{8};

// The local API as the window calls it: the fixed port, no keep-alive, 8 s,
// the token from -TokenPath when it could be read.
class Api {
 public:
  // Reads the token once (missing or empty: requests go without one). Its
  // diagnostics go to `sink`, standard error without one.
  explicit Api(const std::string& token_path, std::shared_ptr<localapi::RoundTripper> transport = nullptr,
               DiagSink sink = nullptr);
  // A 2xx answer's body as JSON (null when empty); any failure as its text.
  Result<base::Json> Call(const std::string& method, const std::string& path,
                          const std::optional<base::Json>& body = std::nullopt);
  const std::string& token() const { return token_; }

 private:
  void Diag(const std::string& text) const { sink_("manage: " + text); }

  DiagSink sink_;
  std::string token_;
  std::shared_ptr<localapi::RoundTripper> transport_;
};

}  // namespace qmesh::manage

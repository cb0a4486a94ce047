/*
 * Decides which pages may use the bridge and where setup scripts may come from. Text is first
 * split into scheme, host and port, and the rules compare those parts, never raw prefixes. Both
 * checks accept the control plane's own origin and the default domain; the origin check also
 * admits http loopback pages and requests without an Origin. Text that does not parse is refused.
 */
#include "base/defaults.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/dashboard/dashboard_internal.h"

namespace qmesh::daemon::dashboard {

namespace {

// scheme "://" host [":" port], nothing more; scheme and host lower-cased.
std::optional<Origin> ParseOrigin(std::string_view text, bool allow_path) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(text.substr(0, sep));
  for (char c : o.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (allow_path) rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find_first_of("/?#@ \t\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8080" gives host "[::1]" and port "8080".
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      o.has_port = true;
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    o.has_port = true;
  }
  // An IPv6 address without brackets still has a colon after the split at the last one, and is
  // refused.
  if (host.empty() || (host.find(':') != std::string_view::npos && host.front() != '[')) return std::nullopt;
  if (o.has_port) {
    // At most five digits, so std::stoi below cannot overflow.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    o.port = std::stoi(std::string(port));
    if (o.port > 65535) return std::nullopt;
  }
  o.host = base::ToLower(host);
  return o;
}

int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

bool SameAsServer(const Origin& o, std::string_view server_url) {
  if (server_url.empty()) return false;
  auto s = ParseOrigin(server_url, /*allow_path=*/true);
  if (!s) return false;
  const int op = o.has_port ? o.port : DefaultPort(o.scheme);
  const int sp = s->has_port ? s->port : DefaultPort(s->scheme);
  return o.scheme == s->scheme && o.host == s->host && op == sp;
}

// The hosted dashboard and the instances below it: https only, so that a
// page served in clear on the user's network cannot drive the bridge.
bool UnderDomain(const Origin& o, std::string_view domain) {
  if (o.has_port || o.scheme != "https" || domain.empty()) return false;
  const std::string d = base::ToLower(domain);
  if (o.host == d) return true;
  // The dot keeps out names that merely end in the domain's text, and the length check requires
  // something before the dot.
  return o.host.size() > d.size() + 1 && o.host.ends_with("." + d);
}

}  // namespace

std::optional<Origin> parseOrigin(std::string_view text) { return ParseOrigin(text, false); }

bool originAllowed(std::string_view origin, std::string_view server_url, std::string_view domain) {
  if (origin.empty()) return true;
  auto o = ParseOrigin(origin, false);
  if (!o) return false;
  if (o->scheme == "http" && (o->host == "localhost" || o->host == "127.0.0.1")) return true;
  return SameAsServer(*o, server_url) || UnderDomain(*o, domain);
}

bool checkDashboardOrigin(const Bridge& bridge, const http::Request& req) {
  const std::string_view origin = req.Header("Origin");
  if (originAllowed(origin, bridge.ServerURL(), base::kDefaultControlPlaneDomain)) return true;
  base::Logf("Rejected WebSocket from origin: {}", origin);
  return false;
}

bool scriptURLAllowed(std::string_view url, std::string_view server_url, std::string_view domain) {
  auto o = ParseOrigin(url, /*allow_path=*/true);
  // No loopback exemption here: a local address passes just when it is the configured server.
  if (!o || o->scheme != "https") return false;
  return SameAsServer(*o, server_url) || UnderDomain(*o, domain);
}

}  // namespace qmesh::daemon::dashboard

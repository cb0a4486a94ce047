/*
 * Fills the Platform with the system's program runner, name resolver, adapter and device, and
 * turns a Config into a running tunnel. Start hands both to a wgBackend and, once its Init
 * succeeds, wraps it in the Tunnel handle. The handle's Stats goes through a second interface that
 * it looks up on the backend at run time.
 */
#include "client/internal/tunnel/tunnel.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"
#include "client/internal/tunnel/wg_backend.h"
#include "platform/exec/exec.h"

namespace qmesh::tunnel {

namespace {

Status RunProgram(const std::string& name, const std::vector<std::string>& args) {
  const auto out = platform::exec::CombinedOutput(name, args);
  if (out.ok()) return Ok();
  // The arguments are joined only for the error text; the program itself gets them as separate
  // strings, so the join needs no quoting.
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return Fail(Wrapf(*out.error, "{} {}: {} ({})", name, joined, base::TrimSpace(out.output), *out.error));
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is enough: with none set, getaddrinfo may repeat an address for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Failf("lookup {}: {}", host, rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // Skips repeats but keeps the resolver's order, so answers A, B, A become A, B.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Platform SystemPlatform() {
  return Platform{
      .runCommand = RunProgram,
      .lookupHost = ResolveHost,
      .newAdapter = [](std::string_view name, std::string_view tunnel_type,
                       int mtu) { return platform::wintun::CreateAdapter(name, tunnel_type, mtu); },
      .newDevice = wg::NewDevice,
  };
}

void to_json(nlohmann::ordered_json& j, const PeerStats& s) {
  j = base::Json{{"publicKey", s.PublicKey},
                 {"rxBytes", s.RxBytes},
                 {"txBytes", s.TxBytes},
                 {"lastHandshakeUnix", s.LastHandshakeUnix},
                 {"endpoint", s.Endpoint}};
}

Result<std::vector<PeerStats>> Tunnel::Stats() {
  // TunnelBackend and StatsProvider are unrelated types, so only a cast on the live object shows
  // whether this backend has counters. SupportsStats makes the same test.
  auto* provider = dynamic_cast<StatsProvider*>(backend_.get());
  if (provider == nullptr) return Fail(Wrap(ErrNotSupported, "Stats"));
  return provider->Stats();
}

bool Tunnel::SupportsStats() const { return dynamic_cast<StatsProvider*>(backend_.get()) != nullptr; }

Result<std::shared_ptr<Tunnel>> Start(const Config& cfg, const Platform& platform) {
  auto backend = std::make_shared<wgBackend>(platform);
  // A failed Init returns here, before a handle exists, and the backend goes with its last
  // reference.
  QM_CHECK(backend->Init(cfg));
  return std::make_shared<Tunnel>(backend);
}

}  // namespace qmesh::tunnel

namespace qmesh::tunnel {

Config StartConfigOf(const config::TunnelConfig& stored) {
  Config c;
  c.SiteName = stored.SiteName;
  c.PrivateKey = stored.PrivateKey;
  c.Address = stored.Address;
  c.ServerPubkey = stored.ServerPubkey;
  c.Endpoint = stored.Endpoint;
  c.AllowedIPs = stored.AllowedIPs;
  return c;
}

}  // namespace qmesh::tunnel

// qmesh-test-seed-tunnel agentId siteName privateKey address serverPubkey
//                        endpoint allowedIps serverUrl
// Stores one tunnel record (secrets sealed as enrolment seals them), so the
// process tests have a site to connect.
#include <cstdio>

#include "client/internal/config/tunnel.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s agentId siteName privateKey address serverPubkey endpoint allowedIps serverUrl\n",
                 argv[0]);
    return 2;
  }
  qmesh::config::TunnelConfig t;
  t.AgentID = argv[1];
  t.SiteName = argv[2];
  t.PrivateKey = argv[3];
  t.Address = argv[4];
  t.ServerPubkey = argv[5];
  t.Endpoint = argv[6];
  t.AllowedIPs = argv[7];
  t.ServerURL = argv[8];
  t.AgentToken = "agent-token";
  if (auto st = qmesh::config::SaveTunnel(t); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().what());
    return 1;
  }
  return 0;
}

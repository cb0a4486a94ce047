// One request from each kind of client to URL, for the trust test: the local
// API client (bearer token and cert.pem of this process's machine) and the
// control plane's admin client. Prints "local api: ..." and
// "control plane: ..." with "answered" or "failed: <why>".
#include <iostream>

#include "client/internal/api/api.h"
#include "client/internal/localapi/localapi.h"

int main(int argc, char** argv) {
  using namespace qmesh;
  if (argc != 2) {
    std::cerr << "usage: localapi-trust-probe URL\n";
    return 2;
  }
  const std::string url = argv[1];
  auto local = localapi::newDaemonHTTPClient(localapi::kDaemonCallTimeout, std::make_shared<localapi::TokenSource>(),
                                            localapi::newDaemonBareTransport())
                   .Get(url + "/health");
  std::cout << "local api: " << (local ? "answered" : "failed: " + local.error().message()) << "\n";
  auto admin = api::New(url, "probe-key").Do("GET", "/trust-probe");
  const bool answered = admin || api::AsAPIError(admin.error()) != nullptr;
  std::cout << "control plane: " << (answered ? "answered" : "failed: " + admin.error().message()) << "\n";
  return 0;
}

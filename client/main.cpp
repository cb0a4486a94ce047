#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "client/cmd/cmd.h"

int main(int argc, char** argv) {
  const int code = qmesh::cmd::Main(argc, argv);
  // Background tasks that are still winding down (a firewall removal, a
  // heartbeat) must not meet destroyed globals: end the process without
  // running static destructors, as a service process is ended anyway.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

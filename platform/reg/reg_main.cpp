// reg: the registry tool's stand-in. Only the machine GUID query answers.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/reg/machine_guid.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto a = qmesh::platform::reg::Query(args);
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  return a.exit_code;
}

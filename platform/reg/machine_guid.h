// The machine GUID of the registry stand-in: /etc/machine-id (32 hex digits)
// written in the registry's 8-4-4-4-12 form.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::reg {

// Where the machine id is read from; QMESH_MACHINE_ID_FILE overrides it so
// tests can give a machine another identity or none.
std::string MachineIdFile();

// The GUID text, or an error when the file is missing or not 32 hex digits.
Result<std::string> MachineGuid();

// Runs the registry tool's command line (without the program name): the
// text for standard output, the text for standard error and the exit code.
struct Answer {
  std::string out;
  std::string err;
  int exit_code = 0;
};
Answer Query(const std::vector<std::string>& args);

}  // namespace qmesh::platform::reg

// The enrolment file (".qmesh"): where to register and with which token.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::config {

struct QmeshFile {
  int64_t Version = 0;   // "version", required (not zero)
  std::string Server;    // "server", required
  std::string Token;     // "token", required
  std::string SiteName;  // "siteName"
  std::string UserName;  // "userName"
};

// Errors: "reading .qmesh file: ...", "parsing .qmesh file: ...",
// "invalid .qmesh file: missing required fields".
Result<QmeshFile> ParseQmeshFile(const std::string& path);

// The record's fields read from a JSON object (or null); `path` names it in
// a field's type error. The required fields are the caller's to check.
Result<QmeshFile> QmeshFileFromJSON(const base::Json& j, const std::string& path);

}  // namespace qmesh::config

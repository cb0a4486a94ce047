// What the routes share with their tests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::daemon::sharing {

// One JSON value decoded from at most `limit` bytes of a body (0: no limit)
// as Go's decoder does: what follows the value is not read; an empty body is
// "EOF", a value cut off "unexpected EOF".
Result<base::Json> decodeBody(std::string_view body, size_t limit);

}  // namespace qmesh::daemon::sharing

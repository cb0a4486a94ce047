// Whether a user's session bus has owners for some well-known names, asked
// by a child of the broker under the user's ids: the bus takes only
// connections made as its user, and switching ids in the broker itself
// would switch every thread of it (glibc applies them process-wide).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::sessiond {

// The names of `names` that nobody owns on the bus at `address`, asked as
// uid/gid within `limit` by `program` (the broker's own, opened under our
// ids); an error when the bus cannot be reached.
Result<std::vector<std::string>> BusNamesMissing(const std::string& program, const std::string& address,
                                                 uint32_t uid, uint32_t gid, const std::vector<std::string>& names,
                                                 std::chrono::milliseconds limit);

// The child's side (`qmesh-sessiond --bus-names-missing ADDRESS NAME...`):
// prints the names nobody owns, one a line, and returns 0; or prints why
// the bus could not be asked and returns 2.
int BusNamesMissingChild(const std::string& address, const std::vector<std::string>& names);

inline constexpr const char* kBusNamesMissingFlag = "--bus-names-missing";

}  // namespace qmesh::sessiond

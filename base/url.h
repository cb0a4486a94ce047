// Escaping of text placed into URLs the client builds.
#pragma once

#include <string>
#include <string_view>

namespace qmesh::base {

// One path segment: letters, digits and "-._~$&+:=@" stay, every other byte
// becomes %XX (upper-case hex). A segment that is "." or ".." has its dots
// escaped too, so it can never step to another path.
std::string EscapePathSegment(std::string_view s);

// A query value: letters, digits and "-._~" stay, a blank becomes "+",
// every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace qmesh::base

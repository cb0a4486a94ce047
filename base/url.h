// Small helpers for URLs and their parts: escaping of text placed into URLs
// the client builds, and the pieces several packages parse with.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qmesh::base {

// One path segment: letters, digits and "-._~$&+:=@" stay, every other byte
// becomes %XX (upper-case hex). A segment that is "." or ".." has its dots
// escaped too, so it can never step to another path.
std::string EscapePathSegment(std::string_view s);

// A query value: letters, digits and "-._~" stay, a blank becomes "+",
// every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// The URL without the slashes at its end ("https://cp.test//" -> "https://cp.test").
std::string TrimTrailingSlashes(std::string s);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// ASCII case-insensitive equality, as header names and schemes compare.
bool EqualFold(std::string_view a, std::string_view b);

// Percent-decoding: a path's (every "%XX" decoded, "+" stays) or, with
// `query`, a query value's ("+" is a blank too). A malformed escape fails
// with "invalid URL escape \"%zz\"" (its first three bytes at most).
[[nodiscard]] Result<std::string> Unescape(std::string_view s, bool query = false);

// "host:port" or "[ipv6]:port" into host (without brackets) and port, with
// the failures worded "address <hp>: missing port in address" (also "too
// many colons", "missing ']'", "unexpected '['/']'"). The port may be empty
// and is not checked further.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace qmesh::base

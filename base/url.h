// Small helpers for URLs and their parts: escaping of text placed into URLs
// the client builds, and the pieces several packages parse with.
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

// The URL without the slashes at its end ("https://cp.test//" -> "https://cp.test").
std::string TrimTrailingSlashes(std::string s);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// ASCII case-insensitive equality, as header names and schemes compare.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qmesh::base

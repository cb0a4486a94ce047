// Small helpers for URLs and their parts, written once for every package.
#pragma once

#include <string>
#include <string_view>

namespace qmesh::base {

// The URL without the slashes at its end ("https://cp.test//" -> "https://cp.test").
std::string TrimTrailingSlashes(std::string s);
// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// ASCII case-insensitive equality, as header names and schemes compare.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qmesh::base

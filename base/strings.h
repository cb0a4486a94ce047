// Small text helpers with Go's semantics where the wire depends on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmesh::base {

// Go's strings.TrimSpace (ASCII white space and the Unicode spaces Go trims).
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

// Go's strings.Split: an empty separator is not supported; "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: split at runs of white space, no empty fields.
std::vector<std::string> Fields(std::string_view s);

std::string ToLower(std::string_view s);

// Go's strconv.Quote (the %q verb of a string).
std::string GoQuote(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point (0xFFFD for an
// invalid byte) and sets len to the bytes consumed (at least 1).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
void AppendRune(std::string& out, char32_t r);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// UTF-8 to UTF-16 and back (Windows' wide texts); invalid sequences and lone
// surrogates become U+FFFD.
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

}  // namespace qmesh::base

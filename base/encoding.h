// Base64, hex, secure random bytes and constant-time comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmesh::base {

using Bytes = std::vector<uint8_t>;

// Standard Base64 with padding.
std::string Base64Encode(std::string_view data);
std::string Base64Encode(const uint8_t* data, size_t n);
// Strict standard Base64 (padding required). Errors read as Go's:
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view data);
std::string HexEncode(const uint8_t* data, size_t n);
Result<std::string> HexDecode(std::string_view text);

// n bytes from the cryptographically secure source.
Result<std::string> RandomBytes(size_t n);
// 2n lower-case hex digits from n secure random bytes.
Result<std::string> RandomHex(size_t n);

// Constant-time equality (the time depends only on the lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites the bytes of a buffer in a way the compiler keeps.
void SecureZero(void* p, size_t n);
inline void SecureZero(std::string& s) { SecureZero(s.data(), s.size()); }

}  // namespace qmesh::base

/*
 * Converts bytes to and from Base64 and hex text, and wraps OpenSSL for random bytes, comparison
 * and wiping. The encoders cannot fail and return plain strings, while the decoders and random
 * calls return a Result. The string_view encoders forward to the pointer versions, and RandomHex
 * chains RandomBytes, HexEncode and SecureZero.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/url.h"

namespace qmesh::base {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64, with -1 for a character outside the alphabet, '=' included.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const uint8_t* d, size_t n) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{d[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    // Two bytes fill 16 of the 18 bits in three symbols, the rest being zero: "fo" is 0x666F00,
    // which gives 25, 38, 60, or "Zm8", and then one '='.
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// Go's StdEncoding.DecodeString: line feeds and carriage returns are skipped,
// everything else must be well formed; the error names the first bad byte.
Result<std::string> Base64Decode(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r') s.push_back(c);
  }
  auto bad = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    // A short last group is reported at the end of the text: "Zm8" fails at byte 3.
    if (s.size() - i < 4) return bad(s.size());
    uint32_t v = 0;
    int symbols = 4;
    for (size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (c == '=') {
        const bool last = i + 4 == s.size();
        // Padding may only be the third or fourth character of the last group, and a third '='
        // needs a fourth. Four characters are known to remain, so s[i + 3] is in range.
        if (j < 2 || !last || (j == 2 && s[i + 3] != '=')) return bad(i + j);
        symbols = static_cast<int>(j);
        break;
      }
      const int val = B64Value(c);
      if (val < 0) return bad(i + j);
      v |= uint32_t(val) << (18 - 6 * j);
    }
    // Strict: the bits a padded quantum leaves unused must be zero.
    if (symbols == 2 && (v & 0xFFFF) != 0) return bad(i + 1);
    // In "Zm9=" the '9' is 61, whose low two bits are 01; they land in the unused byte as 0x40, so
    // byte 2 is reported.
    if (symbols == 3 && (v & 0xFF) != 0) return bad(i + 2);
    // The casts keep the low eight bits, so each shift alone picks out its byte.
    out.push_back(static_cast<char>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<char>(v >> 8));
    if (symbols == 4) out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string HexEncode(const uint8_t* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair. The unsigned cast below keeps bytes from 0x80 up
      // from turning negative.
      const char c = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Failf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(c));
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only with 1; for n = 0 it is not called and the result is empty.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Failf("crypto/rand: RAND_bytes failed (error {})", ERR_get_error());
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  QM_TRY(auto raw, RandomBytes(n));
  std::string hex = HexEncode(raw);
  // The raw bytes are as secret as the hex made from them, so this copy is wiped before its memory
  // is freed.
  SecureZero(raw);
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace qmesh::base

/*
 * Walks UTF-8 text one code point at a time and builds trimming, field splitting, quoting and
 * UTF-16 conversion on that walk. DecodeRune is the centre: it reports a bad sequence as 0xFFFD
 * with length 1, so the loops built on it always advance and end. The same pair tells a broken
 * byte from a real U+FFFD, which takes three bytes. AppendRune goes the other way, from code point
 * to bytes. Nothing is kept between calls.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace qmesh::base {

namespace {

// Takes decoded code points, not bytes: a lone byte 0x85 or 0xA0 decodes to 0xFFFD and is no
// space.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Close to Go's unicode.IsPrint for what crosses this system's wire: control
// characters, surrogates, non-characters and the line/paragraph separators
// are escaped; the rest is shown as is.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

// Needs i < s.size(), as s[i] is read unchecked. len stays 1 on each failure, so only the lead
// byte is consumed and the bytes after it are judged on their own.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  char32_t r;
  char32_t min;
  // The lead byte gives the number of continuation bytes, the first payload bits and the smallest
  // value that needs this length. For C3 A9, r starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) { need = 1; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; r = b0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  // The last byte needed sits at i + need, so a sequence cut off by the end of the text is refused
  // before any read past it.
  if (i + need >= s.size()) return 0xFFFD;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below its min of 0x80, so it is overlong; ED A0 80 decodes to the
  // surrogate 0xD800. Both are well formed bit by bit and are caught only here.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = static_cast<size_t>(need) + 1;
  return r;
}

// Does not check r: a surrogate would come out as three bytes that DecodeRune refuses, so callers
// replace it first, as FromUTF16 does.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, and four bytes give two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    i += len;
    if (r >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits, 0x3D, give 0xD83D and its
      // lower ten, 0x200, give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    // Only a high surrogate directly followed by a low one forms a pair, and the low one is then
    // skipped. Otherwise the next unit gets its own turn: D800 followed by "b" gives U+FFFD and
    // "b".
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = 0xFFFD;
    }
    AppendRune(out, r);
  }
  return out;
}

// The result is a view into s and is valid only as long as that text.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    const char32_t r = DecodeRune(s, b, len);
    if (!IsSpaceRune(r)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Walk back to the start of the last rune.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    const char32_t r = DecodeRune(s, start, len);
    // If the decoded length does not reach e, the tail is not one whole rune. In "x \x80" the walk
    // back lands on the space, whose length 1 falls short of e, so the stray byte and the space
    // stay.
    if (start + len != e || !IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t at = s.find(sep, pos);
    // An empty separator is found at pos itself and would never move it on, so it ends the loop
    // with the whole text as one piece.
    if (at == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means no field is open; otherwise this is where the current field began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// Changes ASCII letters only; the bytes of longer sequences lie outside A to Z and pass through.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    // A real U+FFFD has length 3 and is printed as is further down; only a broken byte is written
    // by its value.
    if (r == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qmesh::base

/*
 * Text helpers for URLs and network addresses: percent-escaping and its reverse, ASCII case
 * folding, and splitting "host:port". The escapers work byte by byte, so a multi-byte UTF-8
 * character becomes several escapes. Unescape and SplitHostPort return an error for malformed
 * input instead of a best guess.
 */
#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace qmesh::base {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The high four bits come first: '/' is 0x2F and becomes "%2F". The byte must be unsigned, or one
// above 127 would give a negative index.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  // Left plain, these two would be read as steps within the path, so their dots are escaped
  // although dots are otherwise kept.
  if (s == "." || s == "..") {
    for (unsigned char c : s) AppendEscaped(out, c);
    return out;
  }
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// A space becomes "+", so a real plus must be escaped as "%2B" to stay distinct.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// With query set, "+" is read as a space; otherwise it stays a plus.
Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie within the text, so "%4" at the end is an error. The message quotes
      // at most three characters from the percent sign.
      const int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Failf("invalid URL escape {}", GoQuote(s.substr(i, std::min<size_t>(3, s.size() - i))));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Brackets let a host contain colons: "[::1]:80" gives "::1" and "80". The port is not checked to
// be a number, and either part may be empty, as in ":80".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  // Where the stray-bracket checks start. For "[::1]:80" they become 1 and 5, just past the
  // legitimate "[" and "]".
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket; "[::1]:80:90" fails here.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // A bare "::1" is refused, since its last colon could belong to the host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

}  // namespace qmesh::base

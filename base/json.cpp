/*
 * Turns JSON trees into text and text into trees, following Go's encoding/json in layout and error
 * wording. Writing recurses through Write, with strings going to AppendQuoted and floats to
 * FormatJSONFloat. For reading, SyntaxChecker walks the bytes first and words any syntax fault,
 * and nlohmann builds a tree only from text that passed; DecodeJSONValue uses the same checker to
 * cut off the first value. JsonFields then pulls typed fields out of a parsed object: a failed
 * read yields a zero value and the first error is kept, so callers read on and ask status() at the
 * end.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII is handled byte by byte and the rest rune by rune, so i moves by 1 or by the length
// DecodeRune reports.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        out.push_back(static_cast<char>(c));
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
      }
      ++i;
      continue;
    }
    size_t len;
    const char32_t r = DecodeRune(s, i, len);
    // Length 1 tells an undecodable byte from a real U+FFFD in the text, which takes three bytes
    // and is copied unchanged below.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void Write(std::string& out, const Json& v, const JsonStyle& st, size_t depth);

void Newline(std::string& out, const JsonStyle& st, size_t depth) {
  out.push_back('\n');
  out += st.prefix;
  for (size_t i = 0; i < depth; ++i) out += st.indent;
}

// depth is the level of v itself: children are indented at depth + 1 and the closing bracket at
// depth. The stack grows with the nesting of the tree.
void Write(std::string& out, const Json& v, const JsonStyle& st, size_t depth) {
  // The indent alone decides the layout; a prefix with an empty indent is ignored.
  const bool pretty = !st.indent.empty();
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64 maximum print correctly.
      out += fmt::format("{}", v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FormatJSONFloat(v.get<double>());
      return;
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), st.escape_html);
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Handled before any line break is written, so an empty list stays "[]" in indented output
      // too.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        Write(out, e, st, depth + 1);
      }
      if (pretty) Newline(out, st, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) Newline(out, st, depth + 1);
        AppendQuoted(out, k, st.escape_html);
        out.push_back(':');
        if (pretty) out.push_back(' ');
        Write(out, e, st, depth + 1);
      }
      if (pretty) Newline(out, st, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string FormatJSONFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";  // Go refuses these; never on our wire
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is excluded because it is below 1e-6 and would come out as "0e+00". The bounds are
  // uneven: 1e-6 itself prints as 0.000001, while 1e21 already takes an exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes e-07 as e-07 in 'e' format but encoding/json trims to e-7.
    const size_t e = s.find('e');
    // The size test makes s[e + 2] readable. For "1e-07", e is 1 and the '0' at index 3 goes,
    // giving "1e-7"; "1e-10" has a '1' there and stays. Positive exponents start at 21, so they
    // have no leading zero to trim.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

std::string ToJSON(const Json& value, const JsonStyle& style) {
  std::string out;
  Write(out, value, style, 0);
  return out;
}

std::string ToJSONIndent(const Json& value) {
  JsonStyle st;
  st.indent = "  ";
  return ToJSON(value, st);
}

namespace {

// Go's quoteChar: the byte as a rune in single quotes with strconv's escapes.
std::string QuoteChar(unsigned char c) {
  // GoQuote escapes for double quotes, so the two quote characters need their own answers inside
  // single quotes.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  if (c < 0x80) {
    rune.push_back(static_cast<char>(c));
  } else {
    // Encodes the byte as the code point of the same value: 0xE9 becomes C3 A9, which is U+00E9. A
    // fault on a multi-byte character thus names one byte of it, not the whole character.
    rune.push_back(static_cast<char>(0xC0 | (c >> 6)));
    rune.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  const std::string q = GoQuote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The syntax check Go's decoder runs before it decodes anything: the same
// states, the same words for each fault, and the same nesting limit. It
// keeps its own stack, so no input can exhaust the thread's.
class SyntaxChecker {
 public:
  // State is not reset between texts, so each text needs a fresh checker.
  std::optional<std::string> Check(std::string_view text) {
    for (const char ch : text) {
      Step(static_cast<unsigned char>(ch));
      if (err_) return err_;
    }
    if (end_top_) return std::nullopt;
    // A top-level number, string or literal is known to be over only when another byte follows, so
    // a space is fed in. It completes "12", while an open string swallows it and falls through to
    // the unexpected end.
    Step(' ');
    if (err_) return err_;
    if (end_top_) return std::nullopt;
    return "unexpected end of JSON input";
  }

  // How many bytes the first value takes (leading space included), or the
  // error that ends it before it is whole; nullopt when the text ends first.
  std::optional<size_t> FirstValue(std::string_view text, std::optional<std::string>& err) {
    // end_top_ is tested before err_ because a byte that starts the next value sets both. For
    // "12[3]" the '[' at index 2 ends the number and the result is 2, its complaint dropped; for
    // "{}x" the '}' at index 1 gives 2.
    for (size_t i = 0; i < text.size(); ++i) {
      Step(static_cast<unsigned char>(text[i]));
      // The byte that ends a number or literal is not part of it; a closing
      // bracket or a space is.
      if (end_top_) return err_ ? i : i + 1;
      if (err_) {
        err = err_;
        return 0;
      }
    }
    // This space is not part of the text, so a fault it raises is not passed to err: "12." counts
    // as cut short, not as bad syntax.
    Step(' ');
    if (end_top_) return text.size();
    return std::nullopt;
  }

 private:
  // The number states differ in what may follow: k0 takes no more digits, k1 does; kDot, kE and
  // kESign still need a digit, so a number cannot end there, while kDot0 and kE0 may end.
  enum class St {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop, kInString,
    kInStringEsc, kInStringEscU, kNeg, k1, k0, kDot, kDot0, kE, kESign, kE0, kLiteral,
  };
  // What the innermost open bracket is waiting for. A string ends in the same state whether it is
  // a key or a value; this entry tells them apart.
  enum class Ps : uint8_t { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  // Leaves the state as it is, so no byte may be stepped after a failure; both loops stop at the
  // first one.
  void Fail(unsigned char c, std::string_view context) {
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  }
  void Push(unsigned char c, Ps ps) {
    stack_.push_back(ps);
    // Tested after the push: level 10,000 passes and level 10,001 fails.
    if (stack_.size() > kMaxDepth) Fail(c, "exceeded max depth");
  }
  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      st_ = St::kEndTop;
      end_top_ = true;
    } else {
      st_ = St::kEndValue;
    }
  }

  void Step(unsigned char c) {
    switch (st_) {
      case St::kBeginValueOrEmpty:
        // Spaces are skipped here rather than in BeginValue, which would move to kBeginValue and
        // make "[ ]" an error.
        if (IsSpace(c)) return;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue: return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return;
        if (c == '}') {
          // EndValue accepts nothing but ':' while a key is expected, so the entry is switched
          // first to let '}' close the empty object. After a comma the state is kBeginString,
          // which refuses '}', so a trailing comma fails.
          stack_.back() = Ps::kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case St::kBeginString:
        if (IsSpace(c)) return;
        if (c == '"') {
          st_ = St::kInString;
          return;
        }
        return Fail(c, "looking for beginning of object key string");
      case St::kEndValue: return EndValue(c);
      case St::kEndTop:
        if (!IsSpace(c)) Fail(c, "after top-level value");
        return;
      // Bytes from 0x80 up pass unchecked; ParseJSON leaves their encoding to nlohmann.
      case St::kInString:
        if (c == '"') {
          st_ = St::kEndValue;
        } else if (c == '\\') {
          st_ = St::kInStringEsc;
        } else if (c < 0x20) {
          Fail(c, "in string literal");
        }
        return;
      case St::kInStringEsc:
        if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '\\' || c == '/' || c == '"') {
          st_ = St::kInString;
        } else if (c == 'u') {
          st_ = St::kInStringEscU;
          hex_left_ = 4;
        } else {
          Fail(c, "in string escape code");
        }
        return;
      case St::kInStringEscU:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        if (--hex_left_ == 0) st_ = St::kInString;
        return;
      case St::kNeg:
        if (c == '0') {
          st_ = St::k0;
        } else if (c >= '1' && c <= '9') {
          st_ = St::k1;
        } else {
          Fail(c, "in numeric literal");
        }
        return;
      case St::k1:
        if (IsDigit(c)) return;
        [[fallthrough]];
      // No digit is accepted after a leading zero, so in "01" the '1' is taken as the byte after a
      // finished value and fails there.
      case St::k0:
        if (c == '.') {
          st_ = St::kDot;
        } else if (c == 'e' || c == 'E') {
          st_ = St::kE;
        } else {
          // A number has no closing mark, so the byte that ends it must also be handled as what
          // follows the value, such as the ',' in "[1,2]".
          EndValue(c);
        }
        return;
      case St::kDot:
        if (!IsDigit(c)) return Fail(c, "after decimal point in numeric literal");
        st_ = St::kDot0;
        return;
      case St::kDot0:
        if (IsDigit(c)) return;
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return;
        }
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') {
          st_ = St::kESign;
          return;
        }
        [[fallthrough]];
      case St::kESign:
        if (!IsDigit(c)) return Fail(c, "in exponent of numeric literal");
        st_ = St::kE0;
        return;
      case St::kE0:
        if (IsDigit(c)) return;
        return EndValue(c);
      case St::kLiteral:
        // For "nxll" lit_pos_ is 1, so the error names 'x' and expects 'u'.
        if (c != static_cast<unsigned char>(literal_[lit_pos_])) {
          return Fail(c, fmt::format("in literal {} (expecting {})", literal_, QuoteChar(literal_[lit_pos_])));
        }
        if (++lit_pos_ == literal_.size()) st_ = St::kEndValue;
        return;
    }
  }

  void BeginValue(unsigned char c) {
    if (IsSpace(c)) {
      st_ = St::kBeginValue;
      return;
    }
    switch (c) {
      case '{':
        st_ = St::kBeginStringOrEmpty;
        return Push(c, Ps::kObjectKey);
      case '[':
        st_ = St::kBeginValueOrEmpty;
        return Push(c, Ps::kArrayValue);
      case '"': st_ = St::kInString; return;
      case '-': st_ = St::kNeg; return;
      case '0': st_ = St::k0; return;
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (c >= '1' && c <= '9') {
          st_ = St::k1;
          return;
        }
        return Fail(c, "looking for beginning of value");
    }
  }

  void Literal(std::string_view word) {
    st_ = St::kLiteral;
    literal_ = word;
    // BeginValue has already matched the first letter. The view stays valid because the words are
    // string literals.
    lit_pos_ = 1;
  }

  // Takes the byte after a value and lets the top of the stack decide what is allowed. In {"a":1}
  // the ':' turns kObjectKey into kObjectValue, and the '}' then pops the entry.
  void EndValue(unsigned char c) {
    if (stack_.empty()) {
      st_ = St::kEndTop;
      // Set before the failure below, so FirstValue can tell a whole value followed by something
      // else from a fault inside one.
      end_top_ = true;
      if (!IsSpace(c)) Fail(c, "after top-level value");
      return;
    }
    if (IsSpace(c)) {
      // Leaves the number state, so the '2' in "[1 2]" cannot continue the number and fails as a
      // byte after an array element.
      st_ = St::kEndValue;
      return;
    }
    switch (stack_.back()) {
      case Ps::kObjectKey:
        if (c == ':') {
          stack_.back() = Ps::kObjectValue;
          st_ = St::kBeginValue;
          return;
        }
        return Fail(c, "after object key");
      case Ps::kObjectValue:
        if (c == ',') {
          stack_.back() = Ps::kObjectKey;
          st_ = St::kBeginString;
          return;
        }
        if (c == '}') return Pop();
        return Fail(c, "after object key:value pair");
      case Ps::kArrayValue:
        if (c == ',') {
          st_ = St::kBeginValue;
          return;
        }
        if (c == ']') return Pop();
        return Fail(c, "after array element");
    }
  }

  St st_ = St::kBeginValue;
  std::vector<Ps> stack_;
  std::optional<std::string> err_;
  bool end_top_ = false;
  std::string_view literal_;
  size_t lit_pos_ = 0;
  int hex_left_ = 0;
};

// The text of the number nlohmann refused as out of range.
std::string OverflowingNumber(std::string_view what) {
  // The message carries the number between single quotes, as in parsing '1e99999'; without two
  // quotes the result is empty.
  const size_t open = what.find('\'');
  const size_t close = what.rfind('\'');
  if (open == std::string_view::npos || close <= open) return {};
  return std::string(what.substr(open + 1, close - open - 1));
}

}  // namespace

std::optional<std::string> JSONSyntaxError(std::string_view text) { return SyntaxChecker().Check(text); }

Result<Json> ParseJSON(std::string_view text) {
  // Checking first means syntax faults get Go's words, and the handlers below see only what that
  // check lets through.
  if (auto syntax = JSONSyntaxError(text)) return Fail(*syntax);
  try {
    // out_of_range derives from Json::exception, so its handler has to come first.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::out_of_range& e) {
    // A number beyond float64: Go's decoder refuses it as a type mismatch.
    return Failf("json: cannot unmarshal number {} into Go value of type float64", OverflowingNumber(e.what()));
  } catch (const Json::exception&) {
    // Go's syntax passed it; what nlohmann still refuses is text that is not
    // UTF-8 inside a string.
    return Fail("invalid UTF-8 in string literal");
  }
}

Result<Json> DecodeJSONValue(std::string_view text) {
  std::optional<std::string> err;
  const auto n = SyntaxChecker().FirstValue(text, err);
  if (err) return Fail(*err);
  // No value and no fault: blank text had nothing to read, anything else was cut off inside a
  // value.
  if (!n) return Fail(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? "EOF" : "unexpected EOF");
  // n counts leading space, so the cut starts at 0. For {"a":1} x only the object is parsed and
  // the x is never looked at.
  return ParseJSON(text.substr(0, *n));
}

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    // Signed, unsigned and float values are one kind in Go's messages.
    default: return "number";
  }
}

// Keeps a reference, so the object must outlive this reader and the pointers it hands out. Null is
// accepted as an object without fields; another kind sets the error at once and later reads give
// zero values.
JsonFields::JsonFields(const Json& object, std::string type_name)
    : object_(object), type_name_(std::move(type_name)) {
  if (!object_.is_object() && !object_.is_null()) {
    error_ = Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKindName(object_), type_name_);
  }
}

const Json* JsonFields::Raw(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  // The fallback scan takes the first match in document order. An exact key holding null still
  // counts as found, so with "ID":1 and "id":null, asking for "id" gives nullptr.
  if (it == object_.end()) {
    const std::string want = ToLower(key);
    for (auto jt = object_.begin(); jt != object_.end(); ++jt) {
      if (ToLower(jt.key()) == want) {
        it = jt;
        break;
      }
    }
  }
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Mismatch(std::string_view key, const Json& v, std::string_view want) {
  // Later mismatches are dropped, so the order in which fields are read decides which error is
  // reported.
  if (error_) return;
  error_ = Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonKindName(v), type_name_, key, want);
}

std::string JsonFields::Str(std::string_view key) {
  const Json* v = Raw(key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    Mismatch(key, *v, "string");
    return {};
  }
  return v->get<std::string>();
}

int64_t JsonFields::Int(std::string_view key) {
  const Json* v = Raw(key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Whole floats are taken, so 1e3 reads as 1000 and 1.5 is a mismatch. The bound sits just
    // under 2^63, about 9.22e18, which keeps the cast in range.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  Mismatch(key, *v, "int");
  return 0;
}

double JsonFields::Num(std::string_view key) {
  const Json* v = Raw(key);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  Mismatch(key, *v, "float64");
  return 0;
}

bool JsonFields::Bool(std::string_view key) {
  const Json* v = Raw(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    Mismatch(key, *v, "bool");
    return false;
  }
  return v->get<bool>();
}

std::vector<std::string> JsonFields::StrList(std::string_view key) {
  const Json* v = Raw(key);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    Mismatch(key, *v, "[]string");
    return {};
  }
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      // Names the element's kind and wants string, not []string; one bad element, null included,
      // drops the whole list.
      Mismatch(key, e, "string");
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> JsonFields::OptStr(std::string_view key) {
  if (Raw(key) == nullptr) return std::nullopt;
  // A present value of the wrong type gives an engaged optional holding an empty string, with the
  // mismatch recorded, so callers must check status().
  return Str(key);
}

std::optional<int64_t> JsonFields::OptInt(std::string_view key) {
  if (Raw(key) == nullptr) return std::nullopt;
  return Int(key);
}

// go_type is used only in the mismatch text. The pointer refers into the object given to the
// constructor.
const Json* JsonFields::Object(std::string_view key, std::string_view go_type) {
  const Json* v = Raw(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    Mismatch(key, *v, go_type);
    return nullptr;
  }
  return v;
}

const Json* JsonFields::Array(std::string_view key, std::string_view go_type) {
  const Json* v = Raw(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    Mismatch(key, *v, go_type);
    return nullptr;
  }
  return v;
}

void JsonFields::Merge(const Status& nested) {
  // An earlier error of this record wins over the nested one, keeping the first in reading order.
  if (!error_ && !nested) error_ = nested.error();
}

Status JsonFields::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

}  // namespace qmesh::base

#include "base/json.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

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

void Write(std::string& out, const Json& v, const JsonStyle& st, size_t depth) {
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

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
    return Fail(e.what());
  } catch (const Json::exception& e) {
    // A number too large for a double ("1e999") is not a parse error to the library.
    return Fail(e.what());
  }
}

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

JsonFields::JsonFields(const Json& object, std::string type_name)
    : object_(object), type_name_(std::move(type_name)) {
  if (!object_.is_object() && !object_.is_null()) {
    error_ = Errorf("json: cannot unmarshal {} into Go value of type {}", JsonKindName(object_), type_name_);
  }
}

const Json* JsonFields::Raw(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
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
      Mismatch(key, e, "string");
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::string> JsonFields::OptStr(std::string_view key) {
  if (Raw(key) == nullptr) return std::nullopt;
  return Str(key);
}

std::optional<int64_t> JsonFields::OptInt(std::string_view key) {
  if (Raw(key) == nullptr) return std::nullopt;
  return Int(key);
}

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
  if (!error_ && !nested) error_ = nested.error();
}

Status JsonFields::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

}  // namespace qmesh::base

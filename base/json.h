// JSON as the wire wants it: nlohmann's ordered_json keeps the key order the
// records declare; the writer formats like Go's encoding/json (compact or
// indented, HTML-safe escapes, shortest floats, no ".0" on whole numbers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qmesh::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool escape_html = true;  // <, > and & as \u003c, \u003e, \u0026
  std::string indent;       // empty: compact
  std::string prefix;       // line prefix when indenting
};

// json.Marshal; with an indent, json.MarshalIndent. No trailing line end.
std::string ToJSON(const Json& value, const JsonStyle& style = {});
// json.MarshalIndent(v, "", "  ").
std::string ToJSONIndent(const Json& value);
// Go's JSON form of a float64 ("1", "0.5", "1e+21", "1e-07").
std::string FormatJSONFloat(double v);
// A JSON string literal with Go's escapes.
std::string QuoteJSON(std::string_view s, bool escape_html = true);

// Parses one JSON document; trailing non-space text is an error. Errors
// read as Go's decoder words them ("invalid character 'o' in literal null
// (expecting 'u')", "unexpected end of JSON input", "invalid character '['
// exceeded max depth" past 10,000 levels), and a number beyond float64 is a
// type mismatch ("json: cannot unmarshal number 1e99999 into Go value of
// type float64").
Result<Json> ParseJSON(std::string_view text);
// json.Decoder's Decode: the first value of `text`, what follows it unread.
// Empty or blank text is "EOF", a value cut off "unexpected EOF"; otherwise
// the same checks and words as ParseJSON.
Result<Json> DecodeJSONValue(std::string_view text);
// Go's syntax check alone: its error text, or nullopt when the text is one
// well-formed document.
std::optional<std::string> JSONSyntaxError(std::string_view text);

// The reader under base/json_table.h: records are read through a table, not
// with this directly. Reads an object's fields with Go's decoding rules: an
// absent or null key gives the zero value, keys match exactly first and then
// case-insensitively, and a value of the wrong type is recorded as the first
// error ("json: cannot unmarshal number into Go struct field T.key of type
// string").
class JsonFields {
 public:
  JsonFields(const Json& object, std::string type_name);

  std::string Str(std::string_view key);
  int64_t Int(std::string_view key);
  double Num(std::string_view key);
  bool Bool(std::string_view key);
  std::vector<std::string> StrList(std::string_view key);
  // The raw value, or nullptr when absent or null.
  const Json* Raw(std::string_view key) const;
  // Nullable (pointer) fields: nullopt when absent or null.
  std::optional<std::string> OptStr(std::string_view key);
  std::optional<int64_t> OptInt(std::string_view key);
  // A nested object or list, or nullptr when absent, null or of another kind
  // (then recorded as a mismatch with `go_type` as the field's type).
  const Json* Object(std::string_view key, std::string_view go_type);
  const Json* Array(std::string_view key, std::string_view go_type);
  // Keeps the first error of a nested record's decoding.
  void Merge(const Status& nested);

  bool ok() const { return !error_; }
  Status status() const;

 private:
  void Mismatch(std::string_view key, const Json& v, std::string_view want);
  const Json& object_;
  std::string type_name_;
  std::optional<Error> error_;
};

// Go's name of a JSON value's kind in unmarshal errors.
std::string_view JsonKindName(const Json& v);

}  // namespace qmesh::base

// One table of fields per wire record, used both to encode it (keys in
// table order, Go's omitempty where marked) and to decode it with Go's
// encoding/json rules through JsonFields (absent or null keys leave the zero
// value, or with KeepAbsent() what the record held; the first type mismatch
// is the error; unknown keys are ignored, as Go does). A record's key, member
// and omitempty flag are written once. A record that is only read declares
// its fields the same way; encoding it is never asked for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::base {

// Go's name of an integer type of the same width and sign.
template <typename I>
std::string GoIntName() {
  return fmt::format("{}int{}", std::is_signed_v<I> ? "" : "u", sizeof(I) * 8);
}

template <typename T>
class JsonTable {
 public:
  // `go_type` names the record in errors ("agentapi.WgConfig").
  explicit JsonTable(std::string go_type) : go_type_(std::move(go_type)) {}

  const std::string& GoType() const { return go_type_; }

  JsonTable& Str(const char* key, std::string T::*m, bool omitempty = false) {
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (!omitempty || !(v.*m).empty()) j[key] = v.*m;
                       },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.Str(key); }});
    return *this;
  }

  template <typename I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  JsonTable& Int(const char* key, I T::*m, bool omitempty = false) {
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (!omitempty || v.*m != 0) j[key] = static_cast<int64_t>(v.*m);
                       },
                       [=](JsonFields& f, const std::string& path, T& o) {
                         const int64_t v = f.Int(key);
                         // A narrower member takes only what it holds, as Go's decoder does.
                         if constexpr (!std::is_same_v<I, int64_t>) {
                           if (!std::in_range<I>(v)) {
                             f.Merge(Fail(Errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type {}",
                                                 v, path, key, GoIntName<I>())));
                             return;
                           }
                         }
                         o.*m = static_cast<I>(v);
                       }});
    return *this;
  }

  JsonTable& Bool(const char* key, bool T::*m, bool omitempty = false) {
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (!omitempty || v.*m) j[key] = v.*m;
                       },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.Bool(key); }});
    return *this;
  }

  // float64.
  JsonTable& Num(const char* key, double T::*m, bool omitempty = false) {
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (!omitempty || v.*m != 0) j[key] = v.*m;
                       },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.Num(key); }});
    return *this;
  }

  // A string key read for its type only: a wrong type is the error, the
  // value is not kept and never written.
  JsonTable& StrChecked(const char* key) {
    fields_.push_back({key, nullptr, [=](JsonFields& f, const std::string&, T&) { (void)f.Str(key); }});
    return *this;
  }

  // Nullable (pointer) fields: null when unset.
  JsonTable& OptStr(const char* key, std::optional<std::string> T::*m) {
    fields_.push_back({key, [=](Json& j, const T& v) { j[key] = (v.*m) ? Json(*(v.*m)) : Json(nullptr); },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.OptStr(key); }});
    return *this;
  }
  JsonTable& OptInt(const char* key, std::optional<int64_t> T::*m) {
    fields_.push_back({key, [=](Json& j, const T& v) { j[key] = (v.*m) ? Json(*(v.*m)) : Json(nullptr); },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.OptInt(key); }});
    return *this;
  }
  JsonTable& OptBool(const char* key, std::optional<bool> T::*m) {
    fields_.push_back({key, [=](Json& j, const T& v) { j[key] = (v.*m) ? Json(*(v.*m)) : Json(nullptr); },
                       [=](JsonFields& f, const std::string&, T& o) {
                         o.*m = f.Raw(key) ? std::optional<bool>(f.Bool(key)) : std::nullopt;
                       }});
    return *this;
  }

  // Any value (interface{}), kept as `convert` makes it; null when absent.
  // With `object_type` only an object (or null) is taken, another kind is a
  // mismatch against that type.
  JsonTable& Any(const char* key, Json T::*m, std::function<Json(const Json&)> convert = nullptr,
                 const char* object_type = nullptr) {
    fields_.push_back({key, [=](Json& j, const T& v) { j[key] = v.*m; },
                       [=](JsonFields& f, const std::string&, T& o) {
                         const Json* raw = object_type ? f.Object(key, object_type) : f.Raw(key);
                         o.*m = raw == nullptr ? Json(nullptr) : convert ? convert(*raw) : *raw;
                       }});
    return *this;
  }

  // Absent or null keys leave what the record held (Go's rule when decoding
  // into a filled value) instead of its zero value.
  JsonTable& KeepAbsent() {
    keep_absent_ = true;
    return *this;
  }

  // A check of the decoded record, run once every field read cleanly; its
  // error is the decoding's.
  JsonTable& Check(std::function<Status(const T&)> check) {
    checks_.push_back(std::move(check));
    return *this;
  }

  // Go writes a nil slice as null; an empty list stands for nil.
  JsonTable& StrList(const char* key, std::vector<std::string> T::*m, bool omitempty = false) {
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (omitempty && (v.*m).empty()) return;
                         j[key] = (v.*m).empty() ? Json(nullptr) : Json(v.*m);
                       },
                       [=](JsonFields& f, const std::string&, T& o) { o.*m = f.StrList(key); }});
    return *this;
  }

  // A nested record, always written; absent or null decodes to zero.
  template <typename U>
  JsonTable& Object(const char* key, U T::*m, const JsonTable<U>& sub) {
    const JsonTable<U>* s = &sub;
    fields_.push_back({key, [=](Json& j, const T& v) { j[key] = s->Encode(v.*m); },
                       [=](JsonFields& f, const std::string& path, T& o) {
                         if (const Json* obj = f.Object(key, s->GoType()))
                           f.Merge(s->DecodeAt(*obj, fmt::format("{}.{}", path, key), o.*m));
                       }});
    return *this;
  }

  // A list of records (null when empty); an element that is neither an
  // object nor null is a type mismatch and ends the list's decoding.
  template <typename U>
  JsonTable& List(const char* key, std::vector<U> T::*m, const JsonTable<U>& sub, bool omitempty = false) {
    const JsonTable<U>* s = &sub;
    fields_.push_back({key, [=](Json& j, const T& v) {
                         if (omitempty && (v.*m).empty()) return;
                         if ((v.*m).empty()) {
                           j[key] = nullptr;
                           return;
                         }
                         Json arr = Json::array();
                         for (const auto& e : v.*m) arr.push_back(s->Encode(e));
                         j[key] = std::move(arr);
                       },
                       [=](JsonFields& f, const std::string& path, T& o) {
                         std::vector<U> out;
                         const Json* arr = f.Array(key, "[]" + s->GoType());
                         if (arr != nullptr) {
                           for (const auto& e : *arr) {
                             U item{};
                             if (!e.is_null() && !e.is_object()) {
                               f.Merge(Fail(Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                                   JsonKindName(e), path, key, s->GoType())));
                               out.clear();
                               break;
                             }
                             f.Merge(s->DecodeAt(e, fmt::format("{}.{}", path, key), item));
                             out.push_back(std::move(item));
                           }
                         }
                         o.*m = std::move(out);
                       }});
    return *this;
  }

  // A list read element by element by `decode` (a record read its own
  // way); the list must be an array ("[]<elem_type>" in the mismatch), the
  // first element that fails is the error and ends the list. Only read.
  template <typename U>
  JsonTable& ListOf(const char* key, std::vector<U> T::*m, std::string elem_type,
                    std::function<Result<U>(const Json&)> decode) {
    fields_.push_back({key, nullptr, [=](JsonFields& f, const std::string&, T& o) {
                         std::vector<U> out;
                         if (const Json* arr = f.Array(key, "[]" + elem_type)) {
                           for (const auto& e : *arr) {
                             auto one = decode(e);
                             if (!one) {
                               f.Merge(Fail(one.error()));
                               break;
                             }
                             out.push_back(std::move(*one));
                           }
                         }
                         o.*m = std::move(out);
                       }});
    return *this;
  }

  Json Encode(const T& v) const {
    Json j = Json::object();
    for (const auto& f : fields_)
      if (f.put) f.put(j, v);
    return j;
  }

  // A whole document: anything but an object or null is Go's "cannot
  // unmarshal <kind> into Go value of type <go_type>"; `path` is the
  // record's name in field errors.
  Status Decode(const Json& j, const std::string& path, T& out) const {
    if (!j.is_object() && !j.is_null())
      return Failf("json: cannot unmarshal {} into Go value of type {}", JsonKindName(j), go_type_);
    return DecodeAt(j, path, out);
  }

  // A record found at `path` inside another.
  Status DecodeAt(const Json& j, const std::string& path, T& out) const {
    JsonFields f(j, path);
    for (const auto& field : fields_) {
      if (keep_absent_ && f.Raw(field.key) == nullptr) continue;
      field.get(f, path, out);
    }
    QM_CHECK(f.status());
    for (const auto& check : checks_) QM_CHECK(check(out));
    return Ok();
  }

  // Decode, returning the record: `path` defaults to the record's Go type.
  Result<T> Read(const Json& j, const std::string& path = {}) const {
    T out{};
    QM_CHECK(Decode(j, path.empty() ? go_type_ : path, out));
    return out;
  }

 private:
  struct Field {
    const char* key;
    std::function<void(Json&, const T&)> put;  // null: a key that is only read
    std::function<void(JsonFields&, const std::string& path, T&)> get;
  };
  std::string go_type_;
  std::vector<Field> fields_;
  std::vector<std::function<Status(const T&)>> checks_;
  bool keep_absent_ = false;
};

}  // namespace qmesh::base

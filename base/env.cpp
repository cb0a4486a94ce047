/*
 * Reads environment variables through LookupEnv, which alone tells unset from empty, and lets a
 * scope override one and put it back.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>

namespace qmesh::base {

std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const char* name) { return LookupEnv(name).value_or(""); }

std::optional<std::string> UserHomeDir() {
  auto home = LookupEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

bool EnvSwitch(const char* name) {
  const std::string v = Getenv(name);
  return !(v.empty() || v == "0" || v == "false");
}

int PositiveIntEnv(const char* name) {
  const std::string v = Getenv(name);
  int n = 0;
  // from_chars takes no leading space or plus sign, and the end check rejects a tail, so " 5",
  // "+5" and "5x" all give 0, as does a number too large for int.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return 0;
  return n;
}

// The old value is saved before the variable is changed.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), saved_(LookupEnv(name)) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before is unset again, not left empty.
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace qmesh::base

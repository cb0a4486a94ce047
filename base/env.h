// Environment access in one place, so tests can see what is read.
#pragma once

#include <optional>
#include <string>

namespace qmesh::base {

// The variable's value, or nullopt when unset.
std::optional<std::string> LookupEnv(const char* name);
// The value, or "" when unset (Go's os.Getenv).
std::string Getenv(const char* name);
// The home directory from HOME, as Go's os.UserHomeDir on Unix; nullopt when
// HOME is unset or empty (Go words that "$HOME is not defined").
std::optional<std::string> UserHomeDir();
// On-off switch: set unless empty, "0" or "false".
bool EnvSwitch(const char* name);
// A whole positive decimal number, or 0 when unset or anything else.
int PositiveIntEnv(const char* name);
// Sets or (with nullopt) unsets a variable for the life of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace qmesh::base

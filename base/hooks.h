// Replaceable hooks: packages keep their clocks, constructors, commands and
// platform calls in namespace-level values (usually std::function) and call
// through them; a test swaps one for the life of a scope.
#pragma once

#include <utility>

namespace qmesh::base {

template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& slot, T replacement) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(replacement); }
  ~ScopedOverride() { slot_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& slot_;
  T saved_;
};

template <typename T, typename U>
ScopedOverride(T&, U) -> ScopedOverride<T>;

}  // namespace qmesh::base

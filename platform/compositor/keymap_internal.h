// The session's keyboard layout, read as a Wayland client of the compositor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace qmesh::platform::compositor {

class Keymap {
 public:
  // Through the compositor's socket in the runtime folder.
  static Result<std::unique_ptr<Keymap>> Open(const std::string& runtimeDir);
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;
  // Whether a key of the layout (its first group, any level) gives keysym.
  // Not thread-safe.
  bool CanType(uint32_t keysym);

 private:
  struct Impl;
  explicit Keymap(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::compositor

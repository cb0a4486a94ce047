/*
 * Builds errors as chains of immutable shared nodes, where wrapping adds a node with new text in
 * front of the cause.
 */
#include "base/error.h"

#include <cstring>

namespace qmesh {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, nullptr})) {}

Error Error::Wrapping(const Error& cause, std::string message) {
  // Copying the cause copies only its pointer to the node, so its identity survives the wrap.
  Error e(std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(cause), nullptr, nullptr}));
  return e;
}

// Compares nodes, not texts, from the outermost error inwards.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view doing) {
  return Error::Wrapping(cause, fmt::format("{}: {}", doing, cause.message()));
}

Error ErrnoError(int err) { return Error(std::strerror(err)); }

Error SysError(std::string_view doing, int err) { return Wrap(ErrnoError(err), doing); }

}  // namespace qmesh

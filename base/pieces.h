// A component is built whole at its start or not at all: a missing piece
// (service, hook, table value) stops the program where it is built, so no
// call checks it again. Header-only, so every library (the service's
// sharing/ too) uses the one check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace qmesh::base {

// One piece a component is built with, by name, and whether it was handed in.
struct Piece {
  const char* name;
  bool set;
};

// "qmesh: <component> built without <name>" on standard error, then abort.
inline void RequirePieces(std::string_view component, std::initializer_list<Piece> pieces) {
  for (const auto& p : pieces) {
    if (p.set) continue;
    std::fprintf(stderr, "qmesh: %.*s built without %s\n", static_cast<int>(component.size()), component.data(),
                 p.name);
    std::abort();
  }
}

}  // namespace qmesh::base

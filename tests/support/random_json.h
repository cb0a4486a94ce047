// Random JSON values for the decoders' random-input tests: every kind of
// value, arrays and objects nested a few levels, objects under chosen keys.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"

namespace qmesh::testsupport {

struct RandomJsonShape {
  int max_depth = 2;                      // below it, no more arrays or objects
  std::vector<std::string> object_keys;   // each present in an object at even odds
  double fraction = 1.5;                  // the one number that is not whole
  char letter = 'x';                      // strings are runs of it...
  unsigned string_lengths = 4;            // ...of 0 to string_lengths - 1
};

inline base::Json RandomJson(std::mt19937& rng, const RandomJsonShape& shape, int depth = 0) {
  switch (rng() % (depth > shape.max_depth ? 5 : 7)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<int64_t>(rng() % 2000) - 1000;
    case 3: return shape.fraction;
    case 4: return std::string(rng() % shape.string_lengths, shape.letter);
    case 5: {
      base::Json a = base::Json::array();
      for (unsigned i = rng() % 3; i > 0; --i) a.push_back(RandomJson(rng, shape, depth + 1));
      return a;
    }
    default: {
      base::Json o = base::Json::object();
      for (const auto& k : shape.object_keys)
        if (rng() % 2) o[k] = RandomJson(rng, shape, depth + 1);
      return o;
    }
  }
}

}  // namespace qmesh::testsupport

// Mutated text for the decoders' random-input tests: a well-formed seed with
// a few characters inserted or overwritten, so that most results are still
// near the decoder's own records.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace qmesh::testsupport {

// `s` with 1 to `max_edits` characters of `alphabet` inserted or written over.
inline std::string Mutated(std::mt19937& rng, std::string s, std::string_view alphabet, unsigned max_edits = 4) {
  for (unsigned e = 1 + rng() % max_edits; e > 0; e--) {
    const size_t at = rng() % (s.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    if (rng() % 2 == 0 || at == s.size()) s.insert(at, 1, c);
    else s[at] = c;
  }
  return s;
}

}  // namespace qmesh::testsupport

// Skipping a test for a facility the machine lacks (root, TUN, a peer
// program, IPv6 loopback, ...). Under QMESH_TEST_STRICT=1, which CI sets,
// such a skip is a failure instead: CI never passes with a layer left out.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qmesh::testsupport {

inline bool StrictFacilities() {
  const char* v = std::getenv("QMESH_TEST_STRICT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace qmesh::testsupport

// Use like GTEST_SKIP(): QMESH_SKIP_MISSING() << "needs " << tool; in a
// function returning void.
#define QMESH_SKIP_MISSING()                                                                  \
  return GTEST_MESSAGE_(::qmesh::testsupport::StrictFacilities()                              \
                            ? "missing facility under QMESH_TEST_STRICT"                      \
                            : "",                                                             \
                        ::qmesh::testsupport::StrictFacilities()                              \
                            ? ::testing::TestPartResult::kFatalFailure                        \
                            : ::testing::TestPartResult::kSkip)

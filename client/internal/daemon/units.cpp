/*
 * Turns byte counts and rates into short text, dividing by 1024 until the value drops below 1024
 * or the units run out.
 */
#include "client/internal/daemon/units.h"

#include <fmt/format.h>

#include <cmath>

namespace qmesh::daemon {

namespace {

// Expects v of at least 1024: 1536 gives 1.5 with units[0], and i stops at 5, the last entry.
std::string scaled(double v, const char* const units[6]) {
  v /= 1024;
  int i = 0;
  while (v >= 1024 && i < 5) {
    v /= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}", v, units[i]);
}

}  // namespace

std::string humanBytes(uint64_t n) {
  static const char* const kUnits[6] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1024) return fmt::format("{} B", n);
  return scaled(static_cast<double>(n), kUnits);
}

std::string humanBps(double x) {
  static const char* const kUnits[6] = {"KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s"};
  if (std::isnan(x) || std::isinf(x) || x < 0) return "0 B/s";
  if (x < 1024) return fmt::format("{} B/s", static_cast<int64_t>(x));
  return scaled(x, kUnits);
}

}  // namespace qmesh::daemon

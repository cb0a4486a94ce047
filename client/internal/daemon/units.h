// Byte counts and rates as the trays and the connection-manager window print
// them: whole bytes below 1024, else one decimal with KB ... EB.
#pragma once

#include <cstdint>
#include <string>

namespace qmesh::daemon {

std::string humanBytes(uint64_t n);
// Negative, infinite and NaN rates print "0 B/s".
std::string humanBps(double x);

}  // namespace qmesh::daemon

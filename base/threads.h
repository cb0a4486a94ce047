// The process's own threads, for the check that a program ends with its
// main thread alone.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qmesh::base {

// Kernel names of the process's threads other than the calling one.
std::vector<std::string> OtherThreads();

// With QMESH_REPORT_THREADS_AT_EXIT set, writes "threads at exit: N" (and
// the names of the others) to `out`. Called last, after every task has been
// joined.
void ReportThreadsAtExit(std::ostream& out);

}  // namespace qmesh::base

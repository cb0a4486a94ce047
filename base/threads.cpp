/*
 * Lists the process's other threads from /proc and, when the switch is on, reports their count and
 * names.
 */
#include "base/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"

namespace qmesh::base {

std::vector<std::string> OtherThreads() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = e.path().filename();
    if (tid == self) continue;
    // A thread may end between the listing and this read, and is then named "?". The kernel ends
    // comm with a newline, hence the trim.
    out.push_back(TrimSpaceCopy(ReadFile(e.path() / "comm").value_or("?")));
  }
  return out;
}

void ReportThreadsAtExit(std::ostream& out) {
  if (!EnvSwitch("QMESH_REPORT_THREADS_AT_EXIT")) return;
  const auto others = OtherThreads();
  std::string names;
  for (const auto& n : others) names += (names.empty() ? "" : ", ") + n;
  // The one added is the calling thread, which OtherThreads leaves out.
  out << "threads at exit: " << others.size() + 1 << (names.empty() ? "" : " (also: " + names + ")") << "\n";
}

}  // namespace qmesh::base

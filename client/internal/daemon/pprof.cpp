// Run-time statistics of the process below /debug/pprof/: the process's own
// status, its threads with their CPU times, its limits and open descriptors.
#include <dirent.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/daemon/server.h"

namespace qmesh::daemon {

namespace {

// An unreadable file gives an empty text. A thread that ends between the listing and the read is
// such a case, and threadsText then skips it.
std::string procText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

void plain(http::Response& res, std::string body) {
  res.status = 200;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

// One line per thread: id, name, state, user and system CPU seconds.
std::string threadsText() {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string out = "tid\tstate\tutime_s\tstime_s\tname\n";
  auto tids = listDir("/proc/self/task");
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    // Shorter names first gives numeric order for ids without leading zeros: "99" comes before
    // "100", which plain text order would reverse.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& tid : tids) {
    const std::string stat = procText("/proc/self/task/" + tid + "/stat");
    // A thread name may hold blanks and parentheses, so it runs from the first "(" to the last
    // ")": "12 (a) b) S" gives "a) b".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    const auto fields = base::Fields(std::string_view(stat).substr(close + 1));
    // After the name: state is field 3 of stat, utime 14, stime 15.
    if (fields.size() < 13) continue;
    // Field n of stat sits at index n - 3, hence 11 and 12. The counts are in clock ticks: at 100
    // a second, 250 becomes 2.50.
    const double utime = std::stod(fields[11]) / tick, stime = std::stod(fields[12]) / tick;
    out += fmt::format("{}\t{}\t{:.2f}\t{:.2f}\t{}\n", tid, fields[0], utime, stime, name);
  }
  return out;
}

}  // namespace

void registerPprofRoutes(Router& r) {
  r.Handle("/debug/pprof/", [](const http::Request& req, http::Response& res) {
    // 13 is the length of "/debug/pprof/", so "/debug/pprof/threads" leaves "threads". A shorter
    // path would make substr throw, so the handler relies on being called only below that prefix.
    const std::string_view name = std::string_view(req.path).substr(13);
    if (name.empty()) {
      return plain(res,
                   "/debug/pprof/\n\n"
                   "status   the process's status (memory, threads, context switches)\n"
                   "threads  every thread with its state and CPU time\n"
                   "limits   resource limits\n"
                   "fds      open file descriptors\n");
    }
    if (name == "status") return plain(res, procText("/proc/self/status"));
    if (name == "threads") return plain(res, threadsText());
    if (name == "limits") return plain(res, procText("/proc/self/limits"));
    if (name == "fds") {
      std::string out;
      for (const auto& fd : listDir("/proc/self/fd")) {
        char target[4096];
        // readlink adds no terminator, so n is the length. The descriptor listDir read the folder
        // with is listed but closed by now, and shows as "?" unless its number was reused.
        const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        out += fmt::format("{}\t{}\n", fd, n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
      }
      return plain(res, out);
    }
    res.Text(404, "Unknown profile");
  });
}

}  // namespace qmesh::daemon

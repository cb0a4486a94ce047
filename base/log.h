// The process-wide logger. Every line is "2006/01/02 15:04:05.000000 " in
// local time followed by the message (which begins with its "[tag]") and one
// line end. The logging package points the sink at the rotating log file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qmesh::base {

using LogSink = std::function<void(std::string_view line)>;

// Replaces where lines go (standard error by default). Thread-safe.
void SetLogSink(LogSink sink);
// Writes one line through the sink, adding the timestamp and the line end.
void LogLine(std::string_view message);
// The same with `prefix` before the timestamp (a server's own logger).
void LogLinePrefixed(std::string_view prefix, std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Collects log lines for tests while alive, restoring the previous sink after.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qmesh::base

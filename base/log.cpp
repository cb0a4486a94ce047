/*
 * Stamps messages with the time and hands them to one process-wide sink, which writes to standard
 * error until replaced. A single mutex covers both swapping and calling the sink, so lines do not
 * interleave, but a sink that logs would deadlock on it. Captures save and restore the sink, so
 * nested ones must end in reverse order.
 */
#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/time.h"

namespace qmesh::base {

namespace {

// Programs join their tasks before main returns, so nothing logs while the
// static destructors run.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink([](std::string_view line) {
    size_t off = 0;
    // write may take only part of the line, so the rest is sent again.
    while (off < line.size()) {
      const ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  return sink;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lk(SinkMutex());
  Sink() = std::move(sink);
}

void LogLine(std::string_view message) {
  std::string line = FormatLogTimestamp(std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(SinkMutex());
  if (Sink()) Sink()(line);
}

struct CapturedLog::Impl {
  mutable std::mutex mu;
  std::string text;
  LogSink previous;
};

CapturedLog::CapturedLog() : impl_(new Impl) {
  std::lock_guard lk(SinkMutex());
  impl_->previous = Sink();
  Impl* impl = impl_;
  Sink() = [impl](std::string_view line) {
    std::lock_guard lk2(impl->mu);
    impl->text.append(line);
  };
}

CapturedLog::~CapturedLog() {
  {
    // The old sink returns under the lock before impl_ is freed, so no logging thread is still
    // using it.
    std::lock_guard lk(SinkMutex());
    Sink() = std::move(impl_->previous);
  }
  delete impl_;
}

std::string CapturedLog::Text() const {
  std::lock_guard lk(impl_->mu);
  return impl_->text;
}

bool CapturedLog::Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

}  // namespace qmesh::base

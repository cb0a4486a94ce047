// The socket form of the configuration protocol: "get=1" or "set=1", then
// key=value lines up to a blank line; the answer ends with "errno=N" (0 or a
// negative errno value, as the wg tool expects) and a blank line.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "wireguard/uapi.h"

namespace qmesh::wg {
namespace {

constexpr size_t kMaxRequest = 1 << 20;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > kMaxRequest) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A last line without its line end still counts.
        if (buf_.empty()) return std::nullopt;
        std::string line;
        line.swap(buf_);
        return line;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ErrnoLine(const Error& e) {
  int code = IpcErrno(e);
  return "errno=" + std::to_string(-(code ? code : EIO)) + "\n\n";
}

}  // namespace

void ServeUapiConnection(Device& device, int fd) {
  LineReader in(fd);
  for (;;) {
    auto op = in.Next();
    if (!op) return;
    if (*op == "get=1") {
      // The request ends with a blank line; nothing else belongs in it.
      bool extra = false;
      for (auto line = in.Next(); line && !line->empty(); line = in.Next()) extra = true;
      if (extra) {
        if (!WriteAll(fd, "errno=" + std::to_string(-EINVAL) + "\n\n")) return;
        continue;
      }
      auto text = device.IpcGet();
      if (!WriteAll(fd, text ? *text + "errno=0\n\n" : ErrnoLine(text.error()))) return;
    } else if (*op == "set=1") {
      std::string body;
      size_t size = 0;
      for (auto line = in.Next(); line && !line->empty(); line = in.Next()) {
        size += line->size();
        if (size > kMaxRequest) return;
        body += *line + "\n";
      }
      auto st = device.IpcSet(body);
      if (!WriteAll(fd, st ? "errno=0\n\n" : ErrnoLine(st.error()))) return;
    } else {
      return;
    }
  }
}

}  // namespace qmesh::wg

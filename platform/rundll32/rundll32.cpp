// rundll32 stand-in. Only the entry the client uses is known:
//   rundll32 url.dll,FileProtocolHandler <address>
// opens the address with xdg-open (the desktop's default handler). When
// QMESH_RUNDLL32_RECORD names a file (tests only), the address is appended
// to it as one line instead and nothing is opened.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/env.h"
#include "base/file.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "url.dll,FileProtocolHandler") != 0) {
    std::fprintf(stderr, "rundll32: only url.dll,FileProtocolHandler <address> is supported\n");
    return 1;
  }
  const std::string url = argv[2];
  const std::string record = qmesh::base::Getenv("QMESH_RUNDLL32_RECORD");
  if (!record.empty()) {
    const std::string line = url + "\n";
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || !qmesh::base::WriteAll(fd, line)) {
      std::fprintf(stderr, "rundll32: cannot record the address in %s\n", record.c_str());
      if (fd >= 0) ::close(fd);
      return 1;
    }
    ::close(fd);
    return 0;
  }
  ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "rundll32: xdg-open: %s\n", std::strerror(errno));
  return 1;
}

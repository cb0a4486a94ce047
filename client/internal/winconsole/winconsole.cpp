#include "client/internal/winconsole/winconsole.h"

#include "platform/console/console.h"

namespace qmesh::winconsole {

bool Attach() {
  namespace console = platform::console;
  if (!console::AttachParentConsole()) return false;
  for (auto stream : {console::StdStream::Output, console::StdStream::Error, console::StdStream::Input}) {
    auto h = console::GetStdHandle(stream);
    if (!h || *h == console::kNullHandle || *h == console::kInvalidHandle) continue;
    // A stream that cannot be rebound keeps what it had.
    (void)console::BindStdStream(stream, *h);
  }
  return true;
}

}  // namespace qmesh::winconsole

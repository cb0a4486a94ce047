// version and uninstall.
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "client/cmd/cmd.h"

#ifndef QMESH_VERSION
#error "QMESH_VERSION must be set by the build"
#endif

namespace qmesh::cmd {

const char* BuildVersion() { return QMESH_VERSION; }

void AddBasicBodies(BodyTable& bodies, const Services& s) {
  bodies["version"].run = [&s](Invocation& inv) -> Status {
    inv.Out() << "qmesh " << s.version << "\n";
    return Ok();
  };
  bodies["uninstall"].run = [](Invocation& inv) -> Status {
    // The prompt ends without a line break, so it is flushed to be visible before the read below
    // waits for an answer.
    inv.Out() << "This will remove Quillmesh Client from your system.\n"
              << "Continue? [y/N] " << std::flush;
    std::string line;
    std::getline(inv.In(), line);
    // At end of input the line stays empty, which counts as no and cancels. Only the first word
    // matters, so " yes please" is accepted as "yes".
    const auto words = base::Fields(line);
    const std::string answer = words.empty() ? "" : words[0];
    if (answer == "y" || answer == "yes") return Failf("uninstall not implemented for {}", "windows");
    inv.Out() << "Cancelled.\n";
    return Ok();
  };
}

}  // namespace qmesh::cmd

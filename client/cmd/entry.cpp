#include <csignal>
#include <iostream>

#include "base/threads.h"

#include "client/cmd/cmd.h"
#include "client/internal/logging/logging.h"
#include "client/internal/winconsole/winconsole.h"

namespace qmesh::cmd {

int RunMain(std::vector<std::string> args, Streams io, const Services& services, const BodyTable& bodies) {
  if (auto handled = HandleURLArg(args, io, services)) return *handled;
  // A double-clicked enrolment file arrives as the one argument.
  const bool file_handoff = args.size() == 1 && args[0].ends_with(".qmesh");
  if (file_handoff) args = {"import", args[0]};
  if (Execute(args, io, bodies)) return 0;
  // The error is already printed; Explorer has no use for a failure status.
  return file_handoff ? 0 : 1;
}

int Main(int argc, char** argv, Services services) {
  // A closed pipe or socket is a failed write, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  services.consoleAttached = winconsole::Attach();
  services.version = BuildVersion();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = RunMain(std::move(args), Streams::Std(), services, DefaultBodies(services));
  logging::Stop();
  // For tests: every task must have been joined by now.
  base::ReportThreadsAtExit(std::cerr);
  return code;
}

}  // namespace qmesh::cmd

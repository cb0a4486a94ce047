// The secure-desktop helper's body: it reads the names and the key the
// supervisor gave it, creates the frame section and the pipe server, and
// serves one worker connection at a time: the Hello check, the capture loop
// and a reader with a silence watchdog. It ends when the console session
// changes or a stop signal comes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/screenshare/helpercapture/helpercapture.h"
#include "client/internal/screenshareipc/pipe.h"
#include "client/internal/screenshareipc/shm.h"

namespace qmesh::screenshare::helper {

using Key = std::array<uint8_t, 32>;
using LogFunc = helpercapture::LogFunc;

// The 32 bytes the first 64 hex digits of the text encode; none for a
// shorter text or one with another character among them.
std::optional<Key> normalizeAuth(std::string_view text);

// The HelloAck status, first failing check wins: no key or another key 1;
// the kernel's pid not the expected one (or no expected one) 2; another
// version 3; else 0.
uint32_t validateHello(const std::optional<Key>& key, uint32_t kernelPID, uint32_t expected, uint32_t version,
                       const screenshareipc::Hello& hello);

// Reads the worker's messages into the queues until ctx ends, the worker
// goes, or `strikeLimit` deadlines in a row pass in silence.
void runHelperReaderLoop(const base::Context& ctx, const base::CancelFunc& cancel, screenshareipc::PipeConn& conn,
                         helpercapture::Queues& queues, std::chrono::nanoseconds deadline, int strikeLimit,
                         const LogFunc& logf);

// Waits of the program (tests shorten them).
struct Timings {
  std::chrono::nanoseconds hello = std::chrono::seconds(5);
  std::chrono::nanoseconds read = std::chrono::seconds(30);
  int strikes = 3;
  std::chrono::nanoseconds sessionPoll = std::chrono::seconds(2);
};

// What the program takes from its main: the platform its capture and input
// reach, and its waits.
struct Services {
  helpercapture::Platform platform;
  Timings timings;
};
// The real ones, as qmesh-screenshare-helper's main hands them in.
Services SystemServices();

// `injector` is the helper's, shared by its connections; `openSeat` opens
// the seat's display.
Status serveConnection(const base::Context& ctx, const std::shared_ptr<screenshareipc::pipeConn>& conn,
                       const std::string& auth, uint32_t expected, screenshareipc::ShmServer& section,
                       helpercapture::Injector& injector, const helpercapture::OpenSeatFn& openSeat,
                       const Timings& timings);

void watchConsoleSessionStillCurrent(const base::Context& ctx, uint32_t session, const base::CancelFunc& cancel,
                                     std::chrono::nanoseconds poll);

Result<std::string> resolveSessionUserSID(uint32_t session);
Result<uint32_t> getCurrentSessionID();
Result<std::string> getCurrentUserSID();
Result<std::string> getCurrentIntegrity();

Status runHelperLoop(const Services& services);

// The program: log set-up, identity lines, the main loop; the exit code.
int Main(const std::string& version, const Services& services);

}  // namespace qmesh::screenshare::helper

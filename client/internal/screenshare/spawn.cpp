/*
 * Starts the worker and the helper inside a console session and reports the worker's end. Both
 * starts take the same steps in order: check path and session, copy this process's token into the
 * session, build that copy's environment, put the program's own entries in front, launch. The
 * worker start makes the auth token and the IPC key, and the helper start is handed both, so the
 * two programs get the same pipe and section names. The worker's end passes from a waiter task
 * through an ExitSignal, which closes once and keeps its first outcome.
 */
#include "client/internal/screenshare/spawn.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/workerauth/workerauth.h"
#include "platform/exec/exec.h"

namespace qmesh::screenshare {

namespace proc = platform::process;

namespace {

// An empty result stands for an unknown place: no function, a failing one and an empty path all
// end here. InstalledAt takes it as not installed and CheckStart refuses it.
std::string BesideSelf(const Programs::SelfPath& selfPath, const char* file) {
  auto self = selfPath ? selfPath() : Result<std::string>(std::string());
  if (!self || self->empty()) return "";
  return base::JoinPath(base::DirName(*self), file);
}

bool InstalledAt(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  // stat follows links, so a link to a file counts. Execute permission is not looked at; a file
  // without it passes here and fails at the launch.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Steps shared by both programs: checks, the token copy moved to the
// session, and the copy's own environment.
struct Prepared {
  proc::Token token;
  std::u16string block;
};

// Runs before any token is made, so a refused worker start leaves the TokenSlot as it was. The
// path is judged before the session, so with both wrong the path error is reported.
Status CheckStart(const char* program, uint32_t session, const std::string& path) {
  if (path.empty()) return Failf("{} exe path empty", program);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    const Error cause = base::PathError("stat", path, errno);
    return Fail(Wrapf(cause, "{} exe missing: {}", program, cause.message()));
  }
  if (session == kNoSession) return Fail("invalid console session id (sentinel value)");
  if (session == 0) return Failf("refusing to spawn {} into session 0 (services session)", program);
  return Ok();
}

Result<Prepared> PrepareToken(uint32_t session) {
  auto own = proc::OpenProcessToken(proc::kTokenAssignPrimary | proc::kTokenDuplicate | proc::kTokenQuery);
  if (!own) return Fail(Wrapf(own.error(), "OpenProcessToken(self): {}", own.error().message()));
  // A new process needs a primary token. Working on a copy lets the session be changed below
  // without moving this process's own token.
  auto copy = proc::DuplicateTokenEx(*own, proc::kMaximumAllowed, proc::kSecurityImpersonation, proc::kTokenPrimary);
  if (!copy) return Fail(Wrapf(copy.error(), "DuplicateTokenEx: {}", copy.error().message()));
  if (auto st = proc::SetTokenSessionId(*copy, session); !st)
    return Fail(Wrapf(st.error(), "SetTokenInformation(TokenSessionId={}): {}", session, st.error().message()));
  // false builds the block from the token alone, without this process's own variables.
  auto block = proc::CreateEnvironmentBlock(*copy, false);
  if (!block) return Fail(Wrapf(block.error(), "CreateEnvironmentBlock: {}", block.error().message()));
  return Prepared{*copy, std::move(*block)};
}

// The block is replaced only on success. Each new entry goes to the front, so the last one added
// is read first.
Status Augment(std::u16string& block, const std::string& entry, const char* what) {
  auto next = augmentEnvBlockSlice(block, entry);
  if (!next) return Fail(Wrapf(next.error(), "augment env block{}: {}", what, next.error().message()));
  block = std::move(*next);
  return Ok();
}

Result<std::shared_ptr<proc::Process>> Launch(const proc::Token& token, const std::string& path,
                                              const std::string& command_line, const std::u16string& block) {
  // Conversions of texts without zero characters; a zero is refused.
  if (command_line.find('\0') != std::string::npos) return Fail("encode command line: invalid argument");
  if (path.find('\0') != std::string::npos) return Fail("encode exe path: invalid argument");
  const std::string dir = base::DirName(path);
  proc::StartupInfo si;
  // The interactive desktop; a program started on another one could not show or see the user's
  // windows.
  si.desktop = mustUTF16Ptr("winsta0\\default");
  // The first false keeps this process's handles from being inherited. The Unicode flag has to
  // match the UTF-16 block, and the breakaway flag keeps the program out of this process's job.
  auto p = proc::CreateProcessAsUser(token, base::ToUTF16(path), base::ToUTF16(command_line), false,
                                     proc::kCreateBreakawayFromJob | proc::kCreateUnicodeEnvironment |
                                         proc::kCreateNewConsole,
                                     block, base::ToUTF16(dir), si);
  if (!p) return Fail(Wrapf(p.error(), "CreateProcessAsUser: {}", p.error().message()));
  return *p;
}

}  // namespace

std::string Programs::WorkerExePath() const { return BesideSelf(self_, kWorkerFileName); }
std::string Programs::HelperExePath() const { return BesideSelf(self_, kHelperFileName); }
bool Programs::WorkerInstalled() const { return InstalledAt(WorkerExePath()); }
bool Programs::HelperInstalled() const { return InstalledAt(HelperExePath()); }

Programs SystemPrograms() { return Programs(platform::exec::ExecutablePath); }
bool WorkerInstalled() { return SystemPrograms().WorkerInstalled(); }

std::string PipeName(uint32_t session, std::string_view key) {
  // A key longer than eight characters is cut and a shorter one goes in whole: session 7 with "ab"
  // ends in "-7-ab". Leftover names are recognised by this form, so both have to change together.
  return fmt::format("\\\\.\\pipe\\QMeshScreen-{}-{}", session, key.substr(0, 8));
}

std::string SharedSectionName(uint32_t session, std::string_view key) {
  return fmt::format("{}QMeshScreen-{}-{}", "Local\\", session, key.substr(0, 8));
}

std::pair<std::string, std::string> ComputeIPCNames(uint32_t session, std::string_view key) {
  return {PipeName(session, key), SharedSectionName(session, key)};
}

Result<std::u16string> augmentEnvBlock(const char16_t* block, std::string_view entry) {
  // A zero inside the entry would end it early and turn the rest into an entry of its own.
  if (entry.find('\0') != std::string_view::npos) return Fail("encode addition: invalid argument");
  std::u16string out = base::ToUTF16(entry);
  out.push_back(0);
  if (block) {
    size_t i = 0;
    for (;; ++i) {
      // The limit is 524288 units of two bytes, which is 1 MiB. It is tested before the unit is
      // read, so a block without an ending pair is not walked further.
      if (i >= kEnvBlockWalkLimit) return Fail("env block walk exceeded 1 MiB; refusing to continue");
      if (block[i] == 0 && block[i + 1] == 0) break;
    }
    // Copies up to and including the first zero of the pair; the second is added below. For "X=2",
    // zero, "Y=3", zero, zero the walk stops at i = 7 and eight units are copied.
    out.append(block, i + 1);
  }
  out.push_back(0);
  return out;
}

Result<std::u16string> augmentEnvBlockSlice(std::u16string_view list, std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos) return Fail("encode addition: invalid argument");
  std::u16string out = base::ToUTF16(entry);
  out.push_back(0);
  // Only one final zero is dropped, since one is put back below. A list ending in a pair therefore
  // ends in a pair again, while a list without any zero ends in just one.
  if (!list.empty() && list.back() == 0) list.remove_suffix(1);
  out.append(list);
  out.push_back(0);
  return out;
}

std::u16string mustUTF16Ptr(std::string_view fixed) { return base::ToUTF16(fixed); }

void ExitSignal::Deliver(std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    // The first close wins: a second value, or one arriving after Forget, is dropped.
    if (closed_) return;
    err_ = std::move(err);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::Wait(const base::Context& ctx) {
  // The callback takes and releases mu_ before notifying. Otherwise a cancel falling between the
  // waiter's test of ctx.Done() and its sleep would wake nobody.
  const uint64_t reg = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || ctx.Done(); });
  // When the end and the cancel both happened, the end counts.
  const bool closed = closed_;
  // Released before the callback is removed: a callback that is running needs mu_ and could not
  // finish while it is held here.
  lk.unlock();
  ctx.RemoveOnCancel(reg);
  return closed;
}

bool ExitSignal::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

// Leaves err_ empty, so Value alone cannot tell this from an ordinary end; Forgotten can. On a
// signal that is already closed it changes nothing.
void ExitSignal::Forget() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    forgotten_ = true;
    closed_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::Forgotten() {
  std::lock_guard lk(mu_);
  return forgotten_;
}

std::optional<Error> ExitSignal::Value() {
  std::lock_guard lk(mu_);
  return err_;
}

std::string FormatRecord(const ProcessRecord* r) {
  if (!r) return "<nil>";
  std::string args;
  for (const auto& a : r->args) args += (args.empty() ? "" : " ") + a;
  // Doubled braces print as single ones, as in "&{Path:/p Args:[/p --port=1] Pid:5}". A record
  // without a process shows pid 0.
  return fmt::format("&{{Path:{} Args:[{}] Pid:{}}}", r->path, args, r->process ? r->process->Pid() : 0);
}

Result<WorkerStart> spawnWorkerInConsoleSession(uint32_t session, const std::string& path, int port,
                                                workerauth::TokenSlot& workerToken, base::TaskGroup& tasks,
                                                const Programs& programs) {
  QM_CHECK(CheckStart("worker", session, path));
  QM_TRY(Prepared prep, PrepareToken(session));
  auto token = workerauth::Generate();
  if (!token) return Fail(Wrapf(token.error(), "generate worker auth token: {}", token.error().message()));
  // The names carry a value of their own: they are visible to every process.
  auto key = workerauth::Generate();
  if (!key) return Fail(Wrapf(key.error(), "generate IPC name key: {}", key.error().message()));
  // Cut to what the names carry, so the key kept in the record is the very text found in them.
  const std::string ipc_key = key->substr(0, 8);
  // Installed before the launch, so the worker's first request already finds its token valid. From
  // here on the previous token is replaced, even if a later step fails.
  workerToken.SetToken(*token);

  auto block = augmentEnvBlock(prep.block.c_str(), EnvWorkerAuthToken.KV(*token));
  if (!block) return Fail(Wrapf(block.error(), "augment env block: {}", block.error().message()));
  // Asked once per start: a worker started while the helper is absent gets none of the helper
  // entries.
  if (programs.HelperInstalled()) {
    const auto [pipe, shm] = ComputeIPCNames(session, ipc_key);
    QM_CHECK(Augment(*block, EnvHelperPipe.KV(pipe), " (worker pipe)"));
    QM_CHECK(Augment(*block, EnvHelperShm.KV(shm), " (worker shm)"));
    QM_CHECK(Augment(*block, EnvHelperAuth.KV(*token), " (worker auth)"));
  }
  const std::string port_arg = fmt::format("--port={}", port);
  QM_TRY(auto process, Launch(prep.token, path, "\"" + path + "\" " + port_arg, *block));

  WorkerStart out;
  out.record = std::make_shared<ProcessRecord>(ProcessRecord{path, {path, port_arg}, process, session, ipc_key});
  out.done = std::make_shared<ExitSignal>();
  out.token = *token;
  // The task holds its own references to the process and the signal, so both outlive a caller that
  // drops the result.
  const bool waiting = tasks.Spawn("ss-worker-wait", [process, done = out.done](std::stop_token st) {
    auto r = process->Wait(st);
    if (!r) {
      done->Deliver(r.error());
    } else if (r->has_value()) {
      // The exit code is not passed on: code 7 and code 0 both arrive as no error. An error means
      // that the wait itself failed.
      done->Deliver(std::nullopt);
    }
    // Stopped before the end: the supervisor is gone and nobody listens.
  });
  // The process already runs when the group refuses the task. An empty stop token cannot end the
  // wait below early, so the worker is gone once this start returns its error.
  if (!waiting) {
    // Nobody would watch it: it does not stay.
    (void)process->Kill();  // the wait below tells the end
    (void)process->Wait(std::stop_token());
    return Fail("worker start refused: the supervisor is stopping");
  }
  return out;
}

// Makes no token and no exit signal, and starts no waiter: watching the helper is left to the
// holder of the returned record.
Result<std::shared_ptr<ProcessRecord>> spawnHelperInConsoleSession(uint32_t session, const std::string& path,
                                                                   const std::string& token,
                                                                   const std::string& ipcKey, uint32_t workerPid) {
  QM_CHECK(CheckStart("helper", session, path));
  QM_TRY(Prepared prep, PrepareToken(session));
  const auto [pipe, shm] = ComputeIPCNames(session, ipcKey);
  std::u16string& block = prep.block;
  auto first = augmentEnvBlock(block.c_str(), EnvWorkerAuthToken.KV(token));
  if (!first) return Fail(Wrapf(first.error(), "augment env block: {}", first.error().message()));
  block = std::move(*first);
  QM_CHECK(Augment(block, EnvHelperPipe.KV(pipe), " (pipe)"));
  QM_CHECK(Augment(block, EnvHelperShm.KV(shm), " (shm)"));
  QM_CHECK(Augment(block, EnvHelperAuth.KV(token), " (auth)"));
  // Added last, so this entry stands first in the helper's environment.
  QM_CHECK(Augment(block, EnvHelperExpectedWorkerPid.KV(std::to_string(workerPid)), " (expected worker PID)"));
  QM_TRY(auto process, Launch(prep.token, path, "\"" + path + "\"", block));
  return std::make_shared<ProcessRecord>(ProcessRecord{path, {path}, process, session, ipcKey});
}

}  // namespace qmesh::screenshare

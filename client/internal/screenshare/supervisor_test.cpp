/*
 * Checks the state names around the end of their table, and that a supervisor without an installed
 * worker stays idle until cancelled; no process is started.
 */
#include "client/internal/screenshare/supervisor.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/temp_dir.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::screenshare {
namespace {

TEST(Supervisor, StateNames) {
  // 9 is the last index in the table; 10 and the largest uint32_t take the numbered fallback.
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "Active"}, {1, "Connected"}, {2, "ConnectQuery"}, {3, "Shadow"}, {4, "Disconnected"}, {5, "Idle"},
      {6, "Listen"}, {7, "Reset"},     {8, "Down"},         {9, "Init"},   {10, "Unknown(10)"},  {4294967295u, "Unknown(4294967295)"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(stateName(state), name);
}

TEST(Supervisor, WithoutTheWorkerItOnlyWaits) {
  // A fresh folder holds no worker file, so WorkerInstalled() is false.
  base::TempDir dir;
  const Programs programs([&]() -> Result<std::string> { return dir / "qmesh"; });
  base::CapturedLog log;
  auto sup = NewSupervisor(9876, std::make_shared<workerauth::TokenSlot>(), programs);
  EXPECT_TRUE(log.Contains(
      "[supervisor] screen-share disabled at install time (no qmesh-screenshare-worker next to qmesh.exe)"));
  // Event 1 is a console connect, which would be logged if a worker were installed.
  sup->HandleSessionChange(1, 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks in ctx.Wait() on this path, so another thread has to cancel it.
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  EXPECT_TRUE(sup->Run(ctx));
  // Nothing beyond the install-time line: no session handling, no start.
  EXPECT_EQ(log.Text().find("[supervisor] session change"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("[supervisor] starting"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace qmesh::screenshare

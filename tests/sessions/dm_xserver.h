// X servers started the way a display manager starts them (an -auth file
// of their own), stopped by pid when they go.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace qmesh::testsessions {

// An MIT-MAGIC-COOKIE-1 authority file with one wildcard entry, as a
// display manager writes for its X server.
inline bool WriteAuthority(const std::string& path) {
  std::random_device rd;
  std::string b = {'\xff', '\xff', 0, 0, 0, 0, 0, 18};
  b += "MIT-MAGIC-COOKIE-1";
  b += {0, 16};
  for (int i = 0; i < 16; ++i) b += static_cast<char>(rd());
  return static_cast<bool>(base::WriteFile(path, b, 0600));
}

// An X server started the way a display manager starts one: -auth FILE.
struct XServer {
  std::unique_ptr<testsupport::NsProcess> proc;
  std::string display, auth;
};
// `abstract_only`: the server keeps to its abstract socket (in a network
// namespace of the test's own).
inline std::optional<XServer> StartXServer(const std::string& dir, const std::string& name, bool abstract_only,
                                           int w = 320, int h = 240) {
  XServer x;
  x.auth = dir + "/" + name + ".auth";
  if (!WriteAuthority(x.auth)) return std::nullopt;
  const std::string num = dir + "/" + name + ".display";
  std::string cmd = "exec Xvfb -displayfd 3 -auth \"$1\" -noreset -nolisten tcp ";
  if (abstract_only) cmd += "-nolisten unix ";
  cmd += "-screen 0 " + std::to_string(w) + "x" + std::to_string(h) + "x24 3>\"$0\"";
  auto p = testsupport::NsProcess::Start("", testsupport::WithPrivateKeymaps({"sh", "-c", cmd, num, x.auth}));
  if (!p) return std::nullopt;
  x.proc = std::move(*p);
  const auto reported = [&] { return base::ReadFile(num).value_or("").ends_with("\n") || !x.proc->Running(); };
  if (!testsupport::Eventually(reported, std::chrono::seconds(20)))
    return std::nullopt;
  const std::string n = base::TrimSpaceCopy(base::ReadFile(num).value_or(""));
  if (n.empty() || !x.proc->Running()) return std::nullopt;
  x.display = ":" + n;
  return x;
}

}  // namespace qmesh::testsessions

// qmesh-sessionctl: scripts the session broker.
//   new [--user NAME] [--size WxH] [--station NAME]   prints the new session id
//   console ID [--silent]     the console moves to ID (events 2 for the old, 1 for ID)
//   detach [--silent]         the console session disconnects (event 2)
//   lock ID | unlock ID       input desktop to Winlogon and back (events 7, 8)
//   logon ID USER | logoff ID (events 5, 6)
//   input ID DESKTOP          the session's input desktop
//   list                      one line per session
//   desktop ID DESKTOP        DISPLAY=... and XAUTHORITY=... of that desktop
//   session-of PID            the session of a process
//   subscribers               how many event subscriptions are open
// The broker's socket is QMESH_SESSION_BROKER (or --socket PATH first).
// A broker that follows logind refuses new, console, detach, lock, unlock,
// logon, logoff and input: its sessions change as logind's do.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/wts/broker.h"
#include "platform/wts/wts.h"

namespace {

using namespace qmesh;

int Usage() {
  std::cerr << "usage: qmesh-sessionctl [--socket PATH] new|console|detach|lock|unlock|logon|logoff|input|list|"
               "desktop|session-of|subscribers ...\n";
  return 2;
}

bool ParseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long v = std::stoull(s);
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

int Call(const base::Json& req, base::Json* answer = nullptr) {
  auto r = platform::wts::BrokerCall(req);
  if (!r) {
    std::cerr << "qmesh-sessionctl: " << r.error().message() << "\n";
    return 1;
  }
  if (answer) *answer = *r;
  return 0;
}

const char* StateName(uint32_t s) {
  static const char* names[] = {"Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
                                "Idle",   "Listen",    "Reset",        "Down",   "Init"};
  return s < 10 ? names[s] : "Unknown";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<base::ScopedEnv> socket;
  if (args.size() >= 2 && args[0] == "--socket") {
    socket.emplace("QMESH_SESSION_BROKER", args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  uint32_t id = 0;
  const bool has_id = args.size() >= 2 && ParseU32(args[1], id);

  if (cmd == "new") {
    base::Json req = {{"op", "new"}};
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
      if (args[i] == "--user") {
        req["user"] = args[i + 1];
      } else if (args[i] == "--station") {
        req["station"] = args[i + 1];
      } else if (args[i] == "--size") {
        const auto x = args[i + 1].find('x');
        uint32_t w = 0, h = 0;
        if (x == std::string::npos || !ParseU32(args[i + 1].substr(0, x), w) || !ParseU32(args[i + 1].substr(x + 1), h))
          return Usage();
        req["width"] = w;
        req["height"] = h;
      } else {
        return Usage();
      }
    }
    if (args.size() % 2 == 0) return Usage();
    base::Json answer;
    if (int rc = Call(req, &answer)) return rc;
    std::cout << answer["session"].get<uint32_t>() << "\n";
    return 0;
  }
  if (cmd == "console" && has_id) {
    const bool silent = args.size() >= 3 && args[2] == "--silent";
    return Call({{"op", "console"}, {"session", id}, {"silent", silent}});
  }
  if (cmd == "detach") return Call({{"op", "detach"}, {"silent", args.size() >= 2 && args[1] == "--silent"}});
  if ((cmd == "lock" || cmd == "unlock" || cmd == "logoff") && has_id) return Call({{"op", cmd}, {"session", id}});
  if (cmd == "logon" && has_id && args.size() == 3) return Call({{"op", "logon"}, {"session", id}, {"user", args[2]}});
  if (cmd == "input" && has_id && args.size() == 3)
    return Call({{"op", "input"}, {"session", id}, {"desktop", args[2]}});
  if (cmd == "desktop" && has_id && args.size() == 3) {
    base::Json answer;
    if (int rc = Call({{"op", "desktop"}, {"session", id}, {"desktop", args[2]}}, &answer)) return rc;
    std::cout << "DISPLAY=" << answer["display"].get<std::string>() << "\n"
              << "XAUTHORITY=" << answer["xauthority"].get<std::string>() << "\n";
    return 0;
  }
  if (cmd == "list") {
    base::Json answer;
    if (int rc = Call({{"op", "list"}}, &answer)) return rc;
    const uint32_t console = answer["console"].get<uint32_t>();
    for (const auto& s : answer["sessions"]) {
      const uint32_t sid = s["id"].get<uint32_t>();
      const std::string user = s["user"].get<std::string>();
      std::cout << "id=" << sid << " state=" << StateName(s["state"].get<uint32_t>())
                << " user=" << (user.empty() ? "-" : user) << " station=" << s["station"].get<std::string>()
                << " input=" << s["input"].get<std::string>() << " console=" << (sid == console ? "YES" : "NO")
                << "\n";
    }
    return 0;
  }
  if (cmd == "session-of" && has_id) {
    auto s = platform::wts::ProcessIdToSessionId(id);
    if (!s) {
      std::cerr << "qmesh-sessionctl: " << s.error().message() << "\n";
      return 1;
    }
    std::cout << *s << "\n";
    return 0;
  }
  if (cmd == "subscribers") {
    base::Json answer;
    if (int rc = Call({{"op", "info"}}, &answer)) return rc;
    std::cout << answer["subscribers"].get<uint64_t>() << "\n";
    return 0;
  }
  return Usage();
}

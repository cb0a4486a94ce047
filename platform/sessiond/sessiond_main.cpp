// qmesh-sessiond: the console sessions and desktops of this machine.
//   qmesh-sessiond [--mode logind|xvfb] [--socket PATH] [--state DIR] [--machine-env FILE] [--x-sockets abstract]
// --mode logind: the sessions are logind's (seat0's graphical sessions, its
// active session as the console, the display manager's greeter as the
// sign-in screen); the broker ends at once when logind does not answer.
// --mode xvfb: the broker keeps sessions of its own, scripted through
// qmesh-sessionctl, one Xvfb per desktop. Without --mode: logind when it
// answers on the system bus, else xvfb.
// A Wayland session is shared when its compositor offers GNOME's screen-cast
// and remote-desktop interfaces on the user's bus, which a child of the
// broker asks under the user's ids (`--bus-names-missing`).
// --x-sockets abstract: the displays listen on their abstract sockets only,
// for a broker in a network namespace of its own (see StartXvfb).
// Listens on PATH (owner-only) for one-line JSON requests; ends on SIGTERM
// or SIGINT, stopping every display it started.
#include <poll.h>
#include <pwd.h>
#include <sys/acl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "platform/sessiond/broker_state.h"
#include "platform/sessiond/bus_socket.h"
#include "platform/sessiond/busnames.h"
#include "platform/sessiond/logind.h"
#include "platform/sessiond/xdisplay.h"
#include "platform/sessiond/xserver.h"
#include "platform/wts/broker.h"

namespace {

using namespace qmesh;

struct Client {
  int fd = -1;
  platform::wts::LineReader reader;
  bool subscriber = false;
};

// Texts from outside (names logind reports) are not trusted to be UTF-8.
bool SendLine(int fd, const base::Json& j) {
  return static_cast<bool>(
      base::WriteAll(fd, j.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n"));
}

// An answer with a descriptor riding on its first byte.
bool SendLineWithFd(int fd, const base::Json& j, int passed) {
  const std::string line = j.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n";
  const ssize_t n = sessiond::SendWithFd(fd, line.data(), line.size(), passed);
  if (n < 0) return false;
  return static_cast<size_t>(n) == line.size() ||
         base::WriteAll(fd, std::string_view(line).substr(static_cast<size_t>(n)));
}

// "session-bus" and "session-pipewire": a socket on the console session's
// user bus (connected and authenticated as the user) or its PipeWire (in the
// user's runtime folder), for a process of that session that cannot take the
// user's ids or enter the folder itself.
bool AnswerSessionSocket(int fd, qmesh::sessiond::BrokerState& state, bool bus) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.pid = 0;
  auto d = state.SessionBusOf(cred.pid);
  if (!d) return SendLine(fd, {{"ok", false}, {"error", d.error().message()}});
  const std::string pipewire = d->runtime_dir + "/pipewire-0";
  auto sock = bus ? sessiond::ConnectBusAsUser(d->session_bus, d->uid, d->gid, std::chrono::seconds(3))
                  : sessiond::ConnectSocketAsUser(pipewire, d->uid, d->gid, std::chrono::seconds(3));
  if (!sock) return SendLine(fd, {{"ok", false}, {"error", sock.error().message()}});
  const base::Json answer = bus ? base::Json{{"ok", true}, {"session_bus", d->session_bus}}
                                : base::Json{{"ok", true}, {"path", pipewire}};
  const bool sent = SendLineWithFd(fd, answer, *sock);
  ::close(*sock);
  return sent;
}

int Usage() {
  std::cerr << "usage: qmesh-sessiond [--mode logind|xvfb] [--socket PATH] [--state DIR] [--machine-env FILE] "
               "[--x-sockets abstract]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == sessiond::kBusNamesMissingFlag)
    return sessiond::BusNamesMissingChild(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  std::string socket_path = platform::wts::BrokerSocketPath();
  std::string state_dir = "/run/qmesh-sessiond";
  std::string machine_env = "/etc/environment";
  bool abstract_only = false;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--socket") {
      socket_path = argv[++i];
    } else if (a == "--state") {
      state_dir = argv[++i];
    } else if (a == "--machine-env") {
      machine_env = argv[++i];
    } else if (a == "--mode" && (std::string_view(argv[i + 1]) == "logind" || std::string_view(argv[i + 1]) == "xvfb")) {
      mode = argv[++i];
    } else if (a == "--x-sockets" && std::string_view(argv[i + 1]) == "abstract") {
      abstract_only = true;
      ++i;
    } else {
      return Usage();
    }
  }
  if (auto st = base::MkdirAll(state_dir, 0700); !st) {
    std::cerr << "qmesh-sessiond: " << st.error().message() << "\n";
    return 1;
  }
  // Blocked before the bus client starts its threads, which would otherwise
  // take a stop signal's default action.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC);
  // What logind said since the last turn of the loop, in order.
  std::vector<std::pair<sessiond::LogindSignal, std::string>> signals;
  std::unique_ptr<sessiond::Logind> logind;
  if (mode != "xvfb") {
    auto l = sessiond::Logind::Connect(
        [&signals](sessiond::LogindSignal kind, const std::string& what) { signals.emplace_back(kind, what); });
    if (l) {
      logind = std::move(*l);
    } else if (mode == "logind") {
      std::cerr << "qmesh-sessiond: logind does not answer on the system bus: " << l.error().message() << "\n";
      return 1;
    } else {
      std::cout << "qmesh-sessiond: no logind on the system bus (" << l.error().message()
                << "); keeping desktops of its own" << std::endl;
    }
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    std::cerr << "qmesh-sessiond: socket path too long\n";
    return 1;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  struct stat st{};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const mode_t old_umask = ::umask(0177);
  const bool bound = ::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::umask(old_umask);
  if (!bound || ::listen(lfd, 64) != 0) {
    std::cerr << "qmesh-sessiond: listening on " << socket_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  unsigned cookie_seq = 0;
  sessiond::BrokerOptions opts;
  opts.machine_env = machine_env;
  opts.start_display = [&](const sessiond::Session& s, const std::string& name) {
    const std::string path = base::JoinPath(state_dir, fmt::format("session{}-{}-{}.xauth", s.id, name, ++cookie_seq));
    return sessiond::StartXvfb(path, s.width, s.height, abstract_only);
  };
  opts.stop_display = sessiond::StopXvfb;
  opts.grant_display = [](const sessiond::Desktop& d, uint32_t uid, uint32_t gid) {
    if (::chown(d.xauthority.c_str(), uid, gid) != 0)
      std::cerr << "qmesh-sessiond: handing " << d.xauthority << " to uid " << uid << ": " << std::strerror(errno)
                << "\n";
    // SYSTEM keeps reading the user's desktop: the service drops its file
    // override rights, so its children need a named entry of their own.
    if (acl_t a = ::acl_from_text("u::rw-,u:0:r--,g::---,m::r--,o::---")) {
      if (::acl_set_file(d.xauthority.c_str(), ACL_TYPE_ACCESS, a) != 0)
        std::cerr << "qmesh-sessiond: granting SYSTEM " << d.xauthority << ": " << std::strerror(errno) << "\n";
      ::acl_free(a);
    }
  };
  opts.lookup_user = [](const std::string& user) -> Result<std::pair<uint32_t, uint32_t>> {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return Failf("no such user {}", base::QuoteJSON(user));
    return std::make_pair(static_cast<uint32_t>(pw->pw_uid), static_cast<uint32_t>(pw->pw_gid));
  };
  if (logind) {
    // The displays are the display manager's: nothing is started, stopped
    // or handed over here.
    opts.start_display = nullptr;
    opts.stop_display = nullptr;
    opts.grant_display = nullptr;
    opts.follows_logind = true;
    opts.find_authority = [state_dir](const std::string& display) {
      return sessiond::CopyXServerAuthority(display, state_dir);
    };
    opts.logind_session_of = [&logind](uint32_t pid) { return logind->SessionOfPid(pid); };
    opts.bus_names_missing = [](const std::string& bus, uint32_t uid, uint32_t gid,
                                const std::vector<std::string>& names) {
      return sessiond::BusNamesMissing("/proc/self/exe", bus, uid, gid, names, std::chrono::seconds(3));
    };
  }
  sessiond::BrokerState state(opts);
  if (logind) {
    auto view = logind->Read();
    if (!view) {
      std::cerr << "qmesh-sessiond: reading logind's sessions: " << view.error().message() << "\n";
      ::unlink(socket_path.c_str());
      return 1;
    }
    std::vector<base::Json> ignored;
    state.ApplyLogind(*view, ignored);
    signals.clear();
  }
  std::map<int, std::unique_ptr<Client>> clients;
  constexpr size_t kMaxClients = 256;
  std::cout << "qmesh-sessiond: listening on " << socket_path << (logind ? " (sessions from logind)" : " (Xvfb desktops)")
            << std::endl;

  auto drop = [&](int fd) {
    ::close(fd);
    clients.erase(fd);
  };
  int exit_code = 0;
  for (bool running = true; running;) {
    std::vector<pollfd> fds = {{sigfd, POLLIN, 0}, {lfd, POLLIN, 0}};
    for (const auto& [fd, c] : clients) fds.push_back({fd, POLLIN, 0});
    const size_t bus_at = fds.size();
    int timeout = -1;
    if (logind) logind->AddPollFds(fds, timeout);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<base::Json> events;
    if (logind) {
      logind->Dispatch(fds.data() + bus_at, fds.size() - bus_at);
      fds.resize(bus_at);
      if (!logind->Connected()) {
        std::cerr << "qmesh-sessiond: the system bus connection closed\n";
        exit_code = 1;
        break;
      }
      // In logind's order; one read serves a run of changes.
      bool read = false;
      const auto refresh = [&] {
        if (!read) return;
        read = false;
        if (auto view = logind->Read()) {
          state.ApplyLogind(*view, events);
        } else {
          std::cerr << "qmesh-sessiond: reading logind's sessions: " << view.error().message() << "\n";
        }
      };
      for (const auto& [kind, what] : signals) {
        if (kind == sessiond::LogindSignal::kChanged) {
          read = true;
        } else if (kind == sessiond::LogindSignal::kRemoved) {
          refresh();
          state.LogindRemoved(what, events);
          read = true;
        } else {
          refresh();
          state.LogindLock(what, kind == sessiond::LogindSignal::kLock, events);
        }
      }
      refresh();
      signals.clear();
    }
    if (fds[1].revents & POLLIN) {
      const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0 && clients.size() >= kMaxClients) {
        ::close(cfd);
      } else if (cfd >= 0) {
        // A stuck reader must not stall the broker.
        timeval tv{1, 0};
        ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        auto c = std::make_unique<Client>();
        c->fd = cfd;
        clients.emplace(cfd, std::move(c));
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      Client& c = *clients.at(fd);
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0 || !c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
        drop(fd);
        continue;
      }
      bool alive = true;
      while (alive) {
        auto line = c.reader.Next();
        if (!line) break;
        if (c.subscriber) continue;  // a subscription only listens
        auto req = base::ParseJSON(*line);
        const bool subscribe = req && req->is_object() && req->contains("op") && (*req)["op"].is_string() &&
                               (*req)["op"].get<std::string>() == "subscribe";
        if (subscribe) {
          c.subscriber = true;
          alive = SendLine(fd, {{"ok", true}});
          continue;
        }
        if (const std::string op = req ? platform::wts::JsonStr(*req, "op") : "";
            op == "session-bus" || op == "session-pipewire") {
          alive = AnswerSessionSocket(fd, state, op == "session-bus");
          continue;
        }
        size_t subs = 0;
        for (const auto& [f, other] : clients) subs += other->subscriber ? 1 : 0;
        state.SetSubscribers(subs);
        alive = SendLine(fd, state.Handle(*line, events));
      }
      if (!alive) drop(fd);
    }
    for (const auto& ev : events) {
      std::vector<int> gone;
      for (const auto& [fd, c] : clients)
        if (c->subscriber && !SendLine(fd, ev)) gone.push_back(fd);
      for (int fd : gone) drop(fd);
    }
  }
  for (auto& [fd, c] : clients) ::close(fd);
  state.Shutdown();
  ::close(lfd);
  ::unlink(socket_path.c_str());
  return exit_code;
}

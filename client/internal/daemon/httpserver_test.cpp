/*
 * Drives a real server over loopback sockets and checks what a client sees: answers, refusals,
 * timeouts, the end of WebSockets and the thread count after a shutdown. Each test listens on port
 * 0, runs Serve on a jthread because the call blocks, and asks Port for the port that was bound.
 * It then talks raw bytes through the socket helpers and calls Shutdown, so that the jthread's
 * destructor can join. Handlers run on other threads than the test body, so what the two share is
 * atomic or handed over through a promise.
 */
#include "client/internal/daemon/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

namespace qmesh::daemon::http {
namespace {

// Sends one raw HTTP/1.1 request and reads until the server closes.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds for one read, not for the whole answer. A read that times out returns -1 and ends
  // the loop below just as a close does, so the timeout tests also measure the elapsed time.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Returned as text and not raised as a failure, since a refused connection is what one test
    // expects after Shutdown.
    return "connect failed";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // EOF gives 0, an error or timeout gives -1. Both end the loop, and the bytes that came before
  // are still returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A receive buffer of `rcvbuf` bytes when not zero.
int connectTo(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP settles the window scale in its handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // EXPECT, since ASSERT returns without a value and cannot be used here. The descriptor is
  // returned even when connect failed, and the caller closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server has closed its side (EOF or reset), without waiting.
bool closedByServer(int fd) {
  char c;
  // EAGAIN means open with nothing to read; another error, such as a reset, counts as closed. A
  // waiting byte is consumed and reads as open, so call this only when no data is due.
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Counts the entries the kernel lists under /proc/self/task, one per thread, so it works on Linux
// only. The test runner's own threads are included, hence callers compare with an earlier count.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Request tasks idle in the pool and the I/O threads are all joined when
// Shutdown returns.
TEST(Server, ShutdownJoinsEveryThread) {
  // Taken before Listen, so the threads that the server and this test add must all be gone for the
  // last check to hold.
  const size_t before = threadCount();
  Limits limits;
  limits.io_threads = 2;
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::jthread serve([&] { (void)(*srv)->Serve([](const Request&, Response& res) { res.Text(200, "ok"); }); });
  const int port = (*srv)->Port();
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([port] {
      EXPECT_NE(roundTrip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("200 OK"),
                std::string::npos);
    });
  // Destroying the jthreads joins them, so the clients are out of the count and have their
  // answers.
  clients.clear();
  // After its task a pool thread waits up to 30 seconds for another one, so it is still there to
  // be counted.
  EXPECT_GT(threadCount(), before + 2) << "the pool kept idle task threads";
  (*srv)->Shutdown(std::chrono::seconds(1));
  // Joined by hand, since the serve thread would otherwise be part of the final count.
  serve.join();
  EXPECT_EQ(threadCount(), before);
}

// Fills the three places twice: first with silent connections, where a newcomer displaces the
// oldest, then with running requests, where the newcomer is turned away.
TEST(Server, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Limits limits;
  limits.max_connections = 3;
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::atomic<bool> release{false};
  // Counts arrivals and is not lowered again, so it tells how many requests have reached the
  // handler so far.
  std::atomic<int> in_busy{0};
  std::jthread serve([&] {
    (void)(*srv)->Serve([&](const Request& req, Response& res) {
      if (req.path == "/busy") ++in_busy;
      // Holds a /busy request until release is set, for at most 1000 steps of 10 ms, about ten
      // seconds. Other paths skip the loop.
      for (int i = 0; req.path == "/busy" && !release && i < 1000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.Text(200, "ok");
    });
  });
  const int port = (*srv)->Port();
  std::vector<int> idle;
  // Connected one after the other, which makes idle[0] the oldest.
  for (int i = 0; i < 3; i++) idle.push_back(connectTo(port));
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(roundTrip(port, ask).starts_with("HTTP/1.1 200 OK")) << "a client that asks gets in";
  char c;
  // A blocking recv, as the close may arrive a little after the other client's answer. Only an
  // orderly close gives 0; a reset or the ten second timeout gives -1.
  EXPECT_EQ(::recv(idle[0], &c, 1, 0), 0) << "the oldest silent connection was closed for it";
  EXPECT_FALSE(closedByServer(idle[1]));
  EXPECT_FALSE(closedByServer(idle[2]));
  for (int fd : idle) ::close(fd);

  // Connections in the middle of a request are never the ones closed. Each
  // starts once the one before is in its handler: a request the server has
  // not read yet leaves its connection idle, and so the one to close.
  std::vector<std::string> answers(3);
  // Declared after answers, so that on an early return the threads are joined before the strings
  // they write to are destroyed.
  std::vector<std::jthread> busy;
  for (int i = 0; i < 3; i++) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element, so answers needs no lock.
    busy.emplace_back([&, i] { answers[i] = roundTrip(port, "GET /busy HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"); });
    // Waits up to 500 steps of 10 ms, five seconds, for this request to arrive: with i = 1 the
    // count must reach 2.
    for (int k = 0; k < 500 && in_busy.load() < i + 1; k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (in_busy.load() != 3) {
    ADD_FAILURE() << in_busy.load() << " of 3 requests reached the handler";
    // Set before the clear, which joins clients whose handlers are held until release.
    release = true;
    busy.clear();
    (*srv)->Shutdown(std::chrono::milliseconds(100));
    return;
  }
  // The refused client gets no HTTP error, just a connection that ends without a byte.
  EXPECT_EQ(roundTrip(port, ask), "") << "with every connection busy the new one is refused";
  release = true;
  // The join comes before answers is read, so the threads have finished writing to it.
  busy.clear();
  for (const auto& a : answers) EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK")) << a;
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// The two limits lie far apart, 200 ms and 30 s, so the timing shows which of them was applied.
TEST(Server, AConnectionGetsLittleTimeForItsFirstRequest) {
  Limits limits;
  limits.first_request_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::seconds(30);
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::jthread serve([&] { (void)(*srv)->Serve([](const Request&, Response& res) { res.Text(200, "x"); }); });
  const int port = (*srv)->Port();
  const auto t0 = std::chrono::steady_clock::now();
  // Sends nothing. An empty answer within three seconds means the server closed, as the client's
  // own timeout is ten.
  EXPECT_EQ(roundTrip(port, ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // After a first request the connection waits for the next under the idle limit.
  const int fd = connectTo(port);
  // No Connection: close here, so HTTP/1.1 keeps the connection open for the second request.
  const std::string ask = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  char buf[4096];
  ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  const auto answered = std::chrono::steady_clock::now();
  // Longer than the first-request limit, measured, not guessed at.
  while (std::chrono::steady_clock::now() - answered < std::chrono::milliseconds(600))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closedByServer(fd));
  // A second answer on the same socket shows that the connection is still served, not merely still
  // open.
  ASSERT_EQ(::write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK"));
  ::close(fd);
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// Makes two checks on one server: four handlers must overlap, and a request already in its handler
// when Shutdown begins must still be answered.
TEST(Server, RequestsRunConcurrentlyAndShutdownLetsThemFinish) {
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(srv);
  Server& s = **srv;
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> slow_started{false}, shutting_down{false};
  // Each handler waits for the event its check needs, never for a guessed
  // time: the first four until all four run at once, /slow until the
  // shutdown has begun (bounded, so a fault fails instead of hanging).
  auto waitUntil = [](auto pred) {
    // At least ten seconds in steps of 1 ms. It does not report whether the condition came; the
    // checks that follow do.
    for (int i = 0; i < 10'000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::jthread serve([&] {
    auto st = s.Serve([&](const Request& req, Response& res) {
      const int now = ++running;
      // Raises peak to now unless it is higher already. A failed exchange loads the current value
      // into p and compares again: with now = 3 and p = 2, if another thread stores 4 first, p
      // becomes 4 and the loop ends.
      for (int p = peak.load(); p < now && !peak.compare_exchange_weak(p, now);) {
      }
      if (req.path == "/slow") {
        // Set before the wait, so the test starts Shutdown only when this request is in its
        // handler.
        slow_started = true;
        waitUntil([&] { return shutting_down.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still open while Shutdown waits
      } else {
        // Waits on peak and not on running, which falls again as handlers leave; a handler that
        // looks late still sees the 4.
        waitUntil([&] { return peak.load() >= 4; });
      }
      --running;
      res.Text(200, "path=" + req.path + " host=" + req.host + " q=" + req.raw_query);
    });
    // ErrServerClosed is how Serve reports an end brought about by Shutdown.
    EXPECT_TRUE(!st && st.error().Is(ErrServerClosed));
  });
  std::vector<std::string> answers(4);
  {
    // The inner scope joins the four clients, so peak and answers are final when checked.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&, i] {
        answers[i] = roundTrip(s.Port(), "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: h:1\r\nConnection: close\r\n\r\n");
      });
  }
  EXPECT_EQ(peak.load(), 4) << "one slow handler does not hold up the others";
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
    // The path arrives decoded, /a%2Fb as /a/b, while the query stays raw and the host keeps its
    // port. The closing newline is added by Text.
    EXPECT_NE(a.find("path=/a/b host=h:1 q=x=1\n"), std::string::npos) << a;
  }
  std::string late;
  std::jthread slow([&] { late = roundTrip(s.Port(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"); });
  waitUntil([&] { return slow_started.load(); });
  ASSERT_TRUE(slow_started.load());
  // Set before the call, because Shutdown blocks this thread while it waits for the handler.
  shutting_down = true;
  s.Shutdown(std::chrono::seconds(5));
  slow.join();
  EXPECT_NE(late.find("path=/slow"), std::string::npos) << "an open request finishes within the grace";
  // Port still gives the old number, but nothing listens there any more.
  EXPECT_EQ(roundTrip(s.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "connect failed");
}

TEST(Server, MalformedAndOversizedRequests) {
  Limits limits;
  limits.body_bytes = 1000;
  limits.header_bytes = 2000;
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::jthread serve([&] { (void)(*srv)->Serve([](const Request& req, Response& res) { res.Text(200, req.body); }); });
  const int port = (*srv)->Port();
  EXPECT_TRUE(roundTrip(port, "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  // No body is sent: the declared 5000 bytes against a cap of 1000 are enough for the refusal.
  EXPECT_TRUE(roundTrip(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n")
                  .starts_with("HTTP/1.1 413"));
  EXPECT_TRUE(roundTrip(port, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(3000, 'a') + "\r\n\r\n")
                  .starts_with("HTTP/1.1 431"));
  // z is not a hex digit, so %zz cannot be decoded.
  EXPECT_TRUE(roundTrip(port, "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n").starts_with("HTTP/1.1 400"));
  // Chunk sizes are hexadecimal: one chunk of 0x800 = 2048 bytes, over the cap of 1000, then the
  // empty chunk that ends the body.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string("800\r\n") + std::string(0x800, 'b') + "\r\n0\r\n\r\n";
  EXPECT_TRUE(roundTrip(port, chunked).starts_with("HTTP/1.1 413")) << "the cap holds without a length too";
  const std::string ok = roundTrip(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_NE(ok.find("\r\n\r\nabc\n"), std::string::npos) << ok;
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// The client sends nothing at all, so the limit has to act on a connection that has had no request
// yet.
TEST(Server, IdleConnectionsAreClosedAfterTheirLimit) {
  Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::jthread serve([&] { (void)(*srv)->Serve([](const Request&, Response& res) { res.Text(200, "x"); }); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip((*srv)->Port(), ""), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// The limit covers the request as a whole, not the gap between bytes. The 27 bytes at 50 ms each
// need about 1350 ms, so 300 ms run out on the way although no single gap comes near it.
TEST(Server, ATrickleOfBytesIsCutOffAtTheReadLimit) {
  Limits limits;
  limits.read_timeout = std::chrono::milliseconds(300);
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt, limits);
  ASSERT_TRUE(srv);
  std::jthread serve([&] { (void)(*srv)->Serve([](const Request&, Response& res) { res.Text(200, "x"); }); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*srv)->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  size_t sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (; sent < request.size(); ++sent) {
    // The first send after the server's close can still succeed and merely draws the reset; a
    // later one fails. MSG_NOSIGNAL turns that into an error where SIGPIPE would end the test
    // process.
    if (::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, request.size()) << "the connection is closed before the request is complete";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ::close(fd);
  // An ordinary request afterwards shows that the server goes on serving.
  EXPECT_NE(roundTrip((*srv)->Port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("200 OK"),
            std::string::npos);
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// A WebSocket handshake on a fresh connection whose receive buffer is small;
// returns once the 101 answer is in.
int openWebSocket(int port) {
  // With a small receive buffer, a client that does not read stalls the server's writes sooner.
  const int fd = connectTo(port, 4096);
  const std::string hello =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string head;
  // Read byte by byte, so that frames sent right behind the blank line stay in the socket.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  return fd;
}

// Makes a handler that answers any request with an upgrade and passes the socket to run. It keeps
// its own copy of run, as it outlives this call. After a failed handshake run is not called.
Handler upgrading(std::function<void(const std::shared_ptr<WebSocket>&)> run) {
  return [run](const Request&, Response& res) {
    res.upgrade = [run](Result<std::shared_ptr<WebSocket>> ws) {
      if (ws) run(*ws);
    };
  };
}

// A peer that stops reading: the write that it does not take fails at the
// deadline, the socket's end is signalled and the connection is reset.
TEST(Server, AWebSocketWriteThePeerDoesNotTakeEndsTheSocket) {
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(srv);
  std::promise<std::pair<Status, bool>> failed;
  std::jthread serve([&] {
    (void)(*srv)->Serve(upgrading([&](const std::shared_ptr<WebSocket>& ws) {
      ws->SetWriteTimeout(std::chrono::milliseconds(300));
      EXPECT_FALSE(ws->Ended().stop_requested());
      const std::string chunk(64 * 1024, 'x');
      // 10,000 chunks of 64 KiB are about 655 million bytes, far more than socket buffers hold, so
      // a write has to stall before the loop ends.
      for (int i = 0; i < 10000; ++i) {
        if (auto st = ws->WriteText(chunk); !st) {
          // WriteText signals the end before it returns ErrWriteTimeout, so the flag must be set
          // by now.
          failed.set_value({st, ws->Ended().stop_requested()});
          return;
        }
      }
      // Reached when no write failed. A value is set all the same, so the test fails on the status
      // and not after a minute's wait.
      failed.set_value({Ok(), false});
    }));
  });
  const int fd = openWebSocket((*srv)->Port());
  auto result = failed.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [st, ended] = result.get();
  ASSERT_FALSE(st) << "640 MB went into a socket nobody reads";
  EXPECT_TRUE(st.error().Is(ErrWriteTimeout)) << st.error().message();
  EXPECT_TRUE(ended);
  // poll reports POLLHUP and POLLERR unasked. POLLRDHUP lets an ordinary close wake it too and
  // then fail the check; POLLIN is left out because the unread data would wake it at once.
  pollfd pfd{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  EXPECT_NE(pfd.revents & (POLLHUP | POLLERR), 0) << "reset, not left to linger: " << pfd.revents;
  ::close(fd);
  (*srv)->Shutdown(std::chrono::milliseconds(100));
}

// Shutdown ends a WebSocket whose handler waits to read, signals its end to
// the work started for it, and joins the handler's thread.
TEST(Server, ShutdownEndsWebSocketsAndJoinsTheirHandlers) {
  const size_t before = threadCount();
  auto srv = Server::Listen("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(srv);
  std::promise<void> reading;
  std::atomic<bool> handler_done{false}, ended{false};
  std::jthread serve([&] {
    (void)(*srv)->Serve(upgrading([&](const std::shared_ptr<WebSocket>& ws) {
      // Set before the first Read. Should Shutdown come in between, Read finds the socket dead and
      // returns at once.
      reading.set_value();
      while (ws->Read()) {
      }
      // The server's closing calls signal the end before they wake Read, so it must show as soon
      // as the loop is left.
      ended = ws->Ended().stop_requested();
      handler_done = true;
    }));
  });
  // Stays open until after Shutdown, so it is the server that ends the connection.
  const int fd = openWebSocket((*srv)->Port());
  ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (*srv)->Shutdown(std::chrono::milliseconds(100));
  serve.join();
  EXPECT_TRUE(handler_done) << "Shutdown returned before the handler";
  EXPECT_TRUE(ended);
  EXPECT_EQ(threadCount(), before);
  ::close(fd);
}

}  // namespace
}  // namespace qmesh::daemon::http

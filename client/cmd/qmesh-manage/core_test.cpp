/*
 * Checks parameter parsing, help switches, labels, error text, log tails and API calls. The API
 * tests hand Api a Recorder instead of the network transport: it stores the request and returns
 * whatever the test put in next, so next has to be set before the Call it is meant for. Two tests
 * feed random arguments, JSON and log bytes from fixed seeds, so a failing input comes back on the
 * next run; they check general properties, such as ASCII labels and bounded length, not exact
 * results.
 */
#include "client/cmd/qmesh-manage/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "base/file.h"
#include "base/temp_dir.h"
#include "client/internal/localapi/localapi.h"

namespace qmesh::manage {
namespace {

TEST(ManageWindow, Parameters) {
  auto p = parseParams({"-Url", "https://cp.test", "-logpath", "/l/daemon.log", "-ICONPATH", "", "-TokenPath", "/t"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->url, "https://cp.test");
  EXPECT_EQ(p->logPath, "/l/daemon.log");
  // An empty value is a value: it counts as given and does not make the parser look further.
  EXPECT_EQ(p->iconPath, "");
  EXPECT_EQ(p->tokenPath, "/t");
  EXPECT_EQ(parseParams({}).value().url, "");
  // The three refusals: a name without a value, an unknown name, and a known name without its
  // dash.
  EXPECT_FALSE(parseParams({"-Url"}));
  EXPECT_FALSE(parseParams({"-Other", "x"}));
  EXPECT_FALSE(parseParams({"Url", "x"}));
}

TEST(ManageWindow, HelpSwitches) {
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {{{"--help"}, true},  {{"--HELP"}, true}, {{"-help"}, true},         {{"-h"}, true},
               {{"-?"}, true},      {{"/?"}, true},     {{}, false},               {{"-Url", "--help"}, false},
               {{"-hh"}, false},    {{"help"}, false},  {{"-TokenPath", "x"}, false}};
  for (const auto& c : cases) EXPECT_EQ(wantsHelp(c.args), c.help) << (c.args.empty() ? "" : c.args[0]);
  EXPECT_TRUE(std::string(kUsage).starts_with("Usage: qmesh-manage [-Url address]"));
}

// Mind the order: the rates come tx first, the byte totals rx first, as in the label. The totals
// are doubles, so they pass through the conversion from floating point that a large JSON number
// would take.
base::Json peer(double tx_bps, double rx_bps, double rx, double tx) {
  return {{"bpsTx", tx_bps}, {"bpsRx", rx_bps}, {"rxBytes", rx}, {"txBytes", tx}};
}

// In the row that sums over peers, 512 + 512 gives 1024 B/s, shown as 1.0 KB/s, and 1023 + 1 bytes
// give 1.0 KB; either peer alone would still be shown in bytes. The top unit uses M * M * M =
// 2^60, so 3 EB is about 3.46e18 and stays below the limit at which the count is capped.
TEST(ManageWindow, ThroughputLabel) {
  const double K = 1024, M = K * K;
  const struct {
    const char* name;
    bool connected;
    std::optional<base::Json> entry;
    std::string want;
  } cases[] = {
      {"not connected", false, base::Json{{"peers", {peer(1, 1, 1, 1)}}}, "-"},
      {"no stats entry", true, std::nullopt, "(no data)"},
      {"not supported, any case", true, base::Json{{"peers", nullptr}, {"error", "wgstats: Not Supported on this"}},
       "(not available)"},
      {"other error", true, base::Json{{"peers", nullptr}, {"error", "device gone"}}, "(error)"},
      {"no peers", true, base::Json{{"peers", base::Json::array()}}, "(no data)"},
      {"peers null", true, base::Json{{"peers", nullptr}}, "(no data)"},
      {"one peer", true, base::Json{{"peers", {peer(100, 2048, 1536, 10)}}}, "tx 100 B/s  rx 2.0 KB/s  (rx 1.5 KB / tx 10 B)"},
      {"sums over peers", true, base::Json{{"peers", {peer(512, 0, 1023, 0), peer(512, 5 * M, 1, 3 * M)}}},
       "tx 1.0 KB/s  rx 5.0 MB/s  (rx 1.0 KB / tx 3.0 MB)"},
      {"bad rate", true, base::Json{{"peers", {peer(-5, 0, 0, 0)}}}, "tx 0 B/s  rx 0 B/s  (rx 0 B / tx 0 B)"},
      {"top unit", true, base::Json{{"peers", {peer(0, 0, 3.0 * M * M * M, 0)}}},
       "tx 0 B/s  rx 0 B/s  (rx 3.0 EB / tx 0 B)"},
  };
  for (const auto& c : cases) {
    const std::string got = throughputLabel(c.connected, c.entry ? &*c.entry : nullptr);
    EXPECT_EQ(got, c.want) << c.name;
    // Read as unsigned char, since a byte from 0x80 up would be negative in a signed char and pass
    // the comparison.
    for (unsigned char ch : got) EXPECT_LT(ch, 0x80) << c.name;
  }
}

// Eight wraps around the root make a chain of nine. The outermost is level 7, so the sixth shown
// is level 2, and the remaining three must be missing.
TEST(ManageWindow, ErrorChainAtMostSixLevels) {
  Error e("root cause");
  for (int i = 0; i < 8; ++i) e = Wrapf(e, "level {}: {}", i, e);
  const std::string t = errorText(e);
  EXPECT_TRUE(t.starts_with("[1] RequestError: level 7: ")) << t;
  EXPECT_NE(t.find(" | [2] Error: level 6: "), std::string::npos);
  EXPECT_NE(t.find(" | [6] Error: level 2: "), std::string::npos);
  EXPECT_EQ(t.find("[7]"), std::string::npos);
  EXPECT_EQ(errorText(Error("x")), "[1] RequestError: x");
}

TEST(ManageWindow, LogTails) {
  base::TempDir tmp("qmesh-manage-log");
  EXPECT_EQ(loadLogText(""), "Log file not found: ");
  EXPECT_EQ(loadLogText(tmp / "none.log"), "Log file not found: " + (tmp / "none.log"));
  std::string big, want;
  for (int i = 1; i <= 5000; ++i) {
    const std::string line = "2026/01/01 00:00:00.000000 [daemon] line " + std::to_string(i) + std::string(40, 'x');
    big += line + "\n";
    if (i > 4800) want += line + (i < 5000 ? "\r\n" : "");
  }
  ASSERT_TRUE(base::WriteFile(tmp / "daemon.log", big, 0644));
  EXPECT_EQ(loadLogText(tmp / "daemon.log"), want);
  const struct {
    // "a\r\nb\r\n" checks that an existing CR is not doubled; "\n\n" is two empty lines, so one
    // separator is left.
    std::string in, want;
  } cases[] = {{"", ""}, {"a", "a"}, {"a\n", "a"}, {"a\r\nb\r\n", "a\r\nb"}, {"\n\n", "\r\n"}};
  for (const auto& c : cases) EXPECT_EQ(tailLines(c.in, 200), c.want) << c.in;
  EXPECT_EQ(tailLines("1\n2\n3\n", 2), "2\r\n3");
  // A directory can be opened for reading, so it is the file type check, not open, that has to
  // refuse it.
  ASSERT_EQ(::mkdir((tmp / "dir.log").c_str(), 0755), 0);
  EXPECT_EQ(loadLogText(tmp / "dir.log"), "Failed to read log: " + (tmp / "dir.log") + " is not a regular file");
}

// Records what the window sends and answers from a table.
struct Recorder final : localapi::RoundTripper {
  std::vector<localapi::DaemonRequest> seen;
  std::vector<std::chrono::milliseconds> timeouts;
  // Stays in force until replaced, so several calls in a row get the same answer.
  Result<localapi::DaemonResponse> next = localapi::DaemonResponse{200, ""};
  Result<localapi::DaemonResponse> RoundTrip(const localapi::DaemonRequest& r, std::chrono::milliseconds t) override {
    seen.push_back(r);
    timeouts.push_back(t);
    return next;
  }
};

// The list mixes valid names with near misses: a lone dash, an empty word, two dashes and a byte
// that is not valid UTF-8. With rng() % 7 there are 0 to 6 arguments.
TEST(ManageWindow, RandomArguments) {
  std::mt19937 rng(20261217);
  const char* words[] = {"-Url", "-url", "-LogPath", "-IconPath", "-TokenPath", "--help", "-h", "-?", "/?", "-", "",
                         "x", "-Other", "--", "-TOKENPATH", "\xff"};
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::string> args;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) args.push_back(words[rng() % std::size(words)]);
    const bool help = wantsHelp(args);
    auto p = parseParams(args);
    if (help) {
      EXPECT_FALSE(p) << "a help switch read as a parameter";
    }
    // Parsed: names and values alternate.
    if (p) {
      // A successful parse has consumed pairs, so an odd count would mean a name got through
      // without its value.
      ASSERT_EQ(args.size() % 2, 0u);
    }
  }
}

TEST(ManageWindow, StatusOfARefusedCall) {
  const struct {
    int status;
    int want;
  } cases[] = {{401, 401}, {403, 403}, {500, 500}};
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    Api api("", rec);
    // Setting the answer after construction is early enough, since the constructor sends no
    // request.
    rec->next = localapi::DaemonResponse{c.status, R"({"error":"x"})"};
    auto got = api.Call("GET", "/sites");
    ASSERT_FALSE(got);
    EXPECT_EQ(httpStatusOf(got.error()), c.want);
  }
  EXPECT_EQ(httpStatusOf(Error("transport failed")), 0);
}

TEST(ManageWindow, CallsAndDiagnostics) {
  base::TempDir tmp("qmesh-manage-api");
  std::vector<std::string> lines;
  const DiagSink sink = [&](const std::string& l) { lines.push_back(l); };
  ASSERT_TRUE(base::WriteFile(tmp / "token", "  s3cr3t-token-value\n", 0600));
  auto rec = std::make_shared<Recorder>();
  Api api(tmp / "token", rec, sink);
  EXPECT_EQ(api.token(), "s3cr3t-token-value");

  rec->next = localapi::DaemonResponse{200, R"({"sites":[]})"};
  auto got = api.Call("POST", "/sites/a1/connect", base::Json{{"k", 1}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (base::Json{{"sites", base::Json::array()}}));
  ASSERT_EQ(rec->seen.size(), 1u);
  // A reference into the vector, which the next call may reallocate; the checks on r therefore
  // come before it.
  const auto& r = rec->seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://127.0.0.1:9876/sites/a1/connect");
  EXPECT_EQ(rec->timeouts[0], std::chrono::seconds(8));
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "Quillmesh-Manage/PS5");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(r.Header("Authorization"), "Bearer s3cr3t-token-value");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"k":1})");

  rec->next = localapi::DaemonResponse{204, ""};
  EXPECT_EQ(api.Call("DELETE", "/sites/a1").value(), base::Json(nullptr));
  // seen[1] is the DELETE, sent without a body, and so without a Content-Type.
  EXPECT_FALSE(rec->seen[1].Header("Content-Type"));

  rec->next = localapi::DaemonResponse{401, "{\"error\":\"unauthorized\"}\n"};
  auto denied = api.Call("GET", "/sites");
  ASSERT_FALSE(denied);
  EXPECT_EQ(errorText(denied.error()),
            "[1] HttpStatusError: GET https://127.0.0.1:9876/sites: the service answered HTTP 401: "
            "{\"error\":\"unauthorized\"}");
  rec->next = Result<localapi::DaemonResponse>(
      Fail(Wrapf(Error("connection refused"), "Get \"https://127.0.0.1:9876/sites\": {}", "connection refused")));
  auto down = api.Call("GET", "/sites");
  ASSERT_FALSE(down);
  EXPECT_EQ(errorText(down.error()),
            "[1] RequestError: Get \"https://127.0.0.1:9876/sites\": connection refused | [2] Error: connection refused");
  rec->next = localapi::DaemonResponse{200, "{nope"};
  EXPECT_FALSE(api.Call("GET", "/sites"));

  // Runs over the lines collected so far, which cover a loaded token and successful, refused and
  // failed calls.
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with("manage: ")) << l;
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << "the token never appears: " << l;
  }
  auto has = [&](const std::string& s) {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("manage: token: loaded (len=18 hash="));
  EXPECT_TRUE(has("manage: -> POST https://127.0.0.1:9876/sites/a1/connect"));
  // The sizes count the raw body: {"sites":[]} has 12 bytes, and the refusal has 24 plus its
  // newline. The error text drops that newline, while the quoted body in the log line keeps it.
  EXPECT_TRUE(has("manage: <- 200 (12 bytes)"));
  EXPECT_TRUE(has("manage: <- 401 (25 bytes)"));
  EXPECT_TRUE(has("manage: !! [1] HttpStatusError: GET https://127.0.0.1:9876/sites: the service answered HTTP 401"));
  EXPECT_TRUE(has("body=\"{\\\"error\\\":\\\"unauthorized\\\"}\\n\""));
  EXPECT_TRUE(has("manage: !! [1] RequestError: Get \"https://127.0.0.1:9876/sites\": connection refused"));

  // No token file, an empty one: requests go without Authorization.
  for (const std::string& path : {tmp / "missing", std::string()}) {
    Api bare(path, rec, sink);
    rec->next = localapi::DaemonResponse{200, ""};
    ASSERT_TRUE(bare.Call("GET", "/sites"));
    EXPECT_FALSE(rec->seen.back().Header("Authorization"));
  }
  // White space alone is trimmed to nothing, which counts as no token.
  ASSERT_TRUE(base::WriteFile(tmp / "empty", " \n", 0600));
  Api empty(tmp / "empty", rec, sink);
  EXPECT_EQ(empty.token(), "");
}

}  // namespace
}  // namespace qmesh::manage

namespace qmesh::manage {
namespace {

// Any answer the service (or whatever listens on its port) gives is
// labelled without a crash; any log bytes are cut without one.
TEST(ManageWindow, RandomAnswersAndLogs) {
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Held in a std::function so that the lambda can call itself through the captured reference.
  std::function<base::Json(int)> value = [&](int depth) -> base::Json {
    // Beyond depth 3 the choice is limited to the six plain values, which ends the recursion.
    // Above that, 7 and 8 both fall to default, making objects twice as likely as arrays.
    switch (pick(depth > 3 ? 6 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return static_cast<double>(static_cast<int64_t>(rng())) * (pick(2) ? 1e-3 : 1e9);
      case 3: return -static_cast<double>(rng());
      case 4: return std::string(static_cast<size_t>(pick(12)), static_cast<char>('a' + pick(26)));
      case 5: return "Not Supported";
      case 6: {
        base::Json a = base::Json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        static const char* keys[] = {"peers", "error", "bpsTx", "bpsRx", "rxBytes", "txBytes", "agentId"};
        base::Json o = base::Json::object();
        for (int i = pick(5); i > 0; --i) o[keys[pick(7)]] = value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const base::Json e = value(0);
    const std::string label = throughputLabel(pick(4) != 0, &e);
    ASSERT_FALSE(label.empty());
    for (unsigned char c : label) ASSERT_LT(c, 0x80);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string data(static_cast<size_t>(pick(600)), '\0');
    // Seven characters including the NUL; the newline is listed twice to get more short and empty
    // lines.
    for (auto& c : data) c = "ab\r\n\n\0\xff"[pick(7)];
    // n runs from 1 to 30. The bound on the result holds because the most a byte can grow is from
    // LF to CR LF, so the text at most doubles.
    const std::string t = tailLines(data, static_cast<size_t>(1 + pick(30)));
    ASSERT_LE(t.size(), data.size() + data.size());
  }
}

}  // namespace
}  // namespace qmesh::manage

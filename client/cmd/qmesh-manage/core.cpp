/*
 * Parses the window's command line, turns errors, traffic figures and log files into the text the
 * window shows, and sends requests to the local API through an exchangeable transport. Api reads
 * the token once, at construction; Call then builds a request with it, logs the exchange to the
 * sink and returns parsed JSON or an error. An answer outside 2xx becomes an error carrying an
 * HttpStatusError, which httpStatusOf and errorText look up to tell a refusal from a transport
 * failure. loadLogText gathers the end of a file and leaves the cutting into lines to tailLines.
 */
#include "client/cmd/qmesh-manage/core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <strings.h>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/localapi/localapi.h"
#include "client/internal/config/config.h"
#include "client/internal/daemon/units.h"

namespace qmesh::manage {

namespace {

constexpr int kMaxErrorLevels = 6;
constexpr size_t kLogLines = 200;

// A failed answer: status and body, kept apart from transport failures.
struct HttpStatusError {
  int status = 0;
};

// A missing key and a value of another type both read as 0, so one odd field does not spoil the
// sums made in throughputLabel.
double number(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Casting a double that does not fit is undefined in C++, so the range is settled first. Written
// as !(v > 0), the test also catches NaN, for which v > 0 is false. From 1.8e19, just under 2^64
// (about 1.845e19), the result is UINT64_MAX; 1536.7 gives 1536.
uint64_t count(const base::Json& o, const char* key) {
  const double v = number(o, key);
  if (!(v > 0) || std::isinf(v)) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

}  // namespace

namespace {
void stderrLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}
}  // namespace

void diag(const std::string& text) { stderrLine("manage: " + text); }

Result<Params> parseParams(const std::vector<std::string>& args) {
  Params p;
  const struct {
    const char* name;
    std::string* dst;
  } known[] = {{"Url", &p.url}, {"LogPath", &p.logPath}, {"IconPath", &p.iconPath}, {"TokenPath", &p.tokenPath}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* dst = nullptr;
    // The size test skips an empty argument and a lone "-". The name is compared from the second
    // character on, so "-LOGPATH" matches and "Url" without its dash does not.
    for (const auto& k : known)
      if (args[i].size() > 1 && args[i][0] == '-' && strcasecmp(args[i].c_str() + 1, k.name) == 0) dst = k.dst;
    if (dst == nullptr) return Failf("unknown parameter {}", base::GoQuote(args[i]));
    // The next argument is the value whatever it looks like: "-Url -LogPath" sets url to
    // "-LogPath". An empty value is accepted, and a repeated name overwrites the earlier value.
    if (i + 1 >= args.size()) return Failf("missing value for {}", args[i]);
    *dst = args[++i];
  }
  return p;
}

const char* const kUsage =
    "Usage: qmesh-manage [-Url address] [-LogPath path] [-IconPath path] [-TokenPath path]\n"
    "The Quillmesh connection-manager window: the stored site connections with their state\n"
    "and throughput, and the service and tray logs.\n"
    "  -Url address      the dashboard's address (\"Open Dashboard\")\n"
    "  -LogPath path     the service log (tray.log is read from the same folder)\n"
    "  -IconPath path    the window's icon\n"
    "  -TokenPath path   the local API token file\n"
    "Parameter names are matched in any letter case; each is optional.\n";

bool wantsHelp(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& a = args[0];
  return strcasecmp(a.c_str(), "--help") == 0 || strcasecmp(a.c_str(), "-help") == 0 || a == "-h" || a == "-?" ||
         a == "/?";
}

int httpStatusOf(const Error& e) {
  const auto* s = e.As<HttpStatusError>();
  return s ? s->status : 0;
}

// Walks from the outermost error inwards along cause(). Level 1 alone is tested for an
// HttpStatusError; the deeper ones are labelled "Error".
std::string errorText(const Error& e) {
  std::string out;
  int level = 1;
  for (const Error* cur = &e; cur != nullptr && level <= kMaxErrorLevels; cur = cur->cause(), ++level) {
    if (!out.empty()) out += " | ";
    const char* type = level == 1 ? (cur->As<HttpStatusError>() ? "HttpStatusError" : "RequestError")
                                  : "Error";
    out += fmt::format("[{}] {}: {}", level, type, cur->message());
  }
  return out;
}

// The checks go from not connected, through no entry, an error and no peers, down to the totals,
// so a disconnected site gives "-" even when it has an entry.
std::string throughputLabel(bool connected, const base::Json* entry) {
  if (!connected) return "-";
  if (entry == nullptr || !entry->is_object()) return "(no data)";
  // A null error counts as none. One that is not a string is serialised first, so the search below
  // has text to work on.
  if (auto err = entry->find("error"); err != entry->end() && !err->is_null()) {
    const std::string text = err->is_string() ? err->get<std::string>() : base::ToJSON(*err);
    return base::ToLower(text).find("not supported") != std::string::npos ? "(not available)" : "(error)";
  }
  auto peers = entry->find("peers");
  if (peers == entry->end() || !peers->is_array() || peers->empty()) return "(no data)";
  double tx_bps = 0, rx_bps = 0;
  uint64_t rx = 0, tx = 0;
  for (const auto& p : *peers) {
    if (!p.is_object()) continue;
    tx_bps += number(p, "bpsTx");
    rx_bps += number(p, "bpsRx");
    rx += count(p, "rxBytes");
    tx += count(p, "txBytes");
  }
  return fmt::format("tx {}  rx {}  (rx {} / tx {})", daemon::humanBps(tx_bps), daemon::humanBps(rx_bps),
                     daemon::humanBytes(rx), daemon::humanBytes(tx));
}

// Finds the n-th newline from the end, then copies forwards, joining with CR LF whether a line
// came with LF or CR LF. For "1\n2\n3\n" and n = 2, the final newline is dropped, the scan meets
// those at 3 and 1, and copying from 2 gives "2\r\n3".
std::string tailLines(std::string_view data, size_t n) {
  if (data.ends_with("\n")) data.remove_suffix(1);
  size_t start = data.size();
  size_t seen = 0;
  while (start > 0) {
    // Searching from start - 1 keeps the newline found last from being found again; the loop
    // condition keeps that index from wrapping below 0.
    const size_t nl = data.rfind('\n', start - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    if (++seen == n) {
      start = nl + 1;
      break;
    }
    start = nl;
  }
  std::string out;
  for (std::string_view rest = data.substr(start);;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with("\r")) line.remove_suffix(1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string loadLogText(const std::string& path) {
  if (path.empty()) return "Log file not found: ";
  // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO; the fstat check
  // below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "Log file not found: " + path;
    return "Failed to read log: " + base::PathError("open", path, errno).message();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "Failed to read log: " + path + " is not a regular file";
  }
  // Read backwards until the wanted lines are in: logs run to megabytes.
  std::string data;
  off_t pos = st.st_size;
  constexpr off_t kChunk = 64 * 1024;
  while (pos > 0) {
    const off_t from = pos > kChunk ? pos - kChunk : 0;
    std::string chunk(static_cast<size_t>(pos - from), '\0');
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), from);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return "Failed to read log: " + base::PathError("read", path, err).message();
    }
    // pread may deliver less than asked, for instance when the log was truncated after fstat;
    // without the cut, NUL filler would end up in the text.
    chunk.resize(static_cast<size_t>(n));
    data.insert(0, chunk);
    pos = from;
    // 200 newlines would not do: the final one ends the last line and is dropped by tailLines, so
    // 201 are needed for 200 whole lines. A shorter log is read back to its start.
    if (static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) > kLogLines) break;
  }
  ::close(fd);
  return tailLines(data, kLogLines);
}

// sink_ is declared first and so initialised first; the Diag calls in the body depend on it. An
// unreadable token is no error: token_ stays empty and Call leaves out the Authorization header.
Api::Api(const std::string& token_path, std::shared_ptr<localapi::RoundTripper> transport, DiagSink sink)
    : sink_(sink ? std::move(sink) : DiagSink(stderrLine)),
      transport_(transport ? std::move(transport) : localapi::newDaemonBareTransport()) {
  Diag("TLS: TLS 1.2 and 1.3; only the service certificate " + base::JoinPath(config::Dir(), "cert.pem") +
       " is trusted, for 127.0.0.1");
  if (token_path.empty()) {
    Diag("token: no -TokenPath; requests go without Authorization");
    return;
  }
  auto text = base::ReadFile(token_path);
  if (!text) {
    Diag("token: not read (" + text.error().message() + "); requests go without Authorization");
    return;
  }
  // A newline at the end of the file must not get into the header value.
  token_ = base::TrimSpaceCopy(*text);
  if (token_.empty()) {
    Diag("token: file is empty; requests go without Authorization");
    return;
  }
  Diag(fmt::format("token: loaded (len={} hash={})", token_.size(), config::ScreenSharePasswordHashPrefix(token_)));
}

Result<base::Json> Api::Call(const std::string& method, const std::string& path,
                             const std::optional<base::Json>& body) {
  localapi::DaemonRequest req;
  req.method = method;
  req.url = std::string(kApiBase) + path;
  req.headers = {{"Accept", "application/json"}, {"User-Agent", "Quillmesh-Manage/PS5"}, {"Connection", "close"}};
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::ToJSON(*body);
  }
  Diag("-> " + method + " " + req.url);
  auto res = transport_->RoundTrip(req, kApiTimeout);
  if (!res) {
    // The client's error already names the method and address.
    Diag("!! " + errorText(res.error()));
    return Fail(res.error());
  }
  Diag(fmt::format("<- {} ({} bytes)", res->status, res->body.size()));
  if (res->status < 200 || res->status > 299) {
    const std::string trimmed = base::TrimSpaceCopy(res->body);
    const Error e = Error::WithValue(fmt::format("{} {}: the service answered HTTP {}{}", method, req.url, res->status,
                                                 trimmed.empty() ? "" : ": " + trimmed),
                                     HttpStatusError{res->status});
    Diag("!! " + errorText(e) + " body=" + base::GoQuote(res->body));
    return Fail(e);
  }
  // An empty body, as with 204, is not valid JSON, so it is answered before the parser sees it.
  if (base::TrimSpace(res->body).empty()) return base::Json(nullptr);
  auto parsed = base::ParseJSON(res->body);
  if (!parsed) {
    const Error e = Wrapf(parsed.error(), "{} {}: decoding the answer: {}", method, req.url, parsed.error());
    Diag("!! " + errorText(e) + " body=" + base::GoQuote(res->body));
    return Fail(e);
  }
  return std::move(*parsed);
}

}  // namespace qmesh::manage

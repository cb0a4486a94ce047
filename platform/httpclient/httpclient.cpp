#include "platform/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"

namespace qmesh::platform::httpclient {

namespace {

// curl names how long a failed connect took ("... after 3 ms: ..."): left
// out, so the same failure reads the same each time (callers log a failure
// only when its text changes).
std::string WithoutElapsed(std::string text) {
  for (size_t at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
    size_t end = at + 7;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + 7 && text.compare(end, 3, " ms") == 0) {
      text.erase(at, end + 3 - at);
      break;
    }
  }
  return text;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// Go's url.Error wording: `Post "https://host/path": cause`.
std::string OpName(std::string_view method) {
  std::string op = base::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location header against the URL it answered.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Cookie") || EqualFold(name, "Cookie2") ||
         EqualFold(name, "Proxy-Authorization");
}

struct Transfer {
  size_t max_body = 0;
  Response* resp = nullptr;
  const base::Context* ctx = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& body = t->resp->body;
  if (t->max_body > 0 && body.size() + len > t->max_body) {
    body.append(data, t->max_body - body.size());
    t->resp->truncated = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new answer (after 100 Continue and the like)
    return len;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                  std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Proxies from the environment apply as usual, but never to loopback
// addresses (as Go's ProxyFromEnvironment), so the local service and test
// servers are reached directly.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string l = base::Getenv("NO_PROXY");
    if (l.empty()) l = base::Getenv("no_proxy");
    if (l == "*") return l;
    if (!l.empty()) l += ",";
    return l + "localhost,127.0.0.0/8,::1";
  }();
  return list;
}

// The request line's target exactly as the URL has it, "?" of an empty
// query included (libcurl 8 drops it); nullopt where libcurl must build the
// target itself: plain HTTP that may go through a proxy takes the absolute
// form there. HTTPS reaches a proxy through a tunnel, so the origin form is
// right for it always.
std::optional<std::string> OriginFormTarget(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const bool https = EqualFold(std::string_view(url).substr(0, scheme), "https");
  if (!https) {
    for (const char* proxy : {"http_proxy", "all_proxy", "ALL_PROXY"})
      if (!base::Getenv(proxy).empty()) return std::nullopt;
  }
  const size_t start = url.find_first_of("/?#", scheme + 3);
  std::string target = start == std::string::npos ? "/" : url.substr(start, url.find('#', start) - start);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  return target;
}

}  // namespace

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

Client::Client(Options opts) : opts_(std::move(opts)), shared_(std::make_unique<Shared>()) {
  GlobalInit();
  shared_->share = curl_share_init();
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

std::optional<std::string> Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<Cookie> ParseSetCookie(std::string_view value) {
  std::string_view pair = value.substr(0, value.find(';'));
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c{std::string(base::TrimSpace(pair.substr(0, eq))), std::string(base::TrimSpace(pair.substr(eq + 1)))};
  if (c.name.empty()) return std::nullopt;
  for (const char ch : c.name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= ' ' || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') {
    c.value = c.value.substr(1, c.value.size() - 2);
  }
  return c;
}

std::vector<Cookie> Response::Cookies() const {
  std::vector<Cookie> out;
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, "Set-Cookie")) continue;
    if (auto c = ParseSetCookie(v)) out.push_back(std::move(*c));
  }
  return out;
}

std::string OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = base::ToLower(fmt::format("{}://{}:{}", scheme, host, port));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::string op = OpName(req.method);
  const std::string origin = OriginOf(req.url);
  auto fail = [&](const std::string& url, const Error& cause) {
    return Fail(Error::Wrapping(cause, fmt::format("{} {}: {}", op, base::GoQuote(url), cause.message())));
  };

  std::string method = req.method;
  std::string url = req.url;
  std::optional<std::string> body = req.body;
  std::vector<Header> headers = req.headers;

  for (int hop = 0;; ++hop) {
    if (auto err = ctx.Err()) return fail(url, *err);
    // The overall time-out covers every hop; the context's deadline may cut it shorter.
    auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    bool client_limits = false;
    if (opts_.timeout.count() > 0) {
      const auto left = opts_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left <= budget) {
        budget = left;
        client_limits = true;
      }
    }
    if (budget.count() <= 0) {
      return fail(url, client_limits ? ErrClientTimeout : base::ErrDeadlineExceeded);
    }

    CURL* h = curl_easy_init();
    if (h == nullptr) return fail(url, Error("cannot create transfer"));
    Response resp;
    Transfer t{req.max_body, &resp, &ctx};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hlist = nullptr;
    for (const auto& [k, v] : headers) hlist = curl_slist_append(hlist, fmt::format("{}: {}", k, v).c_str());
    hlist = curl_slist_append(hlist, "Expect:");
    const bool has_type = std::any_of(headers.begin(), headers.end(),
                                      [](const Header& hd) { return EqualFold(hd.first, "Content-Type"); });
    if (!has_type) hlist = curl_slist_append(hlist, "Content-Type:");  // no form type of curl's own

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The path goes out exactly as built: libcurl 8 folds "/./", "/../" and
    // their percent-encoded forms, so an escaped name of ".." named its parent.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    const std::optional<std::string> target = OriginFormTarget(url);
    if (target) curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, target->c_str());
    if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, NoProxyList().c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!opts_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
      // libcurl keeps its compiled-in certificate folder beside CAINFO otherwise.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hlist);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    static const std::string kEmpty;
    if (body || method == "POST") {
      const std::string& b = body ? *body : kEmpty;  // outlives the transfer
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hlist);
    curl_easy_cleanup(h);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated)) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return fail(url, *ctx.Err());
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (!client_limits && ctx.Err()) return fail(url, *ctx.Err());
        return fail(url, client_limits ? ErrClientTimeout : base::ErrDeadlineExceeded);
      }
      const std::string detail = errbuf[0] != '\0' ? WithoutElapsed(errbuf) : std::string(curl_easy_strerror(rc));
      return fail(url, Error(detail));
    }
    resp.status = static_cast<int>(status);
    resp.url = url;

    const auto location = resp.Get("Location");
    if (!IsRedirect(resp.status) || !location || location->empty()) return resp;
    if (hop + 1 > opts_.max_redirects) return fail(url, ErrTooManyRedirects);
    auto next = ResolveLocation(url, *location);
    if (!next) return fail(url, Errorf("failed to parse Location header {}", base::GoQuote(*location)));

    // 301/302/303 turn into a GET without a body, as browsers and Go do.
    if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const Header& hd) {
        return EqualFold(hd.first, "Content-Type") || EqualFold(hd.first, "Content-Length");
      });
    }
    if (OriginOf(*next) != origin) {
      if (body) {
        return fail(url, Error::Wrapping(ErrRedirectBodyToOtherOrigin,
                                         fmt::format("{} (to {})", ErrRedirectBodyToOtherOrigin.message(),
                                                     base::GoQuote(OriginOf(*next)))));
      }
      std::erase_if(headers, [](const Header& hd) { return IsCredentialHeader(hd.first); });
    }
    url = std::move(*next);
  }
}

std::shared_ptr<Client> ClientsByTimeout::For(std::chrono::milliseconds timeout) {
  std::lock_guard lk(mu_);
  auto& slot = clients_[timeout.count()];
  if (!slot) {
    Options o = make_(timeout);
    o.timeout = timeout;
    slot = std::make_shared<Client>(std::move(o));
  }
  return slot;
}

}  // namespace qmesh::platform::httpclient

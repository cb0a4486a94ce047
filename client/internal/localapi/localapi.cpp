/*
 * Reads the service's bearer token, sends requests to its local HTTPS API and turns replies into
 * sites or errors. A request goes from DaemonHTTPClient, which adds its time-out, through
 * bearerInjectingTransport, which adds the token, to CertPinnedTransport, which talks to the
 * server. Clients built over one TokenSource share a single read of the token file. Transports
 * return a reply's status unjudged, so the functions that use a client compare it with 200
 * themselves.
 */
#include "client/internal/localapi/localapi.h"

#include <iostream>
#include <mutex>

#include "base/file.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "client/internal/config/paths.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::localapi {

namespace {

// Narrows the view from both ends and copies only what is left: "abc\r\n" gives "abc", a text of
// blanks gives an empty string, and blanks inside the token stay.
std::string trimToken(std::string_view s) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// HTTPS to the local API trusting only the service's own certificate; one
// connection cache per time-out.
class CertPinnedTransport final : public RoundTripper {
 public:
  Result<DaemonResponse> RoundTrip(const DaemonRequest& req, std::chrono::milliseconds timeout) override {
    auto c = clients_.For(timeout);
    platform::httpclient::Request r;
    r.method = req.method;
    r.url = req.url;
    r.headers = req.headers;
    r.body = req.body;
    QM_TRY(auto res, c->Do(req.ctx ? *req.ctx : base::Context::Background(), r));
    // Only the status and body go on; a reply's headers end here. A 401 is therefore a value, not
    // an error, at this level.
    return DaemonResponse{res.status, std::move(res.body)};
  }

 private:
  platform::httpclient::ClientsByTimeout clients_{[](std::chrono::milliseconds) {
    return platform::httpclient::Options{.ca_file = base::JoinPath(config::Dir(), "cert.pem")};
  }};
};

}  // namespace

const char* const kTokenAccessHint =
    "The daemon auth token file is not readable by your user. Try reinstalling Quillmesh;\n"
    "the installer is responsible for setting the file's group / ACL so the tray and CLI can\n"
    "read it.\n";

std::shared_ptr<RoundTripper> newDaemonBareTransport() { return std::make_shared<CertPinnedTransport>(); }

// Names are compared without regard to case and the first match wins. A header present with an
// empty value gives "", which differs from nullopt for one that is absent.
std::optional<std::string> DaemonRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ToLower(k) == base::ToLower(name)) return v;
  return std::nullopt;
}

Result<std::string> TokenSource::Token() {
  // Threads that call at the same time wait for the one read. Each path through the lambda sets
  // value_, so the dereference below is valid. A failure is kept like a token: a file that appears
  // later is seen only by a new TokenSource.
  std::call_once(once_, [this] {
    const std::string path = daemonauth::TokenPath();
    auto text = base::ReadFile(path);
    if (!text) {
      value_ = Result<std::string>(Fail(text.error()));
      return;
    }
    std::string token = trimToken(*text);
    // Catches a file holding only a line break, which would otherwise become a bearer header with
    // nothing after it.
    if (token.empty()) {
      value_ = Result<std::string>(Failf("daemon auth token file {} is empty", path));
      return;
    }
    value_ = std::move(token);
  });
  return *value_;
}

std::string daemonAuthTokenOrExit(TokenSource& source, std::ostream& err,
                                  const std::function<void(int status)>& exit_process) {
  auto token = source.Token();
  if (token) return *token;
  err << "Error: cannot read daemon auth token at " << daemonauth::TokenPath() << ": " << token.error().message()
      << "\n";
  // Only these two causes get advice of their own; any other error prints just the line above.
  if (token.error().Is(base::ErrPermission)) {
    err << kTokenAccessHint << "\n";
  } else if (token.error().Is(base::ErrNotExist)) {
    err << "The Quillmesh daemon doesn't appear to have started yet.\n"
        << "Make sure the Quillmesh Windows service is running (Services.msc → Quillmesh).\n";
  }
  err.flush();
  exit_process(1);
  // Reached only when exit_process returns; the caller then holds an empty token.
  return {};
}

Result<DaemonResponse> bearerInjectingTransport::RoundTrip(const DaemonRequest& req,
                                                           std::chrono::milliseconds timeout) {
  auto token = token_->Token();
  // An unreadable token does not stop the request: it goes out without one, and the caller learns
  // the outcome from the server's answer.
  if (!token || token->empty()) return base_->RoundTrip(req, timeout);
  DaemonRequest copy = req;
  if (!copy.ctx) copy.ctx = base::Context::Background();
  // Drops an Authorization header the caller set, in any spelling, so that exactly one goes out.
  // The work is done on the copy because the caller's request is const and may be sent again.
  std::erase_if(copy.headers, [](const auto& h) { return base::ToLower(h.first) == "authorization"; });
  copy.headers.emplace_back("Authorization", "Bearer " + *token);
  return base_->RoundTrip(copy, timeout);
}

Result<DaemonResponse> DaemonHTTPClient::Get(const std::string& url) const {
  DaemonRequest r;
  r.url = url;
  return Do(r);
}

Result<DaemonResponse> DaemonHTTPClient::Post(const std::string& url, const std::string& content_type,
                                              std::optional<std::string> body) const {
  DaemonRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  return Do(r);
}

DaemonHTTPClient newDaemonHTTPClient(std::chrono::milliseconds timeout, std::shared_ptr<TokenSource> token,
                                     std::shared_ptr<RoundTripper> bare) {
  // The bearer layer must be the outer one, since `bare` sends whatever headers it is handed.
  return DaemonHTTPClient(timeout, std::make_shared<bearerInjectingTransport>(std::move(bare), std::move(token)));
}

Error surfaceDaemonHTTPError(int status, std::string_view body) {
  // A 401 gives the access hint and leaves the body out. For other statuses the body is quoted
  // when there is one: 500 with "boom" reads "daemon returned HTTP 500: boom".
  if (status == 401) return Errorf("daemon rejected request (HTTP 401): {}", kTokenAccessHint);
  if (!body.empty()) return Errorf("daemon returned HTTP {}: {}", status, body);
  return Errorf("daemon returned HTTP {}", status);
}

bool daemonReachable(const DaemonHTTPClient& client, const std::string& base) {
  // Borrows the client's transport, so token and certificate handling are the same, but replaces
  // its time-out, which may be much longer, with the probe's.
  DaemonHTTPClient probe(kDaemonProbeTimeout, client.Transport());
  auto res = probe.Get(base + "/health");
  return res && res->status == 200;
}

Result<std::vector<daemonSite>> fetchDaemonSites(const DaemonHTTPClient& client, const std::string& base) {
  QM_TRY(auto res, client.Get(base + "/sites"));
  if (res.status != 200) return Fail(surfaceDaemonHTTPError(res.status, base::TrimSpace(res.body)));
  auto parsed = base::ParseJSON(res.body);
  // A reply of the wrong kind, such as a bare array, is turned into a parse failure so that it
  // leaves by the same "decode /sites" exit as malformed JSON.
  if (parsed && !parsed->is_object() && !parsed->is_null())
    parsed = std::unexpected(
        Errorf("json: cannot unmarshal {} into Go value of type cmd.daemonSitesResp", base::JsonKindName(*parsed)));
  if (!parsed) return Fail(Wrapf(parsed.error(), "decode /sites: {}", parsed.error()));
  std::vector<daemonSite> out;
  if (parsed->is_null()) return out;
  const base::Json* sites = nullptr;
  if (auto it = parsed->find("sites"); it != parsed->end()) sites = &*it;
  // A reply of null, {} or {"sites": null} means no sites and is a success; {"sites": {}} is an
  // error.
  if (!sites || sites->is_null()) return out;
  if (!sites->is_array())
    return Failf(
        "decode /sites: json: cannot unmarshal {} into Go struct field daemonSitesResp.sites of type "
        "[]cmd.daemonSite",
        base::JsonKindName(*sites));
  for (const auto& s : *sites) {
    // An entry that is not an object is passed over: [null, {...}] yields one site. An object the
    // table cannot read fails the whole call instead, and sites already collected are discarded.
    if (!s.is_object()) continue;
    static const auto table = base::JsonTable<daemonSite>("cmd.daemonSite")
                                  .Str("agentId", &daemonSite::agentId)
                                  .Str("siteName", &daemonSite::siteName)
                                  .Str("address", &daemonSite::address)
                                  .Str("allowedIPs", &daemonSite::allowedIPs)
                                  .Str("serverURL", &daemonSite::serverURL)
                                  .Bool("connected", &daemonSite::connected);
    auto d = table.Read(s);
    if (!d) return Fail(Wrapf(d.error(), "decode /sites: {}", d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

// Judges by spelling alone and never looks at the disk. "a/b", "a\b", "SITE.QMESH" and "~x" count
// as paths; "office" and an empty argument do not.
bool looksLikeFilePath(std::string_view arg) {
  if (arg.empty()) return false;
  if (arg.find('/') != std::string_view::npos || arg.find('\\') != std::string_view::npos) return true;
  if (base::ToLower(arg).ends_with(".qmesh")) return true;
  return arg.starts_with("~");
}

}  // namespace qmesh::localapi

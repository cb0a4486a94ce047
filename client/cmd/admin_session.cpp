// configure, login, logout and status: how the command line connects to a
// control-plane instance and what it keeps of it in config.yaml.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/defaults.h"
#include "base/encoding.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "client/cmd/admin_internal.h"
#include "client/internal/api/records.h"
#include "client/internal/config/config.h"

namespace qmesh::cmd {
namespace {

// Whether the host part of a URL (scheme removed) is to be left as typed:
// localhost and IP literals. IPv4 literals hold dots and never get here.
bool KeepHost(std::string_view host) {
  // Must come before the colon test: "[::1]:8443" is recognised by its bracket whatever follows
  // it.
  if (host.starts_with('[')) return true;                       // bracketed IPv6
  // The first and last colon differ only when there are at least two, as in "::1". "acme:8443" has
  // one, and a host without a colon gives npos twice, so both go on to the name test.
  if (host.find(':') != host.rfind(':')) return true;           // bare IPv6
  // The port is cut off and case ignored, so "LOCALHOST:9876" is compared as "localhost".
  const std::string name = base::ToLower(host.substr(0, host.find(':')));
  return name == "localhost";
}

// Step 2 and 3 of configure (shared by login): the instance URL prompt.
Result<std::string> promptURL(Invocation& inv, const config::Config& settings) {
  // The stored URL is shown in brackets as the default, and an empty answer takes it. Either way
  // the value goes through normalizeInstanceURL, so a stored URL is normalized again.
  inv.Out() << "Instance URL";
  if (!settings.URL.empty()) inv.Out() << " [" << settings.URL << "]";
  inv.Out() << ": " << std::flush;
  std::string answer = readAnswer(inv);
  if (answer.empty()) answer = settings.URL;
  if (answer.empty()) return Fail("URL is required");
  return normalizeInstanceURL(answer);
}

// A key typed at a terminal is not echoed; piped input is read as a line.
Result<std::string> readAPIKey(const Services& s, Invocation& inv, const std::string& prompt) {
  // The check is on stdin, so a script can pipe the URL and the key as two lines. That branch
  // prints no newline after the prompt; the terminal branch does.
  if (!s.stdinIsTerminal()) {
    inv.Out() << prompt << std::flush;
    return readAnswer(inv);
  }
  auto key = s.readPassword(inv.Out(), prompt);
  inv.Out() << "\n" << std::flush;
  if (!key) return Fail(Wrap(key.error(), "reading API key"));
  return base::TrimSpaceCopy(*key);
}

// One object takes both answers of a login with MFA. The defaults matter: an answer without
// mfaRequired means no second step.
struct LoginResponse {
  bool MfaRequired = false;
  std::string MfaToken, Email, Role;
};

// Decodes a login answer into `r`; keys absent from the answer keep what `r` holds.
Status decodeLoginInto(std::string_view body, LoginResponse& r) {
  // Built once, on the first call, and shared by all later ones.
  static const auto table = base::JsonTable<LoginResponse>("cmd.loginResponse")
                                .KeepAbsent()
                                .Bool("mfaRequired", &LoginResponse::MfaRequired)
                                .Str("mfaToken", &LoginResponse::MfaToken)
                                .Str("email", &LoginResponse::Email)
                                .Str("role", &LoginResponse::Role);
  QM_TRY(auto j, base::ParseJSON(body));
  return table.Decode(j, table.GoType(), r);
}

// Nothing is saved until the instance has accepted the key and its answer has decoded, so a
// failure at any earlier step leaves config.yaml as it was.
Status runConfigure(const Services& s, Invocation& inv) {
  // A settings file that does not load may hold what a save would lose.
  QM_TRY(config::Config settings, s.loadSettings());
  QM_TRY(const std::string url, promptURL(inv, settings));
  std::string prompt = "API key";
  // Length and hash prefix let the user recognise the stored key without its being printed: a
  // 12-character key shows as [len=12 hash=...].
  if (!settings.APIKey.empty()) {
    prompt += fmt::format(" [len={} hash={}]", settings.APIKey.size(),
                          config::ScreenSharePasswordHashPrefix(settings.APIKey));
  }
  prompt += ": ";
  QM_TRY(std::string key, readAPIKey(s, inv, prompt));
  if (key.empty()) key = settings.APIKey;
  if (key.empty()) return Fail("API key is required");

  // Flushed because the request comes next and may take a while; "ok" or "failed" then ends the
  // same line.
  inv.Out() << "Validating... " << std::flush;
  auto client = s.newAdminClient(url, key);
  auto body = client->Do("GET", "/auth/me", nullptr);
  if (!body) {
    inv.Out() << "failed\n" << std::flush;
    return Fail(Wrap(body.error(), "connection failed"));
  }
  // A successful request is not enough: a server that answers with something other than a status
  // response is refused here, before the save.
  auto me = api::DecodeStatusResponse(*body);
  if (!me) {
    inv.Out() << "failed\n" << std::flush;
    return Fail(Wrap(me.error(), "unexpected response"));
  }
  inv.Out() << "ok\n" << fmt::format("Connected to {} ({} plan)\n", me->OrgName, me->Plan);

  // Only these two fields change. The rest of the loaded settings, a stored session included, is
  // written back as it was read.
  settings.URL = url;
  settings.APIKey = key;
  QM_CHECK(config::Save(settings));
  inv.Out() << fmt::format("Config saved to {}\n", config::Path());
  return Ok();
}

// Gets a session in up to two steps, password and then MFA code, and tries it out before storing
// it. Every failure on the way returns before the save and leaves the old settings in place.
Status runLogin(const Services& s, Invocation& inv) {
  QM_TRY(config::Config settings, s.loadSettings());
  QM_TRY(const std::string url, promptURL(inv, settings));
  inv.Out() << "Email: " << std::flush;
  const std::string email = readAnswer(inv);
  if (email.empty()) return Fail("email is required");
  auto password = s.readPassword(inv.Out(), "Password: ");
  if (!password) return Fail(Wrap(password.error(), "reading password"));
  inv.Out() << "\n" << std::flush;

  // The login request needs no credential yet, so the key is empty, even when the settings hold
  // one.
  auto client = s.newAdminClient(url, "");
  auto answer = client->Login(email, *password);
  // Wiped before the answer is checked, so a refused login passes through here too.
  base::SecureZero(*password);
  if (!answer) return Fail(Wrap(answer.error(), "login failed"));
  LoginResponse login;
  if (auto st = decodeLoginInto(answer->body, login); !st) return Fail(Wrap(st.error(), "unexpected response"));
  std::string session = answer->session;
  if (login.MfaRequired) {
    inv.Out() << "MFA code: " << std::flush;
    const std::string code = readAnswer(inv);
    if (code.empty()) return Fail("MFA code is required");
    auto verified = client->MfaVerify(login.MfaToken, code);
    if (!verified) return Fail(Wrap(verified.error(), "MFA verification failed"));
    // Decodes over the first answer: an email sent only then survives, while a role in the second
    // answer replaces the earlier one.
    if (auto st = decodeLoginInto(verified->body, login); !st) return Fail(Wrap(st.error(), "unexpected response"));
    // Replaces the first session even when the second answer has none; the check below then stops
    // the login.
    session = verified->session;
  }
  if (session.empty()) return Fail("no session token received");

  // A separate client sends the new session, which proves that it works and also brings the
  // organization name.
  auto me_body = s.newAdminSessionClient(url, session)->Do("GET", "/auth/me", nullptr);
  if (!me_body) return Fail(Wrap(me_body.error(), "session validation failed"));
  auto me = api::DecodeStatusResponse(*me_body);
  if (!me) return Fail(Wrap(me.error(), "unexpected response"));
  inv.Out() << fmt::format("Logged in to {} as {} ({})\n", me->OrgName, login.Email, login.Role);

  settings.URL = url;
  // Login swaps the stored key for the session. runConfigure, by contrast, leaves a stored session
  // alone.
  settings.APIKey.clear();
  settings.Session = session;
  // The address typed is stored, while the message above prints the one the server returned; the
  // two can differ.
  settings.AdminEmail = email;
  settings.OrgName = me->OrgName;
  QM_CHECK(config::Save(settings));
  inv.Out() << fmt::format("Session saved to {} (expires in 8 hours)\n", config::Path());
  return Ok();
}

// Purely local: no request is sent. URL and API key stay, so a stored key still serves later
// commands.
Status runLogout(const Services& s, Invocation& inv) {
  QM_TRY(config::Config settings, s.loadSettings());
  settings.Session.clear();
  settings.AdminEmail.clear();
  settings.OrgName.clear();
  QM_CHECK(config::Save(settings));
  inv.Out() << "Logged out.\n";
  return Ok();
}

Status runStatus(const Services& s, Invocation& inv, AdminClient& client) {
  QM_TRY(const std::string body, client.Do("GET", "/auth/me", nullptr));
  auto me = api::DecodeStatusResponse(body);
  if (!me) return Fail(Wrap(me.error(), "parsing response"));
  // Only JSON leaves here; any other format, quiet included, falls through to the same text and
  // table.
  if (getFormat(inv) == output::Format::JSON) return output::JSON(inv.Out(), api::ToJson(*me));

  std::ostream& out = inv.Out();
  out << fmt::format("Organization:  {}\n", me->OrgName) << fmt::format("Plan:          {}\n", me->Plan);
  if (!me->Billing.SubscriptionStatus.empty()) {
    out << fmt::format("Subscription:  {}\n", me->Billing.SubscriptionStatus);
  }
  // Any other method prints no Auth line at all.
  const std::string auth = getAuthMethod(s, inv);
  if (auth == "api-key") out << "Auth:          API key (read-only)\n";
  if (auth == "session") out << "Auth:          session (full access)\n";
  out << "\n";
  const auto& u = me->Usage;
  const auto& l = me->Limits;
  output::Table(out, {"RESOURCE", "USED", "LIMIT"}, {
                                                   {"Sites", std::to_string(u.Sites), output::Limit(l.MaxSites)},
                                                   {"Users", std::to_string(u.Users), output::Limit(l.MaxUsers)},
                                                   {"Devices", std::to_string(u.Devices), output::Limit(l.MaxDevices)},
                                                   {"Admins", std::to_string(u.Admins), output::Limit(l.MaxAdmins)},
                                                   {"Integrations", std::to_string(u.Integrations),
                                                    output::Limit(l.MaxIntegrations)},
                                               });
  return Ok();
}

}  // namespace

std::string normalizeInstanceURL(std::string_view typed) {
  std::string url(typed);
  while (url.ends_with('/')) url.pop_back();
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  // The scheme is certain to be there after the line above, so find cannot miss.
  const size_t host_start = url.find("://") + 3;
  // With no path, query or fragment find_first_of gives npos, and min turns that into the end of
  // the string.
  const size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
  // This view and those cut from it point into `url`, which must not be changed from here on.
  std::string_view authority = std::string_view(url).substr(host_start, host_end - host_start);
  // Anything up to the last "@" is user info. It is kept out of the host tests and put back in
  // front of the name.
  const size_t at = authority.rfind('@');
  const size_t name_start = at == std::string_view::npos ? 0 : at + 1;
  const std::string_view host = authority.substr(name_start);
  // Must run before the cut at the first colon: "::1" would otherwise leave an empty name and be
  // expanded as a bare one.
  if (host.empty() || KeepHost(host)) return url;
  const size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  // A dot means a full domain name or an IPv4 address; neither is expanded.
  if (name.find('.') != std::string_view::npos) return url;
  // A bare name: the instance below the default domain, always over HTTPS.
  std::string out = "https://";
  out += authority.substr(0, name_start);
  out += name;
  out += '.';
  out += base::kDefaultControlPlaneDomain;
  if (colon != std::string_view::npos) out += host.substr(colon);
  out += url.substr(host_end);
  return out;
}

// The first three run without a ready admin client: configure and login build theirs from what is
// typed, and logout needs none. Status is handed one. Its lambda refers to `s`, which must outlive
// the table.
void AddSessionBodies(BodyTable& bodies, const Services& s) {
  bodies["configure"].run = withServices(s, runConfigure);
  bodies["login"].run = withServices(s, runLogin);
  bodies["logout"].run = withServices(s, runLogout);
  bodies["status"].run =
      adminCommand(s, [&s](Invocation& inv, AdminClient& client) { return runStatus(s, inv, client); });
}

}  // namespace qmesh::cmd

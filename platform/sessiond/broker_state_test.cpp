/*
 * Drives the session broker with request lines and logind views, using fake functions in place of
 * displays, accounts and buses, and compares its answers and events with tables. Sessions come
 * about in two ways: by requests that create and move them, or, with follows_logind set, through
 * ApplyLogind. The rows of a broker table share one BrokerState and run in order, so a row starts
 * from what the earlier ones left behind. Random input from fixed seeds checks the broker and the
 * line parsers, and the last test reads display names and X server command lines without a broker.
 */
#include "platform/sessiond/broker_state.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "platform/sessiond/xserver.h"
#include "platform/wts/broker.h"

namespace qmesh::sessiond {
namespace {

// The lambdas keep the two pointers, and stop_display is still called while the broker is being
// destroyed, so both counters must outlive it. grant_display, find_authority and the bus functions
// stay empty.
BrokerOptions FakeOptions(int* started, int* stopped) {
  BrokerOptions o;
  o.machine_env = "/tmp/env";
  o.start_display = [started](const Session& s, const std::string& name) -> Result<Desktop> {
    // Counting first makes the display names differ: for a session with id 1 the first start gives
    // ":101" and the second ":102". The pid of -1 means that no real server stands behind the
    // desktop.
    ++*started;
    return Desktop{name, ":" + std::to_string(100 * s.id + *started), "/tmp/" + name, -1};
  };
  o.stop_display = [stopped](Desktop&) { ++*stopped; };
  o.lookup_user = [](const std::string& user) -> Result<std::pair<uint32_t, uint32_t>> {
    // A single known account is enough to show both outcomes: a logon as "alice" succeeds, while
    // "mallory" takes the failing path.
    if (user == "alice") return std::make_pair(1000u, 1000u);
    return Fail("no such user");
  };
  return o;
}

// Runs a request; returns the answer and the events' compact text.
std::pair<base::Json, std::string> Do(BrokerState& b, const std::string& line) {
  std::vector<base::Json> events;
  base::Json answer = b.Handle(line, events);
  std::string text;
  for (const auto& e : events) {
    if (!text.empty()) text += " ";
    // A session event becomes type@session, so type 1 for session 2 reads "1@2". Anything else is
    // taken as a desktop switch and reads "desk@1:Winlogon". Joined by blanks in order of arrival,
    // the text lets one string comparison check the number, content and order of events.
    text += e["ev"] == "session" ? std::to_string(e["type"].get<uint32_t>()) + "@" +
                                       std::to_string(e["session"].get<uint32_t>())
                                 : "desk@" + std::to_string(e["session"].get<uint32_t>()) + ":" +
                                       e["desktop"].get<std::string>();
  }
  return {answer, text};
}

TEST(BrokerState, SessionEventsAsWindowsSendsThem) {
  // The counters stand outside the inner scope so that the stopped count can be read after the
  // broker's destructor has run.
  int started = 0, stopped = 0;
  {
    BrokerState b(FakeOptions(&started, &stopped));
    EXPECT_EQ(Do(b, R"({"op":"new","user":"alice"})").first["session"], 1);
    // Without a user the session exists but nobody is signed in. That difference shows later, when
    // "user" succeeds for session 1 and fails for session 2.
    EXPECT_EQ(Do(b, R"({"op":"new"})").first["session"], 2);
    EXPECT_EQ(started, 4);  // Default and Winlogon each
    // The rows tell one story. Moving the console from 1 to 2 reports the loss before the gain,
    // "2@1 1@2". The silent move reports nothing, yet the next detach answers "2@1", which proves
    // that the console did move. A second detach fails because no session holds the console any
    // more. Lock and unlock switch the input desktop before their own events 7 and 8, and logoff
    // and logon give 6 and 5.
    struct Case {
      const char* request;
      bool ok;
      const char* events;
    } cases[] = {
        {R"({"op":"console","session":1})", true, "1@1"},
        {R"({"op":"console","session":1})", true, ""},
        {R"({"op":"console","session":2})", true, "2@1 1@2"},
        {R"({"op":"console","session":1,"silent":true})", true, ""},
        {R"({"op":"detach"})", true, "2@1"},
        {R"({"op":"detach"})", false, ""},
        {R"({"op":"console","session":9})", false, ""},
        {R"({"op":"lock","session":1})", true, "desk@1:Winlogon 7@1"},
        {R"({"op":"unlock","session":1})", true, "desk@1:Default 8@1"},
        {R"({"op":"logoff","session":1})", true, "6@1"},
        {R"({"op":"logon","session":1,"user":"alice"})", true, "5@1"},
        {R"({"op":"logon","session":1,"user":"mallory"})", false, ""},
        {R"({"op":"input","session":2,"desktop":"Screen-saver"})", true, "desk@2:Screen-saver"},
        {R"({"op":"input","session":2,"desktop":"Other"})", false, ""},
        {R"({"op":"register","linux_session":4242,"session":2})", true, ""},
        {R"({"op":"register","linux_session":0,"session":2})", false, ""},
        {R"({"op":"register","linux_session":4243,"session":7})", false, ""},
        {R"({"op":"frobnicate"})", false, ""},
    };
    for (const auto& c : cases) {
      auto [answer, events] = Do(b, c.request);
      EXPECT_EQ(answer["ok"].get<bool>(), c.ok) << c.request << " " << answer.dump();
      EXPECT_EQ(events, c.events) << c.request;
    }
    // Two sessions with two desktops each make four, and "Screen-saver" is the fifth. The count
    // also shows that the refused desktop "Other" started nothing.
    EXPECT_EQ(started, 5);  // the screen saver on request
    // Linux session 4242 was registered to session 2 in the table. 4244 was never registered, and
    // the answer for an unknown one is session 0 with no error.
    EXPECT_EQ(Do(b, R"({"op":"session-of","linux_session":4242})").first["session"], 2);
    EXPECT_EQ(Do(b, R"({"op":"session-of","linux_session":4244})").first["session"], 0);
    // The table's last successful console change was a detach, and the later logon of session 1
    // did not bring the console back, so the answer is kNoSession.
    EXPECT_EQ(Do(b, R"({"op":"console-session"})").first["session"], 0xFFFFFFFFu);
    // The list below needs a session on the console to show two different states, so session 1 is
    // put back first.
    ASSERT_TRUE(Do(b, R"({"op":"console","session":1})").first["ok"].get<bool>());
    const base::Json list = Do(b, R"({"op":"list"})").first;
    // Sessions are kept in a map ordered by number, which is why index 0 is session 1 and index 1
    // is session 2.
    ASSERT_EQ(list["sessions"].size(), 2u);
    EXPECT_EQ(list["sessions"][0]["state"], 0);  // console with a user: Active
    EXPECT_EQ(list["sessions"][1]["state"], 4);  // Disconnected
    EXPECT_EQ(list["sessions"][0]["station"], "Console");
    EXPECT_EQ(Do(b, R"({"op":"user","session":1})").first["uid"], 1000);
    EXPECT_FALSE(Do(b, R"({"op":"user","session":2})").first["ok"].get<bool>());
    const base::Json desk = Do(b, R"({"op":"desktop","session":2,"desktop":"Winlogon"})").first;
    EXPECT_EQ(desk["xauthority"], "/tmp/Winlogon");
    EXPECT_EQ(Do(b, R"({"op":"info"})").first["machine_env"], "/tmp/env");
  }
  EXPECT_EQ(stopped, 5);  // every display stopped with the broker
}

// The Default desktop's cookie follows the signed-in user: granted to uid 1000 by "new", taken
// back to uid 0 by "logoff", granted again by "logon". The exact list also shows that Winlogon's
// cookie is never handed over.
TEST(BrokerState, TheUserHoldsTheDefaultDesktopsCookie) {
  int started = 0, stopped = 0;
  BrokerOptions o = FakeOptions(&started, &stopped);
  // Declared before the broker, since the lambda below writes to it by reference for as long as
  // the broker lives.
  std::vector<std::string> grants;
  o.grant_display = [&](const Desktop& d, uint32_t uid, uint32_t) {
    grants.push_back(d.name + ":" + std::to_string(uid));
  };
  BrokerState b(o);
  Do(b, R"({"op":"new","user":"alice"})");
  Do(b, R"({"op":"logoff","session":1})");
  Do(b, R"({"op":"logon","session":1,"user":"alice"})");
  EXPECT_EQ(grants, (std::vector<std::string>{"Default:1000", "Default:0", "Default:1000"}));
}

TEST(BrokerState, AFailedDisplayLeavesNoSession) {
  int started = 0, stopped = 0;
  BrokerOptions o = FakeOptions(&started, &stopped);
  // The original function is copied out before the member is replaced. Capturing `o` by reference
  // and calling o.start_display instead would make the new lambda call itself.
  auto start = o.start_display;
  o.start_display = [start](const Session& s, const std::string& name) -> Result<Desktop> {
    if (name == "Winlogon") return Fail("no display");
    return start(s, name);
  };
  BrokerState b(o);
  auto [answer, events] = Do(b, R"({"op":"new"})");
  EXPECT_EQ(answer["error"], "starting desktop Winlogon: no display");
  // Default was already running when Winlogon failed, so it has to be stopped again. One start and
  // one stop leave no display behind, and the list below shows that no half-made session stays
  // either.
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(Do(b, R"({"op":"list"})").first["sessions"].empty());
}

// The fixed seed makes a failure repeatable. The pieces are fragments of real requests, so some
// lines get past the JSON parser, and the numbers sit at awkward places: 4294967295 equals
// kNoSession, -1 is below the range, and 1e9 is no integer literal.
TEST(BrokerState, RandomRequestsNeverCrashIt) {
  int started = 0, stopped = 0;
  BrokerState b(FakeOptions(&started, &stopped));
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {
      "{", "}", "\"op\":", "\"new\"", "\"console\"", "\"detach\"", "\"lock\"", "\"input\"", "\"register\"",
      "\"session\":", "1", "4294967295", "-1", "1e9", "\"linux_session\":", "\"desktop\":", "\"Screen-saver\"",
      ",", "null", "[]", "\"user\":", "\"alice\"", "\"width\":", "99999", "true", "\"silent\":"};
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // About one step in five adds a raw byte, which may be a control character or invalid UTF-8.
      // The others add a fragment, and with 0 to 11 steps the empty line occurs as well.
      if (rng() % 5 == 0) {
        line.push_back(static_cast<char>(rng() % 256));
      } else {
        line += pieces[rng() % pieces.size()];
      }
    }
    std::vector<base::Json> events;
    const base::Json answer = b.Handle(line, events);
    // Whatever the line holds, the answer has to be an object with an "ok" member, because callers
    // read that member first.
    ASSERT_TRUE(answer.contains("ok")) << line;
  }
  // A successful "new" starts two displays, so staying below 20000 means that fewer than 10000 of
  // the lines created a session.
  EXPECT_LT(started, 20000);
}

// The reader has to join lines that arrive in pieces and give up on one that grows too long, and
// the event parser has to refuse what does not fit its fields.
TEST(BrokerWire, LinesAreBoundedAndEventsChecked) {
  platform::wts::LineReader r;
  EXPECT_TRUE(r.Feed("{\"a\":1}\n{\"b\""));
  EXPECT_EQ(r.Next(), "{\"a\":1}");
  // The start of the second line is held back until its newline arrives. The next Feed completes
  // it, and the two pieces come out as one line.
  EXPECT_EQ(r.Next(), std::nullopt);
  EXPECT_TRUE(r.Feed(":2}\n"));
  EXPECT_EQ(r.Next(), "{\"b\":2}");
  // One byte past kMaxLine without a newline is refused. The refusal lasts: the newline fed next
  // does not revive the reader.
  EXPECT_FALSE(r.Feed(std::string(platform::wts::kMaxLine + 1, 'x')));
  EXPECT_FALSE(r.Feed("\n"));

  // The refused rows each break one rule: a negative type, a session of 4294967296, which is one
  // more than 32 bits hold, a missing desktop, an unknown kind, an array in place of an object,
  // and an empty line.
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"ev":"session","type":2,"session":1})", true},
      {R"({"ev":"desktop","session":1,"desktop":"Winlogon"})", true},
      {R"({"ev":"session","type":-2,"session":1})", false},
      {R"({"ev":"session","type":2,"session":4294967296})", false},
      {R"({"ev":"desktop","session":1})", false},
      {R"({"ev":"other","session":1})", false},
      {R"([1,2])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::wts::ParseEvent(c.line).has_value(), c.ok) << c.line;
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    // Starting from a valid event and overwriting up to three bytes keeps most of the structure,
    // so the damage reaches deeper than pure noise would. The result is ignored; the call only has
    // to return.
    std::string line = R"({"ev":"session","type":1,"session":2})";
    for (int k = 0; k < 3; ++k) line[rng() % line.size()] = static_cast<char>(rng() % 256);
    (void)platform::wts::ParseEvent(line);
  }
}


// logind's views in turn: the sessions listed, their numbers and the
// events the service gets.
TEST(BrokerState, FollowsLogindViews) {
  BrokerOptions o;
  // start_display and stop_display stay empty here, because the displays belong to logind's
  // sessions. Calling an empty std::function would throw, so the test also shows that these views
  // need neither.
  o.follows_logind = true;
  o.find_authority = [](const std::string& display) -> Result<std::string> { return "/auth" + display; };
  o.lookup_user = [](const std::string& user) -> Result<std::pair<uint32_t, uint32_t>> {
    // The gid differs from the uid on purpose. The sessions built by S carry no gid, so the 100 in
    // the "user" answer below can only come from this lookup.
    if (user == "ann") return std::make_pair(1000u, 100u);
    return Fail("no such user");
  };
  BrokerState b(o);
  const auto S = [](std::string id, std::string type, std::string klass, std::string display, uint32_t uid = 1000,
                    std::string user = "ann", std::string seat = "seat0", std::string state = "online") {
    return LogindSession{id, "/s/" + id, uid, user, seat, type, klass, display, state};
  };
  // "c1" is not a number and gets kOwnNumbers, 1073741824. When it comes back after having gone it
  // gets the next one, 1073741825, not its old number. The id "1073741824" is a number but not
  // below kOwnNumbers, so it is mapped as well, to 1073741826.
  const std::string g = std::to_string(kOwnNumbers), g2 = std::to_string(kOwnNumbers + 1);
  // Each view is applied on top of the one before, so the events are the difference between two
  // rows. New sessions are reported first, then the console's loss and gain: "5@2 2@1073741824
  // 1@2". A session that ends on the console reports 2 before 6. The greeter has no user, so it
  // comes and goes without 5 or 6.
  struct Case {
    const char* what;
    LogindView view;
    std::string events;
    std::string listed;  // id:state:user:input, console marked *
  } cases[] = {
      {"nothing yet", {{}, ""}, "", ""},
      {"greeter on the console", {{S("c1", "x11", "greeter", ":0", 110, "lightdm")}, "c1"}, "1@" + g,
       g + ":1:-:Winlogon*"},
      {"a user signs in and takes the console",
       {{S("c1", "x11", "greeter", ":0", 110, "lightdm"), S("2", "x11", "user", ":1")}, "2"},
       "5@2 2@" + g + " 1@2", "2:0:ann:Default* " + g + ":4:-:Winlogon"},
      {"the greeter goes", {{S("2", "x11", "user", ":1")}, "2"}, "", "2:0:ann:Default*"},
      {"other seats, text consoles, closing and other classes are left out",
       {{S("2", "x11", "user", ":1"), S("3", "x11", "user", ":2", 1000, "ann", "seat1"), S("4", "tty", "user", ""),
         S("5", "x11", "user", ":3", 1000, "ann", "seat0", "closing"), S("6", "x11", "background", ":4")},
        "2"},
       "", "2:0:ann:Default*"},
      {"a Wayland session is listed", {{S("2", "x11", "user", ":1"), S("7", "wayland", "user", "")}, "2"}, "5@7",
       "2:0:ann:Default* 7:4:ann:Default"},
      {"console to the Wayland session", {{S("2", "x11", "user", ":1"), S("7", "wayland", "user", "")}, "7"},
       "2@2 1@7", "2:4:ann:Default 7:0:ann:Default*"},
      {"the console's session ends",
       {{S("2", "x11", "user", ":1")}, ""}, "2@7 6@7", "2:4:ann:Default"},
      {"a greeter again is a new session", {{S("2", "x11", "user", ":1"), S("c1", "x11", "greeter", ":0")}, "c1"},
       "1@" + g2, "2:4:ann:Default " + g2 + ":1:-:Winlogon*"},
      {"ids past our own numbers get numbers of ours",
       {{S("2", "x11", "user", ":1"), S("1073741824", "x11", "user", ":5")}, ""},
       "5@" + std::to_string(kOwnNumbers + 2) + " 2@" + g2,
       "2:4:ann:Default " + std::to_string(kOwnNumbers + 2) + ":4:ann:Default"},
  };
  for (const auto& c : cases) {
    std::vector<base::Json> events;
    b.ApplyLogind(c.view, events);
    std::string text;
    for (const auto& e : events) {
      if (!text.empty()) text += " ";
      text += std::to_string(e["type"].get<uint32_t>()) + "@" + std::to_string(e["session"].get<uint32_t>());
    }
    EXPECT_EQ(text, c.events) << c.what;
    std::vector<base::Json> none;
    const base::Json list = b.Handle(R"({"op":"list"})", none);
    std::string listed;
    for (const auto& s : list["sessions"]) {
      if (!listed.empty()) listed += " ";
      const uint32_t id = s["id"].get<uint32_t>();
      // A typical entry reads "2:0:ann:Default*". In these rows the state is 0 on the console with
      // a user, 1 on the console without one, and 4 off the console.
      listed += fmt::format("{}:{}:{}:{}{}", id, s["state"].get<uint32_t>(),
                            s["user"].get<std::string>().empty() ? "-" : s["user"].get<std::string>(),
                            s["input"].get<std::string>(), id == list["console"].get<uint32_t>() ? "*" : "");
    }
    EXPECT_EQ(listed, c.listed) << c.what;
  }
  std::vector<base::Json> events;
  EXPECT_EQ(b.Handle(R"({"op":"desktop","session":2,"desktop":"Default"})", events),
            (base::Json{{"ok", true}, {"display", ":1"}, {"xauthority", "/auth:1"}}));
  EXPECT_EQ(b.Handle(R"({"op":"user","session":2})", events),
            (base::Json{{"ok", true}, {"user", "ann"}, {"uid", 1000}, {"gid", 100}}));
  b.LogindLock("/s/2", true, events);
  // No session has this path, so the call must add nothing. That is why three calls leave two
  // events below, and the two requests before them none.
  b.LogindLock("/s/9", true, events);
  b.LogindLock("/s/2", false, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (base::Json{{"ev", "session"}, {"type", 7}, {"session", 2}}));
  EXPECT_EQ(events[1], (base::Json{{"ev", "session"}, {"type", 8}, {"session", 2}}));

  // Removed, then listed again under the same id: a session of a new life.
  events.clear();
  b.LogindRemoved("2", events);
  // The second removal finds no session and stays silent. The first gives only 6, without a 2
  // before it, because the last view left the console with nobody.
  b.LogindRemoved("2", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (base::Json{{"ev", "session"}, {"type", 6}, {"session", 2}}));
  events.clear();
  b.ApplyLogind({{S("2", "x11", "user", ":1"), S("1073741824", "x11", "user", ":5")}, "2"}, events);
  // Session 2 is new again and then takes the console, hence 5 followed by 1. The other listed
  // session was known from the last view and causes no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (base::Json{{"ev", "session"}, {"type", 5}, {"session", 2}}));
  EXPECT_EQ(events[1], (base::Json{{"ev", "session"}, {"type", 1}, {"session", 2}}));
}

// A Wayland session is shared when its compositor offers the screen-cast
// and remote-desktop interfaces on the user's bus, asked as that user; a
// greeter and another compositor are refused, each saying why.
TEST(BrokerState, WaylandSessionsThroughTheirCompositor) {
  // One call of bus_names_missing, kept so that a row can check which bus was asked, under which
  // account and for which names.
  struct Asked {
    std::string bus;
    uint32_t uid, gid;
    std::vector<std::string> names;
  };
  std::vector<Asked> asked;
  // What each bus's compositor owns; a bus not listed cannot be reached.
  std::map<std::string, std::vector<std::string>> owned;
  BrokerOptions o;
  o.follows_logind = true;
  o.lookup_user = [](const std::string& user) -> Result<std::pair<uint32_t, uint32_t>> {
    if (user == "ann") return std::make_pair(1000u, 100u);
    return Fail("no such user");
  };
  o.bus_names_missing = [&](const std::string& bus, uint32_t uid, uint32_t gid,
                            const std::vector<std::string>& names) -> Result<std::vector<std::string>> {
    // Recorded before the bus is looked up, so an attempt on an unreachable bus counts as well.
    asked.push_back({bus, uid, gid, names});
    const auto it = owned.find(bus);
    // A bus that is not in the map is an error, while a listed bus without the names gives a list
    // of missing ones. The broker words its refusal differently for the two.
    if (it == owned.end()) return Fail("connection refused");
    std::vector<std::string> missing;
    for (const auto& n : names)
      if (std::find(it->second.begin(), it->second.end(), n) == it->second.end()) missing.push_back(n);
    return missing;
  };
  BrokerState b(o);
  const auto W = [](std::string id, std::string klass, std::string runtime, std::string user = "ann") {
    return LogindSession{id, "/s/" + id, 1000, user, "seat0", "wayland", klass, "", "active", runtime};
  };
  std::vector<base::Json> events;
  b.ApplyLogind({{W("3", "user", ""), W("4", "user", "/tmp/rt-4"), W("c2", "greeter", "/run/user/120", "gdm")}, "3"},
                events);
  // The events of the first view are dropped, so that the check at the end sees only what the
  // desktop requests caused, which must be nothing.
  events.clear();
  const std::string g = std::to_string(kOwnNumbers);
  // Session 3 comes with an empty runtime folder, so its bus is looked for under /run/user/ with
  // the session's uid, 1000. Session 4 names /tmp/rt-4, and "/bus" is appended to that.
  const std::string gnome = "unix:path=/run/user/1000/bus", other = "unix:path=/tmp/rt-4/bus";
  const std::vector<std::string> both{kScreenCastName, kRemoteDesktopName};
  const auto Shared = [&](const std::string& bus, const std::string& runtime) {
    return base::Json{{"ok", true},     {"display", ""}, {"xauthority", ""},       {"session_bus", bus},
                      {"uid", 1000},    {"gid", 100},    {"runtime_dir", runtime}};
  };
  const auto Refused = [](const std::string& why) { return base::Json{{"ok", false}, {"error", why}}; };
  const base::Json SeatDisplay{{"ok", true}, {"display", ""}, {"xauthority", ""}, {"seat_display", true}};
  // The two rows "no bus yet" and "the compositor came up since" put the same request to the same
  // session. The second succeeds only because the bus is asked again, so a refusal must not be
  // remembered.
  struct Case {
    const char* what;
    std::map<std::string, std::vector<std::string>> owned;
    std::string session, desktop;
    base::Json answer;
    std::optional<std::string> askedBus;  // the bus asked, as ann (1000:100)
  } cases[] = {
      {"GNOME's compositor on the user's bus", {{gnome, both}}, "3", "Default", Shared(gnome, "/run/user/1000"), gnome},
      {"the runtime folder logind names", {{other, both}}, "4", "Default", Shared(other, "/tmp/rt-4"), other},
      {"another compositor",
       {{other, {"org.freedesktop.portal.Desktop"}}},
       "4",
       "Default",
       Refused("session 4 is a Wayland session whose compositor lacks org.gnome.Mutter.ScreenCast and "
               "org.gnome.Mutter.RemoteDesktop, so it is not shared"),
       other},
      {"screen-cast without remote desktop",
       {{gnome, {kScreenCastName}}},
       "3",
       "Default",
       Refused("session 3 is a Wayland session whose compositor lacks org.gnome.Mutter.RemoteDesktop, so it is not "
               "shared"),
       gnome},
      {"no bus yet",
       {},
       "3",
       "Default",
       Refused("session 3 is a Wayland session whose session bus cannot be reached (connection refused), so it is "
               "not shared"),
       gnome},
      {"the compositor came up since", {{gnome, both}}, "3", "Default", Shared(gnome, "/run/user/1000"), gnome},
      {"GDM's Wayland greeter, whatever its bus offers",
       {{"unix:path=/run/user/120/bus", both}},
       g,
       "Default",
       Refused("session " + g +
               " is a Wayland greeter: GDM's Wayland greeter refuses remote sessions, so it is not shared"),
       std::nullopt},
      // The secure desktops are the seat's display, beside the compositor's.
      {"the session's lock screen", {{gnome, both}}, "3", "Winlogon", SeatDisplay, std::nullopt},
      {"GDM's Wayland greeter's sign-in screen", {{"unix:path=/run/user/120/bus", both}}, g, "Winlogon", SeatDisplay,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda reads `owned` by reference, so replacing the map changes what the buses offer
    // while the broker and its sessions stay the same.
    owned = c.owned;
    asked.clear();
    EXPECT_EQ(b.Handle(fmt::format(R"({{"op":"desktop","session":{},"desktop":"{}"}})", c.session, c.desktop), events),
              c.answer);
    if (c.askedBus) {
      // Exactly one question per request. The assertion also has to come before asked[0] is read,
      // as it ends the test when the list is empty.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].bus, *c.askedBus);
      EXPECT_EQ(asked[0].uid, 1000u);
      EXPECT_EQ(asked[0].gid, 100u);
      EXPECT_EQ(asked[0].names, both);
    } else {
      // The greeter is refused before its bus is asked, although that bus offers both names, and
      // the Winlogon desktops are answered without any compositor.
      EXPECT_TRUE(asked.empty());
    }
  }
  EXPECT_TRUE(events.empty());
}

// On Wayland the lock screen and the greeter are the seat's own display:
// the session's secure desktop, the input desktop while they are up.
TEST(BrokerState, WaylandLockScreenAndGreeterAreTheSeatsDisplay) {
  BrokerOptions o;
  o.follows_logind = true;
  o.find_authority = [](const std::string& display) -> Result<std::string> { return "/auth" + display; };
  // Any account is accepted here, so the greeter's user is found too and the lookup plays no part
  // in the results. bus_names_missing stays empty, which the last requests rely on.
  o.lookup_user = [](const std::string&) -> Result<std::pair<uint32_t, uint32_t>> { return std::make_pair(1000u, 100u); };
  BrokerState b(o);
  const auto S = [](std::string id, std::string klass, bool locked, uint32_t uid = 1000, std::string user = "ann") {
    return LogindSession{id, "/s/" + id, uid, user, "seat0", "wayland", klass, "", "active", "", locked};
  };
  const std::string g = std::to_string(kOwnNumbers);
  // The view's locked flag drives the input desktop. Turning it on gives one switch to Winlogon,
  // the same view again gives none, and turning it off switches back to Default. A session that
  // has just appeared already has its right input desktop and reports no switch.
  struct Case {
    const char* what;
    LogindView view;
    std::string events;  // desktop switches, session:desktop
    std::string input;   // input desktop of each session, in order
  } cases[] = {
      {"GDM's Wayland greeter", {{S("c1", "greeter", false, 120, "Debian-gdm")}, "c1"}, "", g + ":Winlogon"},
      {"the user signed in", {{S("2", "user", false)}, "2"}, "", "2:Default"},
      {"the session locks", {{S("2", "user", true)}, "2"}, "2:Winlogon", "2:Winlogon"},
      {"still locked", {{S("2", "user", true)}, "2"}, "", "2:Winlogon"},
      {"unlocked", {{S("2", "user", false)}, "2"}, "2:Default", "2:Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<base::Json> events;
    b.ApplyLogind(c.view, events);
    std::string text;
    for (const auto& e : events) {
      // The console and logon events of these views are left out, since only the desktop switches
      // are compared here.
      if (e["ev"] != "desktop") continue;
      if (!text.empty()) text += " ";
      text += fmt::format("{}:{}", e["session"].get<uint32_t>(), e["desktop"].get<std::string>());
    }
    EXPECT_EQ(text, c.events);
    std::vector<base::Json> none;
    std::string input;
    const base::Json list = b.Handle(R"({"op":"list"})", none);
    for (const auto& s : list["sessions"]) {
      if (!input.empty()) input += " ";
      input += fmt::format("{}:{}", s["id"].get<uint32_t>(), s["input"].get<std::string>());
    }
    EXPECT_EQ(input, c.input);
  }
  std::vector<base::Json> events;
  // The last view left session 2 unlocked with Default as its input desktop. Winlogon is answered
  // all the same, so asking for it does not depend on the lock being on.
  EXPECT_EQ(b.Handle(R"({"op":"desktop","session":2,"desktop":"Winlogon"})", events),
            (base::Json{{"ok", true}, {"display", ""}, {"xauthority", ""}, {"seat_display", true}}));
  // The user's own desktop is the compositor's, asked on its bus (which
  // these options cannot); the seat has no other desktop.
  EXPECT_EQ(b.Handle(R"({"op":"desktop","session":2,"desktop":"Default"})", events)["error"],
            "session 2 is a Wayland session and its compositor cannot be asked, so it is not shared");
  EXPECT_EQ(b.Handle(R"({"op":"desktop","session":2,"desktop":"Screen-saver"})", events)["error"],
            "no desktop \"Screen-saver\" in session 2");
}

// A socket on a user's bus goes only to a process of the console session,
// and only for that session's compositor desktop.
TEST(BrokerState, SessionBusOnlyForTheConsoleSessionsProcesses) {
  // The caller is a child in a Linux session of its own: the test's own
  // process may have none (sid 0) when run under a container's init.
  const pid_t me = ::fork();
  ASSERT_GE(me, 0);
  // The child becomes leader of its own Linux session, whose id is then its pid, and waits there
  // without returning into the test code. The parent polls until getsid shows this, because the
  // rows below register that pid as a Linux session id and would race with setsid otherwise.
  if (me == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  // A failing ASSERT returns from the test at once. The destructor still runs then, so the child
  // is killed and collected on that path too.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{me};
  while (::getsid(me) != me) ::usleep(1000);
  std::optional<std::string> caller_logind;  // logind's session of the caller
  BrokerOptions o;
  o.follows_logind = true;
  o.find_authority = [](const std::string& display) -> Result<std::string> { return "/auth" + display; };
  o.lookup_user = [](const std::string& user) -> Result<std::pair<uint32_t, uint32_t>> {
    if (user == "ann") return std::make_pair(1000u, 100u);
    return Fail("no such user");
  };
  o.bus_names_missing = [](const std::string&, uint32_t, uint32_t,
                           const std::vector<std::string>&) -> Result<std::vector<std::string>> {
    // An empty list means that no name is missing, so both Wayland sessions can be shared and a
    // refusal below comes from who is asking or which session holds the console.
    return std::vector<std::string>{};
  };
  o.logind_session_of = [&](uint32_t pid) -> Result<std::string> {
    // Only the child has a logind session, and only while the row sets one. Both are read by
    // reference, so a row can change the answer under the same broker.
    if (pid != static_cast<uint32_t>(me) || !caller_logind) return Fail("no session");
    return *caller_logind;
  };
  BrokerState b(o);
  const auto S = [](std::string id, std::string type, std::string display) {
    return LogindSession{id, "/s/" + id, 1000, "ann", "seat0", type, "user", display, "active", "/run/user/1000"};
  };
  const std::vector<LogindSession> sessions{S("3", "wayland", ""), S("4", "wayland", ""), S("5", "x11", ":5")};
  std::vector<base::Json> events;
  // The two rows with a registration come last because a registration stays in the broker and is
  // looked up before logind. Child registered to session 4, logind says 3, console 3: refused.
  // Registered anew to 3, logind knows nothing, console 3: handed over. Placed earlier, they would
  // decide the rows that are meant to rest on logind's answer.
  struct Case {
    const char* what;
    std::string console;
    std::optional<std::string> logind;  // the caller's logind session
    std::optional<uint32_t> registered;  // the caller's Linux session registered to this session
    pid_t caller;
    bool handed;
  } cases[] = {
      {"a process of the console's GNOME session", "3", "3", std::nullopt, me, true},
      {"a process of another session", "3", "4", std::nullopt, me, false},
      {"a process of no session", "3", std::nullopt, std::nullopt, me, false},
      {"a session logind lists but the broker does not", "3", "9", std::nullopt, me, false},
      {"no process behind the connection", "3", "3", std::nullopt, 0, false},
      {"the console on an X session", "5", "5", std::nullopt, me, false},
      {"the session left the console", "4", "3", std::nullopt, me, false},
      // The service's own starts are known by their Linux session first.
      {"started by the service into another session", "3", "3", 4u, me, false},
      {"started by the service into the console session", "3", std::nullopt, 3u, me, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The three sessions stay the same in each row and only the console moves, so no session is
    // renewed between rows.
    b.ApplyLogind({sessions, c.console}, events);
    caller_logind = c.logind;
    if (c.registered) {
      // The child's pid serves as the Linux session id, which holds since it called setsid.
      ASSERT_EQ(Do(b, fmt::format(R"({{"op":"register","linux_session":{},"session":{}}})", me,
                                  *c.registered))
                    .first["ok"],
                true);
    }
    auto d = b.SessionBusOf(c.caller);
    ASSERT_EQ(d.has_value(), c.handed) << (d ? d->session_bus : d.error().message());
    if (d) {
      EXPECT_EQ(d->session_bus, "unix:path=/run/user/1000/bus");
      EXPECT_EQ(d->uid, 1000u);
      EXPECT_EQ(d->gid, 100u);
    }
  }
}

// Random views from logind: the broker neither fails nor lists a console
// it does not have, and every listed session answers for its desktops.
TEST(BrokerState, RandomLogindViews) {
  BrokerOptions o;
  o.follows_logind = true;
  o.find_authority = [](const std::string& display) -> Result<std::string> {
    // Junk displays and "host:0" fail here, so the broker also meets X sessions whose authority
    // file cannot be found.
    if (!DisplayNumber(display)) return Fail("not a display");
    return "/auth" + display;
  };
  std::mt19937 rng(11);
  o.bus_names_missing = [&](const std::string& bus, uint32_t, uint32_t,
                            const std::vector<std::string>& names) -> Result<std::vector<std::string>> {
    // The runtime folder may be random bytes, and it ends up inside a D-Bus address. There a comma
    // starts another key and a semicolon another address, so a folder with either of them must not
    // reach this function unchanged.
    EXPECT_TRUE(bus.starts_with("unix:path=")) << bus;
    EXPECT_EQ(bus.find_first_of(",;", 0), std::string::npos) << bus;
    // A third of the questions fail. The rest are split evenly between a compositor that offers
    // everything and one that lacks all the names.
    if (rng() % 3 == 0) return Fail("unreachable");
    return rng() % 2 == 0 ? std::vector<std::string>{} : names;
  };
  BrokerState b(o);
  const auto pick = [&](std::initializer_list<const char*> from) { return std::string(from.begin()[rng() % from.size()]); };
  const auto junk = [&] {
    std::string t(rng() % 12, ' ');
    for (auto& c : t) c = static_cast<char>(rng() % 256);
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    LogindView v;
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      LogindSession s;
      // The fixed ids lie at the edges of the numbering: 0 is the answer for no session,
      // 4294967295 is kNoSession, 1073741824 is kOwnNumbers, "007" has leading zeros and
      // 99999999999 exceeds 32 bits. With up to four draws from one short list, the same id can
      // also appear twice in a view.
      s.id = rng() % 4 == 0 ? junk() : pick({"1", "2", "c1", "c2", "0", "4294967295", "1073741824", "007", "99999999999"});
      s.path = "/s/" + s.id;
      s.uid = static_cast<uint32_t>(rng());
      s.user = rng() % 3 == 0 ? junk() : "ann";
      s.seat = pick({"seat0", "seat1", ""});
      s.type = pick({"x11", "wayland", "tty", "mir", ""});
      s.klass = pick({"user", "greeter", "lock-screen", "background"});
      s.display = rng() % 3 == 0 ? junk() : pick({":0", ":1", ":2.0", "", "host:0"});
      s.state = pick({"online", "active", "closing"});
      s.runtime_path = rng() % 3 == 0 ? junk() : pick({"", "/run/user/1000"});
      v.sessions.push_back(s);
    }
    // The test for n comes first because rng() % 0 would be a division by zero. The chosen session
    // may be one that the broker leaves out, such as one on seat1 or one that is closing, so the
    // active id need not name a listed session.
    v.active = n > 0 && rng() % 4 != 0 ? v.sessions[rng() % n].id : junk();
    std::vector<base::Json> events;
    // The removal comes before the view, so a session that the view still lists has to go and
    // start anew in the same round.
    if (rng() % 5 == 0) b.LogindRemoved(v.active, events);
    b.ApplyLogind(v, events);
    if (rng() % 7 == 0) b.LogindLock("/s/" + v.active, rng() % 2 == 0, events);
    std::vector<base::Json> none;
    const base::Json list = b.Handle(R"({"op":"list"})", none);
    ASSERT_EQ(list["ok"], true);
    const uint32_t console = list["console"].get<uint32_t>();
    // Having no console is valid, so kNoSession counts as found. Any other number has to turn up
    // among the listed sessions in the loop.
    bool console_listed = console == kNoSession;
    for (const auto& s : list["sessions"]) {
      const uint32_t id = s["id"].get<uint32_t>();
      ASSERT_NE(id, kNoSession);
      console_listed |= id == console;
      (void)b.Handle(fmt::format(R"({{"op":"desktop","session":{},"desktop":"Default"}})", id), none);
      (void)b.Handle(fmt::format(R"({{"op":"user","session":{}}})", id), none);
    }
    EXPECT_TRUE(console_listed) << round;
    for (const auto& e : events) {
      const uint32_t t = e["type"].get<uint32_t>();
      EXPECT_TRUE(t == 1 || t == 2 || t == 5 || t == 6 || t == 7 || t == 8) << e.dump();
    }
  }
}

// DisplayNumber takes a colon, digits and an optional screen part: ":3.1" gives 3. It refuses a
// host in front, a dot with nothing after it, and ":1234567", which is all digits but too long.
TEST(XServer, DisplayNumbersAndCommandLines) {
  struct Display {
    const char* name;
    std::optional<int> number;
  } displays[] = {{":0", 0}, {":12", 12}, {":3.1", 3}, {":", std::nullopt}, {"host:0", std::nullopt},
                  {":1.", std::nullopt}, {":x", std::nullopt}, {"", std::nullopt}, {":1234567", std::nullopt},
                  {":-1", std::nullopt}, {"wayland-0", std::nullopt}};
  for (const auto& d : displays) EXPECT_EQ(DisplayNumber(d.name), d.number) << d.name;

  using namespace std::string_literals;
  // The arguments are separated by NUL bytes, so the s suffix is needed: a plain char pointer
  // would end at the first one. In "\0003" the escape takes three octal digits, leaving a NUL and
  // then the argument "3". The rows show that an -auth with an empty or absent value gives no
  // file, that ":10" is not display 0, that the program's own name is not taken for a display, and
  // that a last argument without a closing NUL still counts.
  struct Line {
    std::string cmdline;
    std::optional<std::string> auth;
    bool names_display_0;
  } lines[] = {
      {"/usr/lib/xorg/Xorg\0:0\0-seat\0seat0\0-auth\0/var/run/lightdm/root/:0\0-nolisten\0tcp\0"s,
       "/var/run/lightdm/root/:0", true},
      {"Xvfb\0-displayfd\0003\0-auth\0/tmp/a\0"s, "/tmp/a", false},
      {"Xorg\0:10\0-auth\0"s, std::nullopt, false},
      {"Xorg\0-auth\0\0:0\0"s, std::nullopt, true},
      {":0\0-auth"s, std::nullopt, false},
      {""s, std::nullopt, false},
      {"Xorg\0:0"s, std::nullopt, true},
  };
  for (const auto& l : lines) {
    EXPECT_EQ(AuthFileOfCommandLine(l.cmdline), l.auth) << l.cmdline;
    EXPECT_EQ(CommandLineNamesDisplay(l.cmdline, 0), l.names_display_0) << l.cmdline;
  }
  std::mt19937 rng(7);
  const std::string seed = "Xorg\0:0\0-auth\0/run/x\0"s;
  for (int i = 0; i < 20000; ++i) {
    // The + 1 lets the cut keep the whole line as well as nothing at all. An empty string skips
    // the loop below, where rng() % s.size() would divide by zero.
    std::string s = seed.substr(0, rng() % (seed.size() + 1));
    for (int k = 0; k < 3 && !s.empty(); ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    (void)AuthFileOfCommandLine(s);
    (void)CommandLineNamesDisplay(s, static_cast<int>(rng() % 3));
    (void)DisplayNumber(s);
  }
}

}  // namespace
}  // namespace qmesh::sessiond

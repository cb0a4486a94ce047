/*
 * Checks the tray code without a real desktop: menu labels and rendering, clicks, prompts, script
 * staging, the icon and server host parsing. Menu tests build a Tray over a counting or headless
 * presenter, hand FirewallState values to renderFirewallSection and read the items back by id.
 * Prompt tests block worker threads on headless boxes while the test thread lists and answers
 * them. That list of boxes is shared between prompts, so a test has to wait until its boxes are
 * open before reading it, and checks that none is left. The staging test steers the code through
 * environment variables and a temporary folder.
 */
#include "client/internal/tray/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "platform/dialogs/dialogs.h"

namespace qmesh::tray {
namespace {

using namespace std::chrono_literals;
namespace dlg = platform::dialogs;
using platform::tray::ItemState;

// Linux lists one entry per live thread of the process in this folder, so the caller counts itself
// too.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(FirewallLabels, SuffixesAndShortErrors) {
  // A pending rule gets no suffix and an unknown status is shown as it stands. For failures, the
  // blank first lines of an error are passed over in favour of "second line". The last error is 60
  // characters long and comes out as "..." plus its last 37, 40 in all, so the end of a long
  // message is what survives.
  struct Case {
    std::string status, error, want;
  } cases[] = {
      {"approved", "", "443/tcp <- build-server  [APPROVED]"},
      {"pending", "", "443/tcp <- build-server"},
      {"denied", "", "443/tcp <- build-server  [DENIED]"},
      {"auto-applied", "", "443/tcp <- build-server  [AUTO]"},
      {"suppressed-by-killswitch", "", "443/tcp <- build-server  [OFF]"},
      {"weird", "", "443/tcp <- build-server  [weird]"},
      {"apply-failed", "", "443/tcp <- build-server  [FAILED]"},
      {"apply-failed", "Error: The Parameter Is Incorrect.", "443/tcp <- build-server  [FAILED: bad parameter]"},
      {"apply-failed", "\n   \nsecond line\nthird", "443/tcp <- build-server  [FAILED: second line]"},
      {"apply-failed", std::string(23, 'a') + std::string(37, 'b'),
       "443/tcp <- build-server  [FAILED: ..." + std::string(37, 'b') + "]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firewallRowLabel("r1", "build-server", 443, "tcp", c.status, c.error), c.want) << c.status << c.error;

  // An empty toggle means that the status offers no action. The allow flag is true for the two
  // statuses whose toggle is "revoke", approved and auto-applied, and false for a pending, denied
  // or failed rule.
  struct Action {
    std::string status, toggle;
    bool allow;
  } actions[] = {{"pending", "approve", false},      {"approved", "revoke", true},
                 {"auto-applied", "revoke", true},   {"denied", "un-deny", false},
                 {"apply-failed", "", false},        {"suppressed-by-killswitch", "", false},
                 {"", "", false}};
  for (const auto& a : actions) {
    EXPECT_EQ(firewallToggleDecision(a.status), a.toggle) << a.status;
    // The two functions have to agree: a row supports a toggle exactly when the decision names an
    // action.
    EXPECT_EQ(firewallSupportsToggle(a.status), !a.toggle.empty()) << a.status;
    EXPECT_EQ(firewallEffectiveAllow(a.status), a.allow) << a.status;
  }
}

// Counts what reaches the presenter.
class Counting final : public platform::tray::Presenter {
 public:
  // Calls started and returns at once, so no event loop runs behind this presenter.
  void Run(Tray&, const std::function<void()>& started) override { started(); }
  void Changed(int) override { ++changes; }
  void Stop() override {}
  // Atomic, so that a change reported from another thread would still be counted without a data
  // race.
  std::atomic<int> changes{0};
};

// Every field follows from the index, so expected titles can be worked out: Rule(2) is rule-2 on
// peer2 with port 1002.
firewallRuleItem Rule(int i, const std::string& status, const std::string& err = "") {
  return {"rule-" + std::to_string(i), "peer" + std::to_string(i), 1000 + i, "tcp", status, err};
}

TEST(FirewallSection, RendersOnlyChangesAndHidesWhenDisabled) {
  // The test keeps its own shared pointer so it can still read the counter after the tray has been
  // given the presenter.
  auto counting = std::make_shared<Counting>();
  Tray t(counting);
  FirewallMenu m = initFirewallMenu(t);
  // One cache serves all renders of this test. Each later step therefore starts from what the
  // previous one left in the menu, which is what makes stale rows and repeated updates visible.
  firewallRenderCache cache;
  AtomicString ks;

  FirewallState st{true, "on", {}};
  // Of the indexes 0 to 22, the odd ones 1 to 21 are pending, which gives the 11 in the parent
  // title.
  for (int i = 0; i < 23; ++i) st.rules.push_back(Rule(i, i % 2 ? "pending" : "approved"));
  // Index 2 was an approved rule, so replacing it leaves the pending count at 11.
  st.rules[2] = Rule(2, "apply-failed", "operation not permitted");
  renderFirewallSection(st, m, &ks, cache);
  // Looks the item up again on each call, so the checks see the state after the latest render and
  // not an earlier copy.
  auto state = [&](Item* it) { return *t.State(it->id()); };
  EXPECT_TRUE(state(m.parent).visible);
  EXPECT_EQ(state(m.parent).title, "Firewall rules (11 pending)");  // rules past the 20th count too
  EXPECT_EQ(state(m.rows[0]->row).title, "1000/tcp <- peer0  [APPROVED]");
  EXPECT_TRUE(state(m.rows[0]->row).checked);
  EXPECT_TRUE(state(m.rows[1]->row).enabled);
  EXPECT_FALSE(state(m.rows[1]->row).checked);
  // A failed rule cannot be toggled, so its row is disabled and its retry item is shown instead.
  EXPECT_FALSE(state(m.rows[2]->row).enabled);
  EXPECT_TRUE(state(m.rows[2]->retry).visible);
  EXPECT_EQ(state(m.rows[2]->row).title, "1002/tcp <- peer2  [FAILED: not root]");
  EXPECT_FALSE(state(m.rows[3]->retry).visible);
  // The menu has 20 rows, so the last one holds rule-19 while rules 20 to 22 get no row.
  EXPECT_EQ(m.rows[19]->ruleID.load(), "rule-19");
  EXPECT_TRUE(state(m.enforcement).checked);
  EXPECT_FALSE(state(m.banner).visible);
  EXPECT_EQ(ks.load(), "on");

  // The count is taken after the first full render, and the same state rendered again must leave
  // it where it is.
  const int after_first = counting->changes.load();
  renderFirewallSection(st, m, &ks, cache);
  EXPECT_EQ(counting->changes.load(), after_first) << "an unchanged render sent something";

  // Kill switch off: every rule suppressed, banner shown, enforcement unchecked.
  FirewallState off{true, "off", {Rule(0, "suppressed-by-killswitch"), Rule(1, "suppressed-by-killswitch")}};
  renderFirewallSection(off, m, &ks, cache);
  EXPECT_FALSE(state(m.enforcement).checked);
  EXPECT_TRUE(state(m.banner).visible);
  EXPECT_EQ(state(m.banner).title, "(Quillmesh firewall management OFF)");
  EXPECT_EQ(state(m.rows[0]->row).title, "1000/tcp <- peer0  [OFF]");
  EXPECT_FALSE(state(m.rows[0]->row).enabled);
  // Row 2 held the failed rule with its retry item showing. With only two rules left, both items
  // have to disappear and the row has to give up its rule id, or a click could still act on the
  // old rule.
  EXPECT_FALSE(state(m.rows[2]->row).visible);
  EXPECT_FALSE(state(m.rows[2]->retry).visible);
  EXPECT_EQ(m.rows[2]->ruleID.load(), "");
  // With nothing pending the title drops the count altogether instead of showing zero.
  EXPECT_EQ(state(m.parent).title, "Firewall rules");
  EXPECT_EQ(ks.load(), "off");

  // Not enabled: the whole section goes, and rows forget their rules.
  renderFirewallSection({false, "on", {Rule(0, "pending")}}, m, &ks, cache);
  EXPECT_FALSE(state(m.parent).visible);
  EXPECT_FALSE(state(m.banner).visible);
  EXPECT_FALSE(state(m.rows[0]->row).visible);
  EXPECT_EQ(m.rows[0]->ruleID.load(), "");
  // The next state differs in its rule list, one rule before and none now, but the section is
  // hidden both times, so nothing may be sent.
  const int hidden = counting->changes.load();
  renderFirewallSection({false, "on", {}}, m, &ks, cache);
  EXPECT_EQ(counting->changes.load(), hidden);
}

// Clicks each kind of item and checks which handler runs and with which rule, status and action.
TEST(FirewallSection, ClickTasksTakeTheRowsCurrentRule) {
  Tray t(platform::tray::NewHeadlessPresenter());
  // Run occupies its thread until Quit, so it gets a thread of its own and the test goes on once
  // the tray reports ready.
  std::thread loop([&] { t.Run({}); });
  ASSERT_TRUE(t.WaitReady(5000));
  FirewallMenu m = initFirewallMenu(t);
  firewallRenderCache cache;
  // The null pointer stands where the other test passes the kill switch string: a caller that
  // doesn't want that text can leave it out.
  renderFirewallSection({true, "on", {Rule(0, "pending"), Rule(1, "apply-failed", "x"), Rule(2, "denied")}}, m,
                        nullptr, cache);
  // Guards seen, which the click handlers fill from other threads while the test thread polls it.
  std::mutex mu;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  };
  // Counted once the loop thread is running, so the difference below shows only what wiring the
  // clicks adds.
  const size_t threadsBefore = threadCount();
  wireFirewallClicks(
      m,
      {[&](int n, const std::string& r, const std::string& s, const std::string& a) {
         add(std::to_string(n) + " " + r + " " + s + " " + a);
       },
       [&](int n, const std::string& r, const std::string&) { add(std::to_string(n) + " ignored " + r); },
       [&](int n, const std::string& r) { add(std::to_string(n) + " retry " + r); },
       [&](int n, const std::string& r, const std::string&) { add(std::to_string(n) + " retry-ignored " + r); },
       [&] { add("killswitch"); }});
  // 41 clickable items, served by the tray's dispatcher alone.
  EXPECT_LE(threadCount(), threadsBefore + Tray::kClickThreads);
  // The expected text names the handler as well as its arguments. Row 5 has no rule, so its click
  // is ignored with an empty id, hence the trailing space. Row 0 is pending, not failed, so its
  // retry item leads to the retry-ignored handler.
  const std::vector<std::pair<Item*, std::string>> clicks = {
      {m.rows[0]->row, "0 rule-0 pending approve"}, {m.rows[1]->row, "1 ignored rule-1"},
      {m.rows[1]->retry, "1 retry rule-1"},         {m.rows[0]->retry, "0 retry-ignored rule-0"},
      {m.rows[2]->row, "2 rule-2 denied un-deny"},  {m.rows[5]->row, "5 ignored "},
      {m.enforcement, "killswitch"}};
  // Each click is awaited before the next is sent. With several click threads, sending them all at
  // once would leave the order of the results open.
  for (const auto& [item, want] : clicks) {
    t.Click(item->id());
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      {
        // The lock ends with this inner block. Holding it through the sleep would keep the handler
        // from adding its result.
        std::lock_guard lk(mu);
        if (!seen.empty()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end) << want;
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.front(), want);
    seen.clear();
  }
  // Quit makes Run return, and without it the join would wait for ever.
  t.Quit();
  loop.join();
}

TEST(ApprovalPrompt, TwoAtOnceKeepTheirOwnTimeOutAndAnswer) {
  base::CapturedLog log;
  // Minus one means that no answer has come yet, so a prompt that never returned can't be mistaken
  // for a denial, which is 0.
  std::atomic<int> first{-1}, second{-1};
  // The log line checked at the end speaks of 1s: the 1500 ms are cut to whole seconds, not
  // rounded up.
  std::thread a([&] { first = showApprovalPrompt(dlg::OpenHeadlessBox, "admin@example.com", 1500ms); });
  std::thread b([&] { second = showApprovalPrompt(dlg::OpenHeadlessBox, "", 1500ms); });
  // Each box is opened by its own thread, so the list is read only after both are there.
  ASSERT_TRUE(dlg::HeadlessWaitOpen(2, 5s));
  auto boxes = dlg::HeadlessBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& box : boxes) {
    EXPECT_EQ(box.spec.caption, "Quillmesh - Screen Share Request");
    EXPECT_EQ(box.spec.style, 0x51134u);
  }
  // Either thread may have opened its box first, so the box is recognised by its text and not by
  // its position.
  const auto& mine = boxes[0].spec.text.starts_with("admin@") ? boxes[0] : boxes[1];
  EXPECT_EQ(mine.spec.text, "admin@example.com wants to start a screen-share session.\n\nAllow remote viewing of your desktop?");
  // Comparing addresses works because mine is a reference to an element of boxes and not a copy.
  const auto& other = &mine == &boxes[0] ? boxes[1] : boxes[0];
  // The second prompt was given an empty name, and the text puts "an unknown user" in its place.
  EXPECT_TRUE(other.spec.text.starts_with("an unknown user wants"));
  // Only this box is answered. The other has to run into its own time limit, so a mix-up between
  // the two would show in the results.
  ASSERT_TRUE(dlg::HeadlessAnswer(mine.serial, dlg::kIDYes));
  a.join();
  b.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(dlg::HeadlessBoxes().empty()) << "the timed-out box was left open";
  EXPECT_TRUE(log.Contains("[tray] approval prompt timed out after 1s — auto-deny"));
  // A late answer changes nothing.
  EXPECT_FALSE(dlg::HeadlessAnswer(other.serial, dlg::kIDYes));
}

// Requests that come together: each box is open when its opening returns,
// in the order asked (the stacking follows that order), and each answer
// reaches only the wait on its own box, whatever order the waits run in.
TEST(ApprovalPrompt, OpenedInTheOrderAskedAndAnsweredEachOnItsOwn) {
  const std::vector<std::string> who{"a@example.com", "b@example.com", "c@example.com"};
  std::vector<std::shared_ptr<dlg::Box>> opened;
  for (size_t i = 0; i < who.size(); ++i) {
    // No wait is needed before the check below: the box must already be listed when this call
    // returns.
    opened.push_back(openApprovalPrompt(dlg::OpenHeadlessBox, who[i]));
    const auto boxes = dlg::HeadlessBoxes();
    ASSERT_EQ(boxes.size(), i + 1) << "not open when its opening returned";
    EXPECT_TRUE(boxes.back().spec.text.starts_with(who[i])) << boxes.back().spec.text;
  }
  const auto boxes = dlg::HeadlessBoxes();
  std::vector<int> got(who.size(), -1);
  std::vector<std::thread> waits;
  // Starts the waits for boxes 2, 1 and 0 in turn, against the opening order. Testing before
  // decrementing keeps the unsigned index from wrapping. Each thread writes only its own element
  // of got, so no lock is needed, and the one-hour limit keeps a timeout from supplying an answer.
  for (size_t i = who.size(); i-- > 0;)
    waits.emplace_back([&, i] { got[i] = awaitApprovalPrompt(*opened[i], std::chrono::hours(1)); });
  ASSERT_TRUE(dlg::HeadlessAnswer(boxes[1].serial, dlg::kIDYes));
  ASSERT_TRUE(dlg::HeadlessAnswer(boxes[2].serial, dlg::kIDNo));
  ASSERT_TRUE(dlg::HeadlessAnswer(boxes[0].serial, dlg::kIDClose));
  for (auto& t : waits) t.join();
  // Yes gives 1, while No and closing the box both give 0.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(dlg::HeadlessBoxes().empty());
}

TEST(ApprovalPrompt, EndsWithTheTrayAsADenial) {
  base::CapturedLog log;
  std::stop_source stop;
  std::atomic<int> got{-1};
  std::thread a([&] {
    // With a limit of one hour, only the stop request can end this prompt during the test.
    got = showApprovalPrompt(dlg::OpenHeadlessBox, "admin@example.com", std::chrono::hours(1), stop.get_token());
  });
  ASSERT_TRUE(dlg::HeadlessWaitOpen(1, 5s));
  stop.request_stop();
  a.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(dlg::HeadlessBoxes().empty()) << "the box was left open";
  EXPECT_TRUE(log.Contains("[tray] approval prompt closed: the tray is ending — deny"));
}

TEST(AboutPanel, ClosedWhenTheTrayEnds) {
  std::stop_source stop;
  std::thread a([&] { ShowAboutPanel(dlg::OpenHeadlessBox, "1.2.3", stop.get_token()); });
  ASSERT_TRUE(dlg::HeadlessWaitOpen(1, 5s));
  const auto boxes = dlg::HeadlessBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].spec.caption, "About Quillmesh");
  EXPECT_EQ(boxes[0].spec.style, dlg::MB_OK | dlg::MB_ICONINFORMATION);
  stop.request_stop();
  // The panel returns no result, so the proof is that the join comes back at all and that no box
  // remains.
  a.join();
  EXPECT_TRUE(dlg::HeadlessBoxes().empty());
}

TEST(PasswordPrompt, ParsesAnswers) {
  // Cancelling wins over whatever was typed. The answer is trimmed at both ends, keeping inner
  // spaces, and "clear" counts in any letter case but only as the whole answer: "clearly" is an
  // ordinary password.
  struct Case {
    std::string answer;
    bool cancelled;
    std::string pw;
    passwordPromptAction action;
  } cases[] = {
      {"", false, "", passwordPromptAction::NoChange},
      {"   \t ", false, "", passwordPromptAction::NoChange},
      {"secret", true, "", passwordPromptAction::NoChange},
      {"CLEAR", false, "", passwordPromptAction::Clear},
      {"  cLeAr ", false, "", passwordPromptAction::Clear},
      {"  my pass  ", false, "my pass", passwordPromptAction::Set},
      {"clearly", false, "clearly", passwordPromptAction::Set},
  };
  for (const auto& c : cases) {
    auto [pw, action] = parsePasswordPromptResult(c.answer, c.cancelled);
    EXPECT_EQ(pw, c.pw) << c.answer;
    EXPECT_EQ(action, c.action) << c.answer;
  }
}

// Sets a variable for the length of a scope and puts the former state back, including "not set".
// Guards on the same variable nest, since destructors run in reverse order: the later TEMP guard
// below restores the staging folder before the first one restores the original value.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may stop being valid once the
    // variable is changed.
    if (const char* v = getenv(name)) old_ = v;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Held as a bare pointer, so the name has to outlive the guard. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Staging, OwnerOnlyFreshFileAndFolderRule) {
  base::TempDir tmp;
  const std::string dir = tmp.path() + "/stage";
  EnvVar temp("TEMP", dir.c_str());
  // A link planted at the name is replaced, never written through.
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  const std::string victim = tmp.path() + "/victim";
  ASSERT_TRUE(base::WriteFile(victim, "keep", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/Quillmesh-SetPassword.ps1").c_str()), 0);
  auto p = stageSetPasswordScript();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, dir + "/Quillmesh-SetPassword.ps1");
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep");
  struct stat sb{};
  // lstat looks at the entry itself. With stat, a link left in place would be reported as the
  // regular file it points to.
  ASSERT_EQ(::lstat(p->c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The three leading bytes are the UTF-8 byte order mark, by which Windows PowerShell recognises
  // the script as UTF-8.
  EXPECT_EQ(base::ReadFile(*p).value_or(""), "\xEF\xBB\xBF" + setPasswordScript());

  // In a folder that others may write to, they could rename or replace the staged script. The
  // sticky bit set further down limits that to the owners, so the same folder is then accepted.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto refused = stageSetPasswordScript();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stage InputBox script: staging folder " + dir +
                                           " is writable by others without the sticky bit");
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  EXPECT_TRUE(stageSetPasswordScript());

  // TEMP, then TMP, then the session's runtime folder; never Quillmesh under
  // PROGRAMDATA, which is root's.
  EnvVar no_temp("TEMP", nullptr);
  // The path is a temporary string, which is enough here: setenv copies the value and the guard
  // keeps only the pointer to the name.
  EnvVar tmpv("TMP", (tmp.path() + "/t2").c_str());
  EXPECT_EQ(stagingDir().value_or(""), tmp.path() + "/t2");
  EnvVar no_tmp("TMP", nullptr);
  // Set so that a fallback to this folder would leave a trace, which the last check of the test
  // looks for.
  EnvVar pd("PROGRAMDATA", (tmp.path() + "/pd").c_str());
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/run", 0700));
  EnvVar run("XDG_RUNTIME_DIR", (tmp.path() + "/run").c_str());
  EXPECT_EQ(stagingDir().value_or(""), tmp.path() + "/run");
  EXPECT_TRUE(stageSetPasswordScript());
  EXPECT_TRUE(base::FileExists(tmp.path() + "/run/Quillmesh-SetPassword.ps1"));
  EXPECT_FALSE(base::FileExists(tmp.path() + "/pd/Quillmesh"));
}

TEST(SystemIcon, ThreeImagesOf16_32_48AtThirtyTwoBits) {
  const std::string& ico = SystemIcon();
  // Reads a little-endian value. The bytes go through uint8_t first because a plain char may be
  // signed, and a byte of 0x80 or more would then spread its sign over the result.
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(ico[at]) | static_cast<uint8_t>(ico[at + 1]) << 8; };
  // Both halves are widened to 32 unsigned bits before the shift, since moving a large upper half
  // 16 places would not fit a signed int.
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  // The header takes 6 bytes and the three directory entries 16 each, 54 in all, so the reads up
  // to there stay inside the string.
  ASSERT_GT(ico.size(), 54u);
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  ASSERT_EQ(u16(4), 3);
  const int sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    // Entries start at 6, 22 and 38. Within one, the width is at 0, the bit depth at 6, the image
    // size at 8 and the image offset at 12.
    const size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<uint8_t>(ico[e]), sizes[i]);
    EXPECT_EQ(u16(e + 6), 32);
    const uint32_t size = u32(e + 8), off = u32(e + 12);
    ASSERT_LE(off + size, ico.size());
    // An image starts with a bitmap header, whose first field is its own length, 40 bytes.
    EXPECT_EQ(u32(off), 40u);
    EXPECT_EQ(u32(off + 4), static_cast<uint32_t>(sizes[i]));
    // The icon format counts the colour rows and the mask rows together, so a 16-pixel image
    // states a height of 32.
    EXPECT_EQ(u32(off + 8), static_cast<uint32_t>(2 * sizes[i]));
  }
}

// The scheme may be missing and the path is cut off, but a port stays part of the host.
TEST(ServerHost, RowSuffixHost) {
  EXPECT_EQ(hostOfServerURL("https://a.example.com/api"), "a.example.com");
  EXPECT_EQ(hostOfServerURL("b.example.com/x/y"), "b.example.com");
  EXPECT_EQ(hostOfServerURL("https://c:8443"), "c:8443");
}

}  // namespace
}  // namespace qmesh::tray

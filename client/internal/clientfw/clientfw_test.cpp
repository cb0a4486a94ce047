/*
 * Checks the managed firewall from its text helpers up to a real engine. The first tests feed
 * tables to the validators, the error shorteners and the filter-name parser. The reconcile tests
 * then run whole passes with a consent store on disk and a pending queue, against a fake driver
 * that records what it was asked to do. The last group drives windowsDriver, first over a fake
 * engine that keeps the specifications it receives, then over the platform engine with its state
 * in a temporary folder. Expected error texts are compared whole, so rewording a message in the
 * code means changing it here too.
 */
#include "client/internal/clientfw/clientfw.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/strings.h"
#include "tests/support/skip.h"

namespace qmesh::clientfw {
namespace {

using ::testing::HasSubstr;

// The length limit is tested on both sides, 32 passing and 33 failing. A dash has to be refused
// because filter names have the form prefix, interface, dash, rule id, and the parser takes the
// interface up to the first dash: with "wg-1" it would recover "wg".
TEST(Validate, InterfaceNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"utun", true},  {"wg0", true},   {"eth_0.1", true}, {std::string(32, 'a'), true},
      {"", false},     {"wg-1", false}, {"wg 1", false},   {std::string(33, 'a'), false},
      {"wg/1", false}, {"wg\n", false}, {"wgé", false},
  };
  for (const auto& [name, ok] : cases) {
    auto st = validateIfname(name);
    EXPECT_EQ(st.has_value(), ok) << name;
    // The message quotes the rejected name through GoQuote, so the expected text is built with the
    // same helper instead of being spelled out for the newline and non-ASCII cases.
    if (!ok) {
      EXPECT_EQ(st.error().message(), "ifname " + base::GoQuote(name) +
                                          " is empty, too long (>32), or contains forbidden characters "
                                          "(allowed: [A-Za-z0-9_.])");
    }
  }
}

// Failing rows pin the exact message, and with it which check wins when a value breaks more than
// one rule.
TEST(Validate, Rules) {
  struct Case {
    std::string id, src, iface;
    int port;
    std::string proto, want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"r1", "10.1.2.3", "utun", 22, "tcp", ""},
      {"r1", "8.8.8.8", "utun", 53, "udp", ""},
      {"r1", "10.1.2.0/24", "utun", 22, "tcp", ""},
      {"r1", "172.16.0.0/12", "utun", 22, "tcp", ""},
      {"r1", "192.168.4.0/22", "utun", 22, "tcp", ""},
      {"r1", "::ffff:10.1.2.3", "utun", 22, "tcp", ""},
      {"r1", "::ffff:10.1.2.0/120", "utun", 22, "tcp", ""},
      {"org:site/rule_1.a-b", "10.1.2.3", "utun", 0, "icmp", ""},
      {std::string(128, 'r'), "10.1.2.3", "utun", 1, "tcp", ""},
      {"r1", "10.1.2.3", "utun", 65535, "udp", ""},
      {std::string(129, 'r'), "10.1.2.3", "utun", 22, "tcp",
       "ruleID \"" + std::string(129, 'r') +
           "\" is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])"},
      {"", "10.1.2.3", "utun", 22, "tcp",
       "ruleID \"\" is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])"},
      {"r 1", "10.1.2.3", "utun", 22, "tcp",
       "ruleID \"r 1\" is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])"},
      {"r1", "10.1.2.3", "wg-1", 22, "tcp",
       "wgIface: ifname \"wg-1\" is empty, too long (>32), or contains forbidden characters (allowed: [A-Za-z0-9_.])"},
      {"r1", "", "utun", 22, "tcp", "sourceVpnIP is empty"},
      {"r1", "10.1.2", "utun", 22, "tcp", "sourceVpnIP \"10.1.2\" is not a valid IP"},
      {"r1", "010.1.2.3", "utun", 22, "tcp", "sourceVpnIP \"010.1.2.3\" is not a valid IP"},
      {"r1", "fd00::1", "utun", 22, "tcp", "sourceVpnIP \"fd00::1\" is IPv6, only IPv4 supported in v1"},
      {"r1", "fe80::1%eth0", "utun", 22, "tcp", "sourceVpnIP \"fe80::1%eth0\" is not a valid IP"},
      {"r1", "::ffff:0:0/95", "utun", 22, "tcp", "sourceVpnIP \"::ffff:0:0/95\" is IPv6 CIDR, only IPv4 supported in v1"},
      {"r1", "::ffff:10.1.2.3/120", "utun", 22, "tcp",
       "sourceVpnIP \"::ffff:10.1.2.3/120\" CIDR has host bits set (not aligned to network base 10.1.2.0)"},
      {"r1", "10.1.2.0/33", "utun", 22, "tcp",
       "sourceVpnIP \"10.1.2.0/33\" is not a valid IP or CIDR: invalid CIDR address: 10.1.2.0/33"},
      {"r1", "10.1.2.0/", "utun", 22, "tcp",
       "sourceVpnIP \"10.1.2.0/\" is not a valid IP or CIDR: invalid CIDR address: 10.1.2.0/"},
      {"r1", "fd00::/64", "utun", 22, "tcp", "sourceVpnIP \"fd00::/64\" is IPv6 CIDR, only IPv4 supported in v1"},
      {"r1", "10.1.2.3/24", "utun", 22, "tcp",
       "sourceVpnIP \"10.1.2.3/24\" CIDR has host bits set (not aligned to network base 10.1.2.0)"},
      {"r1", "10.0.0.0/7", "utun", 22, "tcp", "sourceVpnIP \"10.0.0.0/7\" CIDR is outside RFC 1918 private space"},
      {"r1", "8.8.8.0/24", "utun", 22, "tcp", "sourceVpnIP \"8.8.8.0/24\" CIDR is outside RFC 1918 private space"},
      {"r1", "172.0.0.0/11", "utun", 22, "tcp",
       "sourceVpnIP \"172.0.0.0/11\" CIDR is outside RFC 1918 private space"},
      {"r1", "172.16.0.0/11", "utun", 22, "tcp",
       "sourceVpnIP \"172.16.0.0/11\" CIDR has host bits set (not aligned to network base 172.0.0.0)"},
      {"r1", "10.1.2.3", "utun", 0, "tcp", "port 0 out of range [1, 65535]"},
      {"r1", "10.1.2.3", "utun", 65536, "udp", "port 65536 out of range [1, 65535]"},
      {"r1", "10.1.2.3", "utun", 22, "TCP", "unsupported proto \"TCP\" (want tcp|udp|icmp)"},
      {"r1", "10.1.2.3", "utun", 22, "", "unsupported proto \"\" (want tcp|udp|icmp)"},
  };
  for (const auto& c : cases) {
    auto st = validateRule(c.id, c.src, c.iface, c.port, c.proto);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.id << " " << c.src << ": " << st.error().message();
    } else {
      // Has to be an ASSERT, as the next line reads error(), which exists only on a failed status.
      ASSERT_FALSE(st) << c.src;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// Known phrases become short labels whatever their letter case; other text is reduced to its first
// non-blank line, trimmed, and then cut to 40 characters.
TEST(ShortDriverError, Table) {
  const std::string sixty = std::string(20, 'a') + std::string(40, 'b');
  // The limit counts characters, not bytes. 38 letters plus two two-byte characters take 42 bytes
  // but make 40 characters, so they stay whole. 41 letters plus one such character make 42, so the
  // result is "..." and the last 37: 36 letters and the accented one. The 60-letter text likewise
  // loses its first 23.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"open: Permission Denied", "not root"},
      {"x: OPERATION NOT PERMITTED", "not root"},
      {"this requires elevation", "not admin"},
      {"you must be administrator", "not admin"},
      {"pfctl: pf not enabled", "pf disabled"},
      {"nft: syntax error, unexpected", "syntax error"},
      {"open x: no such file or directory", "no such object"},
      {"lookup: The parameter is incorrect.\r\n (0x00000057)", "bad parameter"},
      {"no such anchor here", "anchor missing"},
      {sixty, "..." + sixty.substr(23)},
      {"\n   \n  x  \n\n", "x"},
      {"  \n\t\n", ""},
      {"first line\nsecond line", "first line"},
      {std::string(38, 'a') + "\xc3\xa9\xc3\xa9", std::string(38, 'a') + "\xc3\xa9\xc3\xa9"},
      {std::string(41, 'a') + "\xc3\xa9", "..." + std::string(36, 'a') + "\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortDriverError(in), want) << in;
  // The three dots count towards the 40: 3 + 37.
  EXPECT_EQ(ShortDriverError(sixty).size(), 40u);
}

// Unlike the short form, this limit is in bytes, so the cut can land inside a character and has to
// be moved.
TEST(TruncateErr, KeepsTheEndAndWholeCharacters) {
  EXPECT_EQ(truncateErr(std::string(1024, 'x')), std::string(1024, 'x'));
  const std::string longText = "head" + std::string(2000, 'y');
  // 1024 bytes less the three dots leave 1021 for the end of the text; "head" is lost.
  EXPECT_EQ(truncateErr(longText), "..." + std::string(1021, 'y'));
  // A two-byte character straddling the cut: the cut moves past it.
  std::string utf8 = std::string(1000, 'a') + "\xc3\xa9" + std::string(1020, 'b');
  // The text has 2022 bytes, so keeping 1021 would start at offset 1001, the second byte of the
  // accented character. Starting at 1002 instead leaves 1020 letters, 1023 bytes with the dots.
  const std::string got = truncateErr(utf8);
  EXPECT_LE(got.size(), 1024u);
  EXPECT_TRUE(base::ValidUTF8(got));
  EXPECT_EQ(got, "..." + std::string(1020, 'b'));
  std::string euro;
  for (int i = 0; i < 400; ++i) euro += "\xe2\x82\xac";  // 1200 bytes of 3-byte characters
  // Here the cut falls at 1200 - 1021 = 179, the third byte of a character that began at 177; it
  // moves to 180 and keeps 1020 bytes.
  EXPECT_TRUE(base::ValidUTF8(truncateErr(euro)));
  EXPECT_LE(truncateErr(euro).size(), 1024u);
}

TEST(ListAll, RecoversInterfaceNames) {
  // The interface ends at the first dash after the prefix, so "__default-block" still yields
  // "utun" despite its own dash. A name with an empty interface, with no dash after it or with
  // another prefix is skipped without failing the rest, and the repeated "utun" is returned once.
  EXPECT_EQ(parseWFPAllIfnames({"Quillmesh-managed-utun-r1", "Quillmesh-managed-utun-__default-block",
                                "Quillmesh-managed-wg0-r2", "Quillmesh-managed--x", "Quillmesh-managed-nodash",
                                "Other-managed-eth0-r1", ""}),
            (std::vector<std::string>{"utun", "wg0"}));
  EXPECT_TRUE(parseWFPAllIfnames({}).empty());
}

// ---- Reconcile over a recording driver ----

class FakeDriver : public Driver {
 public:
  // Records the call before deciding on the result, so a failed attempt counts in `applied` as
  // well.
  Status Apply(const base::Context&, const std::string& ifname, const std::vector<Rule>& rules) override {
    applied.push_back(rules);
    lastIf = ifname;
    return applyErr ? Status(Fail(*applyErr)) : Ok();
  }
  ::qmesh::clientfw::Capabilities Capabilities() override { return {}; }
  Result<std::vector<Rule>> List(const base::Context&, const std::string&) override { return std::vector<Rule>{}; }
  Result<std::vector<std::string>> ListAllQuillmeshRules(const base::Context&) override {
    return std::vector<std::string>{};
  }
  Status Remove(const base::Context&, const std::string& ifname) override {
    removed.push_back(ifname);
    return removeErr ? Status(Fail(*removeErr)) : Ok();
  }
  // One entry per Apply call, holding the rules in the order they were passed; an empty entry
  // means a call with no rules, not a missing call.
  std::vector<std::vector<Rule>> applied;
  std::vector<std::string> removed;
  // Set by Apply alone; Remove records its interface in `removed`.
  std::string lastIf;
  // When set, the text returned as the error of every following call of that kind; when empty, the
  // call succeeds.
  std::optional<std::string> applyErr, removeErr;
};

// Gives each test its own consent file, queue and driver, so decisions stored by one test cannot
// reach another.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/clientfw-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The folder is new and the file does not exist yet. Dereferencing the result relies on Load
    // treating that as an empty store, not as an error.
    store = std::move(*consent::Store::Load(dir + "/firewall-consent.json"));
  }
  void TearDown() override {
    // Notification tasks are waited for before the folder is deleted and the members are
    // destroyed.
    queue.WaitNotifications();
    std::filesystem::remove_all(dir);
  }
  // The interface is the one Run passes to the reconcile; the defaults form a valid rule, so a
  // test spells out just what it varies.
  static Rule R(const std::string& id, const std::string& src = "10.0.0.2", int port = 22,
                const std::string& proto = "tcp") {
    return Rule{id, src, "utun", port, proto};
  }
  // Keeps the order of the reports, so comparisons check the sorting as well as the statuses.
  std::vector<std::string> Statuses(const std::vector<FirewallRuleStatusReport>& reps) {
    std::vector<std::string> out;
    for (const auto& r : reps) out.push_back(r.RuleID + "=" + r.Status);
    return out;
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const auto& e : queue.List()) out.push_back(e.RuleID);
    return out;
  }
  // at() throws if there was no such Apply call, which fails the test instead of reading past the
  // end.
  std::vector<std::string> AppliedIDs(size_t i) {
    std::vector<std::string> out;
    for (const auto& r : driver.applied.at(i)) out.push_back(r.RuleID);
    return out;
  }
  auto Run(const std::vector<Rule>& desired, const std::string& policy = "prompt") {
    return ReconcileWithQueue(base::Context::Background(), "utun", desired, store.get(), &queue, &driver, policy);
  }

  std::string dir;
  std::unique_ptr<consent::Store> store;
  consent::PendingQueue queue{nullptr};
  FakeDriver driver;
};

// Runs one set of rules through four policies: one approved, one denied, one invalid, one
// undecided and one with an unknown decision word. The store is shared by the rows, so
// "auto-approve" has to come last: it stores approvals for "new" and "odd" that would change the
// outcome of any row after it.
TEST_F(ReconcileTest, DecisionTable) {
  ASSERT_TRUE(store->SetDecision("approved", "approved", "user"));
  ASSERT_TRUE(store->SetDecision("denied", "denied", "user"));
  // The store keeps the word as given, and the reconcile treats a word it doesn't know as no
  // decision: pending, or approved by the policy under "auto-approve".
  ASSERT_TRUE(store->SetDecision("odd", "maybe", "user"));
  struct Case {
    std::string policy;
    std::vector<std::string> statuses, applied, queued;
  };
  // "strict" is not a known policy and behaves like "prompt", so an unknown word never approves
  // anything by itself. Reports are sorted by id, but the driver receives the rules in the desired
  // order, hence "new" before "approved" in the last row.
  const std::vector<Case> cases = {
      {"prompt",
       {"approved=approved", "bad=apply-failed", "denied=denied", "new=pending", "odd=pending"},
       {"approved"},
       {"new", "odd"}},
      {"block-new",
       {"approved=approved", "bad=apply-failed", "denied=denied", "new=pending", "odd=pending"},
       {"approved"},
       {"new", "odd"}},
      {"strict",
       {"approved=approved", "bad=apply-failed", "denied=denied", "new=pending", "odd=pending"},
       {"approved"},
       {"new", "odd"}},
      {"auto-approve",
       {"approved=approved", "bad=apply-failed", "denied=denied", "new=auto-applied", "odd=auto-applied"},
       {"new", "approved", "odd"},
       {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    queue.Add(base::Context::Background(), {"bad", "x", 1, "tcp"});  // invalid rules leave the queue
    auto [reps, err] = Run({R("new", "10.0.0.3"), R("approved"), R("bad", "10.0.0.0/7"), R("denied"),
                            R("odd", "10.0.0.4")},
                           c.policy);
    ASSERT_TRUE(err) << c.policy;
    EXPECT_EQ(Statuses(reps), c.statuses) << c.policy;
    // Using the row number as index requires exactly one Apply per pass.
    EXPECT_EQ(AppliedIDs(i), c.applied) << c.policy;
    EXPECT_EQ(Queued(), c.queued) << c.policy;
    // Empties the queue, so that what the next row finds there was put there by its own pass.
    for (const auto& id : c.queued) queue.Remove(id);
  }
  // The auto-approval was stored and reads as an approval next time.
  EXPECT_EQ(store->AllDecisions().at("new").DecidedBy, "policy");
  // Run falls back to "prompt" here, so "approved" can come only from the stored decision, not
  // from the policy.
  auto [reps, err] = Run({R("new", "10.0.0.3")});
  EXPECT_EQ(Statuses(reps), (std::vector<std::string>{"new=approved"}));
  // A second store loaded from the same path proves that the decision reached the file and not
  // just this store's memory.
  EXPECT_EQ(consent::Store::Load(store->Path()).value()->GetDecision("new").first, "approved");
}

// The status report passes on the validator's message unchanged, so the control plane sees why the
// rule was refused.
TEST_F(ReconcileTest, InvalidRulesCarryTheirValidationError) {
  auto [reps, err] = Run({R("r1", "10.1.2.3/24")});
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].LastError, "sourceVpnIP \"10.1.2.3/24\" CIDR has host bits set (not aligned to network base 10.1.2.0)");
}

// The queue entry has no field for the source address; it travels as PeerName, which is what the
// user is shown.
TEST_F(ReconcileTest, PendingEntriesCarryTheRule) {
  Run({R("r1", "10.0.0.9", 8443, "udp")});
  auto list = queue.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].PeerName, "10.0.0.9");
  EXPECT_EQ(list[0].Port, 8443);
  EXPECT_EQ(list[0].Proto, "udp");
  // A queued rule no longer desired stays queued; its decision stays stored.
  ASSERT_TRUE(store->SetDecision("gone", "denied", "user"));
  queue.Add(base::Context::Background(), {"gone", "x", 1, "tcp"});
  Run({R("r1", "10.0.0.9", 8443, "udp")});
  // "r1" is queued once although two passes wanted it. "gone" was queued later yet comes first, so
  // the list does not follow the order of queueing.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"gone", "r1"}));
  EXPECT_TRUE(store->GetDecision("gone").second);
}

// With the switch off, the pass skips validation and decisions, removes the interface's filters,
// and takes the desired rules out of the queue.
TEST_F(ReconcileTest, KillSwitchOffRemovesEverything) {
  ASSERT_TRUE(store->SetKillswitch("off"));
  for (const char* id : {"a", "b", "c"}) queue.Add(base::Context::Background(), {id, "p", 1, "tcp"});
  // "a" has an invalid source, yet it is reported as suppressed and not as apply-failed, because
  // the switch is looked at first.
  auto [reps, err] = Run({R("c"), R("a", "bogus"), R("b")});
  EXPECT_TRUE(err);
  EXPECT_EQ(Statuses(reps), (std::vector<std::string>{"a=suppressed-by-killswitch", "b=suppressed-by-killswitch",
                                                      "c=suppressed-by-killswitch"}));
  // One Remove for the whole interface, not one per rule, and no Apply with an empty set.
  EXPECT_EQ(driver.removed, (std::vector<std::string>{"utun"}));
  EXPECT_TRUE(driver.applied.empty());
  EXPECT_EQ(queue.Len(), 0u);
  driver.removeErr = "clientfw: WFP remove on utun: boom";
  auto [reps2, err2] = Run({R("a")});
  ASSERT_FALSE(err2);
  EXPECT_EQ(err2.error().message(), "clientfw: WFP remove on utun: boom");
  // The reports come back together with the error, so a caller must not drop them when the status
  // has failed.
  EXPECT_EQ(reps2.size(), 1u);
  // Any other kill-switch word counts as on.
  ASSERT_TRUE(store->SetKillswitch("OFF"));
  Run({R("a")});
  // The count is 1 because the two earlier passes, with the switch off, made no Apply call.
  EXPECT_EQ(driver.applied.size(), 1u);
}

// One rule is denied and one pending, so nothing is allowed. Apply must still be called, because
// it replaces the whole set: skipping it would leave rules approved earlier in force.
TEST_F(ReconcileTest, EmptyAllowedSetIsStillApplied) {
  ASSERT_TRUE(store->SetDecision("d", "denied", "user"));
  auto [reps, err] = Run({R("d"), R("p")});
  ASSERT_EQ(driver.applied.size(), 1u);
  EXPECT_TRUE(driver.applied[0].empty());
  EXPECT_EQ(driver.lastIf, "utun");
}

// A denied rule also turns into apply-failed: if the set was not replaced, an earlier filter for
// it may still be there, and "denied" would claim too much. A pending rule keeps its status, since
// it is waiting for the user and not for the driver.
TEST_F(ReconcileTest, ApplyFailureMarksWhatDidNotTakeEffect) {
  ASSERT_TRUE(store->SetDecision("ok", "approved", "user"));
  ASSERT_TRUE(store->SetDecision("no", "denied", "user"));
  driver.applyErr = "clientfw: WFP apply on utun: wfp: commit txn: broken";
  auto [reps, err] = Run({R("ok"), R("no"), R("wait")});
  EXPECT_TRUE(err);  // failures show only in the statuses
  EXPECT_EQ(Statuses(reps), (std::vector<std::string>{"no=apply-failed", "ok=apply-failed", "wait=pending"}));
  EXPECT_EQ(reps[0].LastError, "clientfw: WFP apply on utun: wfp: commit txn: broken");
  EXPECT_EQ(reps[1].LastError, reps[0].LastError);
  EXPECT_EQ(reps[2].LastError, "");
}

// Ids compare byte by byte, not as numbers, so "a10" precedes "a9" because '1' sorts before '9'. A
// repeated id yields one report per occurrence.
TEST_F(ReconcileTest, ReportsSortedByteWiseWithDuplicates) {
  auto [reps, err] = Run({R("a9"), R("b"), R("a10"), R("b")});
  EXPECT_EQ(Statuses(reps), (std::vector<std::string>{"a10=pending", "a9=pending", "b=pending", "b=pending"}));
}

TEST_F(ReconcileTest, Limits) {
  auto [r1, e1] = ReconcileWithQueue(base::Context::Background(), "utun", {R("a")}, nullptr, &queue, &driver, "");
  EXPECT_EQ(e1.error().message(), "clientfw: Reconcile requires a non-nil consent store");
  auto [r2, e2] = ReconcileWithQueue(base::Context::Background(), "utun", {R("a")}, store.get(), &queue, nullptr, "");
  EXPECT_EQ(e2.error().message(), "clientfw: Reconcile requires a non-nil driver");
  // The cap counts entries, not distinct ids: 4096 copies of "x" are exactly at the limit, and one
  // more rule refuses the whole list.
  std::vector<Rule> many(MaxDesiredRules, R("x"));
  auto [r3, e3] = Run(many);
  EXPECT_TRUE(e3);
  EXPECT_EQ(r3.size(), MaxDesiredRules);
  many.push_back(R("y"));
  auto [r4, e4] = Run(many);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().message(), "clientfw: desired rule count exceeds MaxDesiredRules cap");
  EXPECT_TRUE(r4.empty());
  // The one Apply belongs to the pass at the limit; the oversized list was turned away before it
  // reached the driver.
  EXPECT_EQ(driver.applied.size(), 1u);
  // Without a queue the pass works all the same.
  auto [r5, e5] = ReconcileWithQueue(base::Context::Background(), "utun", {R("a")}, store.get(), nullptr, &driver, "");
  EXPECT_EQ(Statuses(r5), (std::vector<std::string>{"a=pending"}));
}

// ---- The driver over an engine ----

class FakeEngine : public engineLike {
 public:
  // Keeps the specifications of the latest call, so the test can look at what the driver built
  // from the rules.
  Status Apply(const std::string& ifname, const std::vector<wfp::FilterSpec>& specs) override {
    lastIf = ifname;
    lastSpecs = specs;
    return Ok();
  }
  Status Close() override { return ++closes, Ok(); }
  Result<std::vector<wfp::OwnedFilter>> EnumOwned() override { return owned; }
  Status Remove(const std::string& ifname) override {
    lastIf = ifname;
    return Ok();
  }
  std::string lastIf;
  std::vector<wfp::FilterSpec> lastSpecs;
  std::vector<wfp::OwnedFilter> owned;
  int closes = 0;
};

// Covers what the driver does itself: checking input before it opens the engine, ordering the
// rules, turning each into a filter specification and reading owned names back.
TEST(Driver, ValidatesSortsAndBuildsSpecifications) {
  auto eng = std::make_shared<FakeEngine>();
  int opens = 0;
  int lookups = 0;
  windowsDriver d(
      [&]() -> Result<std::shared_ptr<engineLike>> {
        ++opens;
        return std::shared_ptr<engineLike>(eng);
      },
      [&](const std::string&) -> Result<uint64_t> { return ++lookups, 42; });
  const auto ctx = base::Context::Background();

  auto bad = d.Apply(ctx, "wg-1", {});
  EXPECT_EQ(bad.error().message(), "ifname \"wg-1\" is empty, too long (>32), or contains forbidden characters "
                                   "(allowed: [A-Za-z0-9_.])");
  // The number in the message is the rule's position counted from zero, so the second rule is
  // "rule 1".
  auto badRule = d.Apply(ctx, "utun", {Rule{"ok", "10.0.0.1", "utun", 1, "tcp"}, Rule{"r2", "x", "utun", 1, "tcp"}});
  EXPECT_EQ(badRule.error().message(), "clientfw: rule 1 (id=\"r2\"): sourceVpnIP \"x\" is not a valid IP");
  EXPECT_EQ(opens, 0);  // nothing reached the engine
  EXPECT_FALSE(d.Remove(ctx, "").has_value());

  // Rules are ordered by source address first; "a" and "z" share address, port and protocol, so
  // the id decides. The same set therefore gives the same specifications in whatever order it
  // arrives.
  ASSERT_TRUE(d.Apply(ctx, "utun",
                      {Rule{"z", "10.0.0.2", "utun", 22, "tcp"}, Rule{"b", "10.0.0.1", "utun", 0, "icmp"},
                       Rule{"a", "10.0.0.2", "utun", 22, "tcp"}, Rule{"n", "10.2.0.0/16", "utun", 53, "udp"}}));
  ASSERT_EQ(eng->lastSpecs.size(), 4u);
  std::vector<std::string> names;
  for (const auto& s : eng->lastSpecs) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Quillmesh-managed-utun-b", "Quillmesh-managed-utun-a",
                                             "Quillmesh-managed-utun-z", "Quillmesh-managed-utun-n"}));
  const auto& icmp = eng->lastSpecs[0];
  // 1 is the IP protocol number of ICMP; further down, 17 is that of UDP.
  EXPECT_EQ(icmp.Protocol, 1);
  EXPECT_EQ(icmp.LocalPort, 0);
  EXPECT_EQ(icmp.RemoteAddrV4, 0x0A000001u);
  EXPECT_EQ(icmp.RemoteAddrV4Mask, 0xFFFFFFFFu);
  EXPECT_EQ(icmp.Description, "Quillmesh rule b (peer 10.0.0.1, icmp/0)");
  EXPECT_EQ(icmp.FilterKey, wfp::FilterKeyFor("utun", "b"));
  EXPECT_EQ(icmp.InterfaceLUID, 42u);
  const auto& range = eng->lastSpecs[3];
  EXPECT_EQ(range.RemoteAddrV4, 0x0A020000u);
  // A /16 sets the upper 16 bits of the mask.
  EXPECT_EQ(range.RemoteAddrV4Mask, 0xFFFF0000u);
  EXPECT_EQ(range.Protocol, 17);
  EXPECT_EQ(range.LocalPort, 53);
  // One lookup per rule of the successful call. The valid first rule of the failed call added
  // none, so the whole list is validated before anything is looked up.
  EXPECT_EQ(lookups, 4);

  // Not the platform's engine: asked for again on every use.
  eng->owned = {{"Quillmesh-managed-utun-r1", {}}, {"Quillmesh-managed-utun-__default-block", {}},
                {"Quillmesh-managed-wg0-r2", {}}};
  auto all = d.ListAllQuillmeshRules(ctx);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"utun", "wg0"}));
  // One open for the successful Apply and one for this listing; the Remove with an empty name was
  // refused before it got that far.
  EXPECT_EQ(opens, 2);
  auto listed = d.List(ctx, "utun");
  ASSERT_TRUE(listed);
  // Three filters are owned, but the default block is not a rule and "r2" belongs to wg0, which
  // leaves "r1".
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).RuleID, "r1");
  EXPECT_TRUE(d.Capabilities().Atomic);
  EXPECT_EQ(d.Capabilities().RuleNamePrefix, "Quillmesh-managed-");
}

// A failed open is returned with a prefix and then forgotten, so the next call tries again and the
// driver can recover once the engine becomes available.
TEST(Driver, OpenFailuresAreNotKept) {
  int opens = 0;
  windowsDriver d([&]() -> Result<std::shared_ptr<engineLike>> {
    ++opens;
    return Fail("wfp: open engine: wfp: FwpmEngineOpen0 failed: FWP_E_UNKNOWN (0x00000005)");
  });
  auto st = d.Remove(base::Context::Background(), "utun");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "clientfw: open WFP engine: wfp: open engine: wfp: FwpmEngineOpen0 failed: FWP_E_UNKNOWN (0x00000005)");
  EXPECT_FALSE(d.ListAllQuillmeshRules(base::Context::Background()));
  EXPECT_EQ(opens, 2);
  // An empty std::function would throw when called; the driver checks for it and returns an
  // ordinary error.
  windowsDriver none(nullptr);
  EXPECT_EQ(none.Remove(base::Context::Background(), "utun").error().message(),
            "clientfw: windowsDriver has no engine constructor");
}

// The driver New builds, over the real filtering stand-in (store in a
// folder of the test's, enforcement recorded).
TEST(Driver, KeepsThePlatformEngineAndClosesItWhenReleased) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the filtering engine needs root";
  char tmpl[] = "/tmp/clientfw-driver-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  base::ScopedEnv env{"QMESH_WFP_STATE_DIR", dir};
  // Replaces enforcement with a function that does nothing, so the filters are stored but not put
  // into effect on the machine running the test.
  base::ScopedOverride<platform::wfp::Enforcer> enforce{platform::wfp::enforcer(),
                                                        [](const std::vector<platform::wfp::StoredFilter>&) {
                                                          return Ok();
                                                        }};
  int lookups = 0;
  wfp::resetLegacySweepForTest();
  const wfp::EngineServices services{
      .lookupInterfaceLUID = [&](const std::string&) -> Result<uint64_t> { return ++lookups, 3; },
      .runLegacyNetsh = [](const std::vector<std::string>&) { return platform::exec::Outcome{"", 0, {}}; },
  };
  int opens = 0;
  // Copied before the override is installed. The wrapper must call this copy, as going through
  // platformCalls() would make it call itself.
  auto real = wfp::platformCalls().FwpmEngineOpen0;
  base::ScopedOverride<decltype(real)> counting{
      wfp::platformCalls().FwpmEngineOpen0,
      [&](const char16_t* a, uint32_t b, const void* c, const platform::wfp::Session* s, platform::wfp::Handle* h) {
        ++opens;
        return real(a, b, c, s, h);
      }};
  {
    // The driver lives in an inner block, so it is released while the overrides and the state
    // folder are still in place.
    auto d = NewOver(services);
    ASSERT_TRUE(d);
    const auto ctx = base::Context::Background();
    ASSERT_TRUE((*d)->Apply(ctx, "utun", {Rule{"r1", "10.0.0.2", "utun", 22, "tcp"},
                                          Rule{"r2", "10.0.0.3", "utun", 23, "tcp"}}));
    // The driver accounts for 2, one per rule as over the fake engine; the engine beneath it makes
    // the other 3.
    EXPECT_EQ(lookups, 3 + 2);
    auto all = (*d)->ListAllQuillmeshRules(ctx);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"utun"}));
    ASSERT_TRUE((*d)->Remove(ctx, "utun"));
    EXPECT_TRUE((*d)->ListAllQuillmeshRules(ctx)->empty());
    // Four driver calls shared one open engine, in contrast to the fake one, which is asked for on
    // every use.
    EXPECT_EQ(opens, 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qmesh::clientfw

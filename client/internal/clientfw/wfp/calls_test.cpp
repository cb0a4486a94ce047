/*
 * Checks the call layer against fake platform functions that count their calls and answer with a
 * code the test chooses. The fixture swaps the fakes into the shared table and captures the log,
 * so a test can compare results, trace lines and the number of platform calls. The last two tests
 * work without the fixture: one uses the real interface lookup and system texts, the other the
 * exception logging.
 */
#include "client/internal/clientfw/wfp/calls.h"

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/log.h"

namespace qmesh::clientfw::wfp {
namespace {

// Every platform entry point replaced by one that counts and answers `code`.
class CallLayerTest : public ::testing::Test {
 protected:
  // The lambdas hold the fixture's address and read its fields when called, so a test can change
  // code or batch after the swap and the next call sees it.
  PlatformCalls fake() {
    PlatformCalls p;
    p.FwpmEngineOpen0 = [this](const char16_t*, uint32_t, const void*, const pw::Session*, pw::Handle* h) {
      // The out value is written even when code is a failure, so a wrapper that ignored the code
      // would hand back a plausible handle.
      ++calls;
      *h = 0x42;
      return code;
    };
    // The comma expression counts the call and then yields code as the lambda's result.
    p.FwpmEngineClose0 = [this](pw::Handle) { return ++calls, code; };
    p.FwpmTransactionBegin0 = [this](pw::Handle, uint32_t) { return ++calls, code; };
    p.FwpmTransactionCommit0 = [this](pw::Handle) { return ++calls, code; };
    p.FwpmTransactionAbort0 = [this](pw::Handle) { return ++calls, code; };
    p.FwpmProviderAdd0 = [this](pw::Handle, const pw::Provider*, const void*) { return ++calls, code; };
    p.FwpmSubLayerAdd0 = [this](pw::Handle, const pw::SubLayer*, const void*) { return ++calls, code; };
    p.FwpmFilterAdd0 = [this](pw::Handle, const pw::Filter*, const void*, uint64_t* id) {
      *id = 77;
      return ++calls, code;
    };
    p.FwpmFilterDeleteByKey0 = [this](pw::Handle, const GUID*) { return ++calls, code; };
    p.FwpmFilterCreateEnumHandle0 = [this](pw::Handle, const pw::FilterEnumTemplate*, pw::Handle* e) {
      *e = 0x99;
      return ++calls, code;
    };
    // Hands out pointers into batch itself, so batch must not change while FilterEnum is reading
    // it. An empty batch gives a null array, which leaves nothing to free.
    p.FwpmFilterEnum0 = [this](pw::Handle, pw::Handle, uint32_t, pw::Filter*** out, uint32_t* n) {
      ++calls;
      *out = batch.empty() ? nullptr : batch.data();
      *n = static_cast<uint32_t>(batch.size());
      return code;
    };
    p.FwpmFilterDestroyEnumHandle0 = [this](pw::Handle, pw::Handle) { return ++calls, code; };
    // Counted apart from calls, so a test can check releases on their own.
    p.FwpmFreeMemory0 = [this](void** ptr) {
      ++frees;
      *ptr = nullptr;
    };
    p.ConvertInterfaceAliasToLuid = [this](const char16_t*, uint64_t* luid) {
      ++calls;
      *luid = 5;
      return code;
    };
    return p;
  }

  int calls = 0;
  int frees = 0;
  uint32_t code = 0;
  std::vector<pw::Filter*> batch;
  // Declared after the fields the fakes use, so it is destroyed before them and the real table is
  // back while they still exist.
  base::ScopedOverride<PlatformCalls> swap{platformCalls(), fake()};
  base::CapturedLog log;
};

// Covers the early returns: a zero handle, a null pointer and a pointer to null must all stop
// before the table is reached.
TEST_F(CallLayerTest, EmptyHandlesMakeNoPlatformCall) {
  EXPECT_TRUE(EngineClose(0));
  EXPECT_TRUE(FilterEnumDestroy(0x42, 0));
  void* none = nullptr;
  FreeMemory(&none);
  FreeMemory(nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(frees, 0);
}

TEST_F(CallLayerTest, BenignCodesSucceedWithTheirTrace) {
  // Pairs a code with the one wrapper that accepts it and the trace expected from it.
  struct Case {
    uint32_t code;
    std::function<Status()> call;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {pw::FWP_E_NO_TXN_IN_PROGRESS, [] { return TransactionAbort(1); }, "TransactionAbort: no-txn (benign)"},
      {pw::FWP_E_ALREADY_EXISTS, [] { return ProviderAdd(1, nullptr); }, "ProviderAdd: already-exists (benign)"},
      {pw::FWP_E_ALREADY_EXISTS, [] { return SubLayerAdd(1, nullptr); }, "SubLayerAdd: already-exists (benign)"},
      {pw::FWP_E_FILTER_NOT_FOUND, [] { return FilterDelete(1, GUID{}); }, "FilterDelete: not-found (benign)"},
  };
  for (const auto& c : cases) {
    code = c.code;
    EXPECT_TRUE(c.call()) << c.trace;
    // The log grows over the whole loop, but each expected text names its own wrapper, so an
    // earlier case cannot satisfy a later one.
    EXPECT_TRUE(log.Contains("[wfp-trace] " + c.trace)) << c.trace;
  }
  // The same codes fail elsewhere.
  code = pw::FWP_E_ALREADY_EXISTS;
  // The null filter also exercises the trace line's fallbacks for a missing filter.
  auto add = FilterAdd(1, nullptr);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().message(), "wfp: FwpmFilterAdd0 failed: FWP_E_ALREADY_EXISTS (0x80320009)");
  EXPECT_TRUE(log.Contains("[wfp-trace] FilterAdd: FAIL wfp: FwpmFilterAdd0 failed: FWP_E_ALREADY_EXISTS"));
}

TEST_F(CallLayerTest, ErrorsNameTheCallAndTheCode) {
  // Takes values from both sides of the gap in the table: 0x80320012 is listed, 0x80320013 is not,
  // and 0x8032001D is listed again.
  const std::vector<std::pair<uint32_t, std::string>> names = {
      {0, "ERROR_SUCCESS"},
      {0x80320001, "FWP_E_CALLOUT_NOT_FOUND"},
      {0x8032000B, "FWP_E_DYNAMIC_SESSION_IN_PROGRESS"},
      {0x80320012, "FWP_E_TIMEOUT"},
      {0x80320013, "FWP_E_UNKNOWN"},
      {0x8032001D, "FWP_E_INVALID_ENUMERATOR"},
      {5, "FWP_E_UNKNOWN"},
  };
  for (const auto& [c, name] : names) EXPECT_EQ(fwpmCodeName(c), name) << c;
  // A code without a name, to show that the number still reaches the message.
  code = 0x80320777;
  auto st = TransactionBegin(0x42, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wfp: FwpmTransactionBegin0 failed: FWP_E_UNKNOWN (0x80320777)");
  EXPECT_TRUE(log.Contains("[wfp-trace] TransactionBegin: enter handle=0x42 flags=0x0"));
  EXPECT_TRUE(log.Contains("[wfp-trace] TransactionBegin: done err=wfp: FwpmTransactionBegin0 failed"));
  code = 0;
  ASSERT_TRUE(TransactionCommit(0x42));
  EXPECT_TRUE(log.Contains("[wfp-trace] TransactionCommit: done err=<nil>"));
  auto h = EngineOpen(nullptr);
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.Contains("[wfp-trace] EngineOpen: enter (session=false)"));
  EXPECT_TRUE(log.Contains("[wfp-trace] EngineOpen: ok handle=0x42"));
}

TEST_F(CallLayerTest, EnumerationBatches) {
  // Since the fake returns a null array here, this call adds nothing to frees, which matters for
  // the count checked at the end.
  auto empty = FilterEnum(1, 2, 64);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 0u);
  EXPECT_TRUE(log.Contains("[wfp-trace] FilterEnum: empty batch"));

  const std::u16string name = u"Quillmesh-managed-utun-r1";
  pw::Filter named;
  named.displayData.name = name.c_str();
  named.filterKey = GUID{1, 2, 3, {4}};
  pw::Filter unnamed;
  // The null in the middle checks that positions hold: the unnamed filter must stay at index 2 and
  // the count must be 3.
  batch = {&named, nullptr, &unnamed};
  auto got = FilterEnum(1, 2, 64);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->second, 3u);
  EXPECT_EQ(got->first[0].Name, "Quillmesh-managed-utun-r1");
  EXPECT_EQ(got->first[0].FilterKey, (GUID{1, 2, 3, {4}}));
  EXPECT_EQ(got->first[1].Name, "");
  EXPECT_EQ(got->first[2].Name, "");
  // One release for the three-entry batch, made after the names were copied.
  EXPECT_EQ(frees, 1);
  EXPECT_TRUE(log.Contains("[wfp-trace] FilterEnum: 3 entries returned, parsing"));
  EXPECT_TRUE(log.Contains("[wfp-trace] FilterEnum: done, 3 entries parsed"));
}

TEST_F(CallLayerTest, InterfaceLookup) {
  auto empty = winipInterfaceLUIDFromAlias("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "interface alias is empty");
  // Both bad aliases must be refused before the platform is asked.
  EXPECT_EQ(calls, 0);
  auto nul = winipInterfaceLUIDFromAlias(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  // Compares the first 14 characters, up to and including the opening quote, leaving out how the
  // NUL is escaped.
  EXPECT_EQ(nul.error().message().substr(0, 14), "encode alias \"");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*winipInterfaceLUIDFromAlias("utun"), 5u);
}

// Runs against the real table, so it needs a system whose loopback interface is "lo" with number
// 1.
TEST(InterfaceLookup, UsesTheSystemsInterfacesAndTexts) {
  auto lo = winipInterfaceLUIDFromAlias("lo");
  ASSERT_TRUE(lo) << lo.error().message();
  EXPECT_EQ(*lo, 1u);
  auto missing = winipInterfaceLUIDFromAlias("qmnope0");
  ASSERT_FALSE(missing);
  // 0x57 is 87, the invalid-parameter code. The line break before the number is part of the
  // system's text.
  EXPECT_EQ(missing.error().message(),
            "ConvertInterfaceAliasToLuid(\"qmnope0\"): The parameter is incorrect.\r\n (0x00000057)");
  EXPECT_EQ(winError(0), "ERROR_SUCCESS");
  // A code the system has no text for falls back to its decimal number.
  EXPECT_EQ(winError(123456), "Win32Error(123456)");
  EXPECT_EQ(utf16FromString(std::string("x\0y", 3)), u"");
  EXPECT_EQ(utf16FromString("utun"), u"utun");
}

TEST(Recover, LogsAndRethrows) {
  base::CapturedLog log;
  // The lambda needs its explicit return type because a body that just throws would be deduced as
  // void. The cast drops the unused result.
  EXPECT_THROW(static_cast<void>(wfpRecover("Apply(utun)", []() -> Status { throw std::runtime_error("boom"); })),
               std::runtime_error);
  // The line break after "boom" is where the stack begins, so the text is matched up to there.
  EXPECT_TRUE(log.Contains("[wfp] PANIC in Apply(utun): boom\n"));
  // Without an exception the function's own result comes back.
  EXPECT_TRUE(wfpRecover("Open", [] { return Status(Ok()); }));
}

}  // namespace
}  // namespace qmesh::clientfw::wfp

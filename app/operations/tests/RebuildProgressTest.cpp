// The server's progress messages as the rebuild operation applies them to its host: the
// numbered texts, the operation string's fillers, and messages of the wrong length.
#include <gtest/gtest.h>

#include "HeadlessRebuildHost.h"
#include "RebuildProgress.h"
#include "core/ByteOrder.h"
#include "protocol/ProgressMessages.h"
#include "protocol/ServerProtocol.h"

namespace {

// Each value takes four bytes in the order StoreU32 writes them, so {40, 2001, 17} gives the 12
// bytes of a full phase message and {7} the 4 bytes of a minor-steps message without the operation
// count.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t at = 0;
  for (uint32_t v : values) {
    StoreU32(&out[at], v);
    at += 4;
  }
  return out;
}

// The strings go in after the 12 header bytes exactly as given, with no terminator added. A row
// that wants a terminated string must therefore count the NUL itself, and a row can just as well
// leave the last one open or claim a count that does not match.
std::vector<uint8_t> OStP(uint32_t group, uint32_t index, uint32_t count, const std::string& strings) {
  std::vector<uint8_t> out = U32s({group, index, count});
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

std::vector<std::string> EventsAfter(HeadlessRebuildHost& host) { return host.Events(); }

}  // namespace

TEST(RebuildProgress, EachMessageChangesTheToolbarAsItsLengthAllows) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> data;
    ProgressApplied applied;
    std::vector<std::string> events;
    std::vector<RebuildNotice> notices;
  };
  // The rows mark where a wrong length still has an effect: a phase of 11 bytes changes no step
  // but does hide the banner, while a phase with no data is ignored and hides nothing. The
  // phase-complete byte is read as signed, so 0xFF arrives as -1. Minor steps take 4 bytes or 8,
  // the second four adding an operations event, and 6 fit neither form. An unknown text number
  // still applies its step, with an empty text.
  const std::vector<Case> cases = {
      {"phase", kMsgPhas, U32s({40, 2001, 17}), ProgressApplied::kApplied,
       {"step 40: Comparing directories\u2026"}, {RebuildNotice::kHideBanner}},
      {"phase of 11 bytes only hides the banner", kMsgPhas, std::vector<uint8_t>(11, 1),
       ProgressApplied::kWrongLength, {}, {RebuildNotice::kHideBanner}},
      {"phase with an unknown text", kMsgPhas, U32s({3, 2002, 17}), ProgressApplied::kApplied, {"step 3: "},
       {RebuildNotice::kHideBanner}},
      {"phase complete", kMsgPhsC, {0xFF}, ProgressApplied::kApplied, {"step done -1"},
       {RebuildNotice::kHideBanner}},
      {"phase complete of 2 bytes", kMsgPhsC, {1, 2}, ProgressApplied::kWrongLength, {},
       {RebuildNotice::kHideBanner}},
      {"operation string", kMsgOStr, U32s({2001, 21}), ProgressApplied::kApplied,
       {"secondary: Building report\u2026"}, {}},
      {"operation string of an unknown index is empty", kMsgOStr, U32s({2001, 39}), ProgressApplied::kApplied,
       {"secondary: "}, {}},
      {"minor steps", kMsgProg, U32s({7}), ProgressApplied::kApplied, {"minor +7"}, {}},
      {"minor steps with the operation count", kMsgProg, U32s({7, 1234}), ProgressApplied::kApplied,
       {"minor +7", "operations 1234"}, {}},
      {"minor steps of 6 bytes", kMsgProg, std::vector<uint8_t>(6, 0), ProgressApplied::kWrongLength, {}, {}},
      {"indeterminate", kMsgPrBT, {0}, ProgressApplied::kApplied, {"indeterminate"}, {}},
      {"determinate", kMsgPrBT, {1, 0, 0}, ProgressApplied::kApplied, {"determinate"}, {}},
      {"total minor steps", kMsgPrSC, U32s({500}), ProgressApplied::kApplied, {"minor total 500"}, {}},
      {"replacement total", kMsgRsPg, U32s({9}), ProgressApplied::kApplied, {"minor total 9"}, {}},
      {"total of 5 bytes", kMsgRsPg, std::vector<uint8_t>(5, 0), ProgressApplied::kWrongLength, {}, {}},
      {"cancel can no longer be had", kMsgTLoC, {0}, ProgressApplied::kApplied, {"cancel hidden"}, {}},
      {"input/output errors", kMsgIOPg, U32s({12}), ProgressApplied::kApplied, {},
       {RebuildNotice::kIOErrorCount}},
      {"input/output errors of 3 bytes", kMsgIOPg, {1, 2, 3}, ProgressApplied::kWrongLength, {}, {}},
      {"paging", kMsgVMPg, {1}, ProgressApplied::kApplied, {}, {RebuildNotice::kVMThrashing}},
      {"no data at all", kMsgPhas, {}, ProgressApplied::kIgnored, {}, {}},
      {"a code that is not progress", kMsgVyDn, U32s({1}), ProgressApplied::kIgnored, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, because events and notices accumulate in it and would otherwise run
    // over into the next comparison.
    HeadlessRebuildHost host;
    // An empty vector's data() need not be null, so the row without data passes a null pointer
    // outright.
    EXPECT_EQ(ApplyServerProgress(host, c.code, c.data.empty() ? nullptr : c.data.data(), c.data.size()), c.applied);
    EXPECT_EQ(EventsAfter(host), c.events);
    std::vector<RebuildNotice> notices;
    // Kinds alone are compared here; the number that travels with a notice has its own test below.
    for (const auto& n : host.Notices()) notices.push_back(n.first);
    EXPECT_EQ(notices, c.notices);
  }
}

TEST(RebuildProgress, IOErrorCountIsPostedWithItsValue) {
  HeadlessRebuildHost host;
  const auto data = U32s({4242});
  ApplyServerProgress(host, kMsgIOPg, data.data(), data.size());
  // Stops the test here if nothing was posted, since the next line would read past the end of an
  // empty list.
  ASSERT_EQ(host.Notices().size(), 1u);
  EXPECT_EQ(host.Notices()[0].second, 4242);
}

TEST(RebuildProgress, OperationStringFillsItsPlaceholdersFromTheBytesSent) {
  // Longer than the 1023 characters that a filler keeps, so the expected text shows the cut.
  const std::string big(1500, 'x');
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string secondary;
  };
  // The explicit lengths take in the terminator: "12,345" is six characters and is sent as seven
  // bytes. The count is an upper bound, so 5 with a single string sent yields one filler, and 0
  // yields none even though "9" is there, leaving ::1 standing. In the UTF-8 row 0xFF and the
  // unfinished 0xC3 become one U+FFFD each, and the "(" after them survives.
  const std::vector<Case> cases = {
      {"one filler", OStP(2001, 18, 1, std::string("12,345", 7)),
       "Recording any file or folder differences; 12,345 tests\u2026"},
      {"count past the strings sent", OStP(2001, 16, 5, std::string("3", 2)), "Overlapped files detected: 3"},
      {"last string without its terminator", OStP(2001, 16, 1, "77"), "Overlapped files detected: 77"},
      {"count of zero leaves the placeholder", OStP(2001, 16, 0, std::string("9", 2)),
       "Overlapped files detected: ::1"},
      {"no strings at all", OStP(2001, 16, 3, ""), "Overlapped files detected: ::1"},
      {"invalid UTF-8 is shown with U+FFFD", OStP(2001, 16, 1, std::string("a\xFF\xC3(", 5)),
       "Overlapped files detected: a\uFFFD\uFFFD("},
      {"a long filler is cut", OStP(2001, 16, 1, big + std::string(1, '\0')),
       "Overlapped files detected: " + std::string(1023, 'x')},
      {"an unknown text", OStP(7, 16, 1, std::string("1", 2)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRebuildHost host;
    EXPECT_EQ(ApplyServerProgress(host, kMsgOStP, c.data.data(), c.data.size()), ProgressApplied::kApplied);
    EXPECT_EQ(host.SecondaryText(), c.secondary);
  }
  HeadlessRebuildHost host;
  const auto shortOne = U32s({2001, 16});
  // A known text is set first, so that a message left unapplied can be told from one that cleared
  // the line. The 8 bytes sent lack the count and so fall short of the 12-byte header.
  host.SetSecondaryDescription("before");
  EXPECT_EQ(ApplyServerProgress(host, kMsgOStP, shortOne.data(), shortOne.size()), ProgressApplied::kWrongLength);
  EXPECT_EQ(host.SecondaryText(), "before");
}

TEST(RebuildProgress, TheServersOwnEncodingReadsBack) {
  const char* params[] = {"1,024", "second"};
  // The braces clear the slots that are not filled below. Two fillers are sent although text 18
  // shows just the first, so "second" must be read without disturbing the result.
  ProgressStringParams sent{};
  sent[0] = params[0];
  sent[1] = params[1];
  const MessageBytes bytes = EncodeOperationStringWithParams(2001, 18, sent);
  HeadlessRebuildHost host;
  ASSERT_EQ(ApplyServerProgress(host, kMsgOStP, bytes.data(), bytes.size()), ProgressApplied::kApplied);
  EXPECT_EQ(host.SecondaryText(), "Recording any file or folder differences; 1,024 tests\u2026");
}

TEST(RebuildProgress, FillersReplaceEveryOccurrenceAndOnlyTheFirstNine) {
  std::string strings;
  // Builds "s1", "s2" up to "s11", each with its terminator, which makes two more strings than
  // there are placeholder digits from ::1 to ::9.
  for (int i = 1; i <= 11; ++i) strings += "s" + std::to_string(i) + std::string(1, '\0');
  const auto fillers = ReadOperationFillers(reinterpret_cast<const uint8_t*>(strings.data()), strings.size(), 11);
  ASSERT_EQ(fillers.size(), 9u);
  // ::2 appears twice and is replaced both times. ::0 and a bare :: name no filler and stay as
  // they are.
  EXPECT_EQ(FillPlaceholders("::2 ::1 ::2 ::9 ::0 :: ::", fillers), "s2 s1 s2 s9 ::0 :: ::");
  // A placeholder beyond the fillers at hand is left in the text, not blanked.
  EXPECT_EQ(FillPlaceholders("::3", {"a", "b"}), "::3");
}

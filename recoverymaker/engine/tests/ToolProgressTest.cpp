// The reader of Flashwright's output: byte streams in any chunking to stages, bar values,
// texts and statuses; and how a run's outcome is concluded.
#include <gtest/gtest.h>

#include "RecordingProgressView.h"
#include "ToolProgress.h"
#include "ToolRun.h"

namespace {

// Drives a ToolOutputReader without a child process: bytes go in through Feed, the reader moves
// the context's stage and calls the recording view, and the tests compare both with the expected
// state. One table holds whole scripts that must end alike in any chunking, while single tests
// follow the bar line by line. The last test leaves the reader aside and checks how
// CreationOutcome weighs statuses against each other.
struct Reading {
  RecoveryContext context;
  RecordingProgressView view;
  ToolOutputReader reader{&context};
  // The context points at this object's own view, so a Reading must stay where it was built; a
  // copy's context would still point at the first one's view.
  Reading() { context.mainWindow = &view; }
  // Feeds the text in chunks of chunkSize bytes (0: all at once).
  StatusCode Feed(const std::string& text, size_t chunkSize = 0) {
    // Only the last chunk's status is returned. Fed byte by byte, the failure in checksumFailed is
    // followed by the eight bytes of its PINF line, so that case passes only if the reader keeps
    // reporting the failure.
    StatusCode status = 0;
    if (chunkSize == 0) chunkSize = text.size() ? text.size() : 1;
    // The last chunk may be shorter: 8 bytes in chunks of 3 go in as 3, 3 and 2. Empty text never
    // enters the loop and gives status 0.
    for (size_t i = 0; i < text.size(); i += chunkSize)
      status = reader.Feed(text.data() + i, std::min(chunkSize, text.size() - i));
    return status;
  }
};

struct StreamCase {
  const char* name;
  std::string bytes;
  StatusCode status;
  uint8_t stage;
  const char* text;
  double value;
  // Upper end of the range at the end of the stream: 200 for restore plus verification, 500 for
  // the image route, or the number on a start line for the file route. 100 is what the view begins
  // with.
  double maximum;
  bool eraseNotice;
};

// Stands above kStreams because the table's initialisers read it, and such objects in one file are
// initialised in order of definition.
const std::string kLong(5000, 'x');

// In asrVerify the bar reads 130 because verification fills the second hundred: 100 + 30. In
// lineOfExactlyTheLimit the 7 bytes of the PINF line include its newline, so the line itself is
// one byte shorter than kToolLineMax. The lengths 5 and 10 in garbageAndNULs are needed because a
// string built from a plain literal would end at its first NUL.
const StreamCase kStreams[] = {
    {"asrRestore", "XSTA setup\nXSTA restore\nPINF 42\n", 0, kStageRestore, kTextCopying, 42, 200, false},
    {"asrVerify", "PSTT restore\nPINF 100\nXSTA verify\nPINF 30\n", 0, kStageVerification, kTextVerifying, 130, 200,
     false},
    {"keywordInsideALine", "asr: XSTA. restore\nnoise PINF: 17\n", 0, kStageRestore, kTextCopying, 17, 200, false},
    {"imageRouteFailsThenFileRoute", "CJRCR start\nCJRCR EXIT 28\nditto start 1200\n", 0, kStageFileCopy,
     kTextCopying, 0, 1200, false},
    {"imageRouteSucceeds", "CJRCR start\nCJRCR EXIT 0\nditto start 1200\n", 0, kStageEnd, kTextPreparing, 500, 500,
     false},
    {"checksumFailed", "XSTA restore\nChecksum failed\nPINF 80\n", kToolChecksumFailed, kStageRestore, kTextCopying, 0,
     200, false},
    {"checksumOtherWord", "XSTA restore\nChecksum ok\nPINF 80\n", 0, kStageRestore, kTextCopying, 80, 200, false},
    {"dittoError", "ditto start 10\nditto error\n", kToolDittoError, kStageEnd, kTextCopying, 0, 10, false},
    {"verificationError", "ditto start 10\nditto end\nverification start 10\nverification error\n",
     kToolVerificationError, kStageEnd, kTextVerifying, 0, 10, false},
    {"verificationRuns", "ditto start 450\nditto end\nverification start 450\nverification progress 400\n", 0,
     kStageVerification, kTextVerifying, 400, 450, false},
    {"verificationEnds", "ditto start 450\nditto end\nverification start 450\nverification end\n", 0,
     kStageFinishing, kTextFinishing, 450, 450, false},
    {"eraseAfterFinish", "XSTA restore\nXSTA finish\nError So Erasing\n", 0, kStageFinishing, kTextErasingDrive, 0,
     200, true},
    // The tool fails after its image route ended: the notice is seen in the end stage too.
    {"eraseAfterImageRoute", "CJRCR start\nCJRCR EXIT 0\nBlessing thumb volume\nError So Erasing\n", 0, kStageEnd,
     kTextErasingDrive, 500, 500, true},
    {"eraseDuringRestore", "XSTA restore\nPINF 12\nError So Erasing\n", 0, kStageRestore, kTextErasingDrive, 12, 200,
     true},
    // A line past 2,047 bytes is cut; what follows it up to its newline is dropped.
    {"longLineCut", "XSTA restore\n" + kLong + " Checksum failed\nPINF 7\n", 0, kStageRestore, kTextCopying, 7, 200,
     false},
    {"lineOfExactlyTheLimit", "XSTA restore\n" + std::string(kToolLineMax - 7, ' ') + "PINF 9\n", 0, kStageRestore,
     kTextCopying, 9, 200, false},
    {"cutLineWithoutEnd", "XSTA restore\nPINF 5\n" + kLong, 0, kStageRestore, kTextCopying, 5, 200, false},
    {"garbageAndNULs", std::string("\0\xff\x01\x7f\n", 5) + "XSTA restore\n" + std::string("\0PINF\0 33\n", 10) +
                           std::string("\xc3\x28 PINF 34\n"),
     0, kStageRestore, kTextCopying, 34, 200, false},
    {"unknownWordsAndCodes",
     "CJRCR BOGUS\nditto sideways\nverification\nditto\nXSTA\nPINF\nPINF abc\nConvertProgress\nWhat is this\n", 0,
     kStageSetup, "", 0, 100, false},
    {"hugeNumberIsBounded", "XSTA restore\nPINF 99999999999999999999999999\n", 0, kStageRestore, kTextCopying, 1e12,
     200, false},
    {"nothingAfterStageNine", "CJRCR start\nCJRCR EXIT 0\nChecksum failed\nditto error\n", 0, kStageEnd,
     kTextPreparing, 500, 500, false},
};

// GoogleTest finds this by the parameter's namespace and prints the name; otherwise a failure
// would show the struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ToolOutputStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ToolOutputStream, EndsInStageValueAndStatusWhateverTheChunking) {
  const StreamCase& c = GetParam();
  // Size 1 splits every keyword and number, 3 cuts at shifting places, and 4096 breaks the
  // 5000-byte lines after the reader's limit has already been passed.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Reading r;
    EXPECT_EQ(r.Feed(c.bytes, chunk), c.status);
    EXPECT_EQ(r.context.stage, c.stage);
    EXPECT_EQ(r.view.text, c.text);
    EXPECT_EQ(r.view.value, c.value);
    EXPECT_EQ(r.view.rangeMaximum, c.maximum);
    EXPECT_EQ(r.reader.SawEraseNotice(), c.eraseNotice);
  }
}

// The names become parts of test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Scripts, ToolOutputStream, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// The image route step by step: each line and the bar after it.
TEST(ToolOutputImageRoute, BarFollowsConversionScanAndRestore) {
  const struct {
    const char* line;
    double value;
    uint8_t stage;
  } steps[] = {
      {"CJRCR start", 0, kStageImagePreparation},
      {"ConvertProgress 40", 40, kStageImagePreparation},
      {"CJRCR JANDR", 100, kStageImagePreparation},
      {"CJRCR COMPRESS", 100, kStageCompression},
      {"ConvertProgress 30", 130, kStageCompression},
      {"ConvertProgress 20", 130, kStageCompression},  // 120 is not above 130
      {"CJRCR SCAN", 200, kStageScan},
      {"ScanProgress 50", 250, kStageScan},
      {"CJRCR RESTORE", 300, kStageScan},
      {"XSTA restore", 300, kStageRestore},
      {"PINF 50", 350, kStageRestore},
      {"XSTA verify", 350, kStageVerification},
      {"PINF 50", 450, kStageVerification},
      {"CJRCR COMPLETE 0", 450, kStageVerification},
      {"CJRCR EXIT 0", 500, kStageEnd},
  };
  // One Reading serves all steps, since each expected value builds on the lines before it.
  Reading r;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(r.Feed(std::string(step.line) + "\n"), 0);
    EXPECT_EQ(r.view.value, step.value);
    EXPECT_EQ(r.context.stage, step.stage);
  }
  // This offset fits the PINF values above: 300 + 50 = 350 while restoring and 300 + 100 + 50 =
  // 450 while verifying. Without the image route the same lines count from 0.
  EXPECT_EQ(r.context.restoreOffset, 300);
  EXPECT_EQ(r.view.rangeMaximum, 500);
}

// A flood of bytes without a newline keeps the reader's line bounded and the next line whole.
TEST(ToolOutputFlood, TenMegabytesWithoutNewlineThenALine) {
  Reading r;
  r.Feed("XSTA restore\n");
  // Ten blocks of 1,048,576 bytes arrive as one unfinished line. The newline that opens the next
  // feed ends it, so the PINF line is read from its first byte.
  const std::string block(1 << 20, 'y');
  for (int i = 0; i < 10; ++i) r.Feed(block);
  EXPECT_EQ(r.Feed("\nPINF 61\n"), 0);
  EXPECT_EQ(r.view.value, 61);
}

TEST(ToolOutputFinishing, OnlyTheEraseNoticeIsReadInStageEight) {
  Reading r;
  r.Feed("XSTA restore\nXSTA finish\n");
  EXPECT_TRUE(r.view.indeterminate);
  // Earlier in a run the first line would set a failure status and the second would start the file
  // route with a new range; here neither may have an effect.
  EXPECT_EQ(r.Feed("Checksum failed\nditto start 5\n"), 0);
  EXPECT_EQ(r.context.stage, kStageFinishing);
  EXPECT_EQ(r.view.text, kTextFinishing);
}

// The outcome of a run: the reader's status first, then the exit status, and the erase notice
// never passes for success.
TEST(CreationOutcomeTable, ReaderStatusExitStatusAndEraseNotice) {
  // The erase notice decides only when nothing else reports a failure: with exit 0 it gives
  // kToolErasedAfterFailure, with exit 28 the outcome stays 28. A status from the reader outranks
  // both.
  const struct {
    StatusCode reader;
    bool erase;
    int32_t exit;
    // The same exit number has two readings: kPkexecDismissed becomes kCreationCanceled when
    // pkexec was in between, but is passed on unchanged when the tool was started directly.
    bool pkexec;
    StatusCode outcome;
  } cases[] = {
      {0, false, 0, false, 0},
      {0, true, 0, false, kToolErasedAfterFailure},
      {0, true, 28, false, 28},
      {0, false, 9, false, 9},  // killed by SIGKILL
      {0, false, -1, false, -1},
      {kToolChecksumFailed, true, 5, false, kToolChecksumFailed},
      {kToolDittoError, false, 0, false, kToolDittoError},
      {0, false, kPkexecDismissed, true, kCreationCanceled},
      {0, false, kPkexecNotAuthorized, true, kCreationNotAuthorized},
      {0, false, kPkexecDismissed, false, kPkexecDismissed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreationOutcome(c.reader, c.erase, c.exit, c.pkexec), c.outcome)
        << c.reader << " " << c.erase << " " << c.exit << " " << c.pkexec;
  }
}

}  // namespace

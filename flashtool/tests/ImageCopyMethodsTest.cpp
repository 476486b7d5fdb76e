// The first two copy methods: the block restore of a populated HFS Plus image onto a larger
// loop device (judged by fsck.hfsplus and The Sleuth Kit), its read-back check on a disk that
// garbles one read, the restorer's and converter's reports taken against their exit codes, the
// image method's free-space refusal and its stop where this system has no program, and the
// open-folder word of an image's header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "FakePrograms.h"
#include "FlashToolPrograms.h"
#include "HfsFixtureTool.h"
#include "ImageCopyMethods.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "RunLoopClock.h"
#include "SizedFolder.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ToolArguments.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace bwtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImageBytes = 8ull << 20;
// The 4 MiB beyond the image are what let the restore test see writes past the volume's end.
constexpr uint64_t kTargetBytes = 12ull << 20;

// The shared image exists only when the volume tools do, so a test that needs its content must
// begin with the volume tools skip. SetUp and TearDown bracket each test with a manual run loop
// clock.
class ImageCopy : public testing::Test, public FakePrograms {
 protected:
  // One populated HFS Plus image for the suite.
  static void SetUpTestSuite() {
    std::string why;
    // Returning here leaves sImage empty and sDir null. Tests with scripted programs still run,
    // since they pass made-up image paths.
    if (!HaveVolumeTools(&why)) return;
    sDir = new TempDir;
    const std::string tree = *sDir / "tree";
    fs::create_directories(tree + "/System/Library/CoreServices");
    WriteFileBytes(tree + "/System/Library/CoreServices/SystemVersion.plist", "<plist/>");
    // A single repeated byte lets the restore test rebuild the expected content from the length
    // alone.
    WriteFileBytes(tree + "/mach_kernel", std::string(300000, 'k'));
    fs::create_directories(tree + "/Applications/Utilities");
    WriteFileBytes(tree + "/Applications/Utilities/Tool", "tool");
    sImage = *sDir / "system.img";
    VolumeSpec spec;
    spec.sizeBytes = kImageBytes;
    spec.name = "Recovery";
    MakeVolume(sImage, spec);
    CommandResult r = RunHfsFixture({"populate", sImage, tree});
    // A half-filled image would make the restore tests fail for misleading reasons, so the setup
    // itself reports the failure.
    if (r.exitCode != 0) throw std::runtime_error("hfsfixture populate failed: " + r.err);
  }
  static void TearDownTestSuite() {
    delete sDir;
    sDir = nullptr;
  }
  void SetUp() override { SetRunLoopClock(&mClock); }
  // The clock is a member of the fixture, so its address has to be withdrawn before the fixture is
  // destroyed.
  void TearDown() override { SetRunLoopClock(nullptr); }

  static TempDir* sDir;
  static std::string sImage;
  ManualRunLoopClock mClock;
  const TempDir& mDir = Dir();
  ImageCopySettings mSettings;
};
TempDir* ImageCopy::sDir = nullptr;
std::string ImageCopy::sImage;

TEST_F(ImageCopy, BlockRestoreCopiesTheVolumeOntoALargerDevice) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  const std::string target = mDir / "target.img";
  // The filler is neither zero nor part of the image, so a stray write of zeros past the volume
  // shows up as clearly as any other.
  WriteFileBytes(target, std::string(kTargetBytes, '\xEE'));
  {
    // The inner block ends the loop device's life before the backing file is read and compared
    // below.
    LoopDevice loop(target);
    testing::internal::CaptureStdout();
    const int32_t code = RunAsrRestore(mSettings, loop.Name().c_str(), sImage.c_str());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << output;
    // The restorer's own progress reaches the maker as it comes, stage by stage.
    size_t at = 0;
    // Each search starts at the previous match, so a line that appears only earlier counts as
    // missing. When one is not found, the position stays put and the remaining lines are still
    // checked.
    for (const char* line : {"XSTA\tsetup\n", "XSTA\trestore\n", "PINF\t100\n", "XSTA\tverify\n", "XSTA\tfinish\n"}) {
      const size_t found = output.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << output;
      if (found != std::string::npos) at = found;
    }
    // The check runs on the device rather than on the image, because the checker looks for the
    // alternate header relative to the end of the 12 MiB device.
    const FsckVerdict verdict = Fsck(loop.Path());
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
  const std::string copied = ReadFileBytes(target);
  // Comparing to a bool keeps a mismatch from printing megabytes of binary data into the test log.
  EXPECT_TRUE(copied.compare(0, kImageBytes, ReadFileBytes(sImage)) == 0) << "the volume is on the device byte for byte";
  // Past the volume only a copy of its alternate header, where a checker looks for it.
  std::string expectedTail(kTargetBytes - kImageBytes, '\xEE');
  // The alternate header is the second-last 512-byte sector: it is taken from 1024 bytes before
  // the image's 8 MiB end and expected 1024 bytes before the device's 12 MiB end. The very last
  // sector must still hold the filler.
  expectedTail.replace(expectedTail.size() - 1024, 512, ReadRange(sImage, kImageBytes - 1024, 512));
  EXPECT_TRUE(copied.compare(kImageBytes, std::string::npos, expectedTail) == 0) << "nothing else past the volume";
  const std::vector<FlsEntry> entries = Fls(target);
  bool found = false;
  for (const FlsEntry& e : entries) {
    if (e.path == "mach_kernel") {
      found = true;
      EXPECT_EQ(Icat(target, e.inode), std::string(300000, 'k'));
    }
  }
  EXPECT_TRUE(found) << "The Sleuth Kit finds the copied files";
}

TEST_F(ImageCopy, ARestoreThatReadsBackOtherBytesSaysChecksumFailed) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_FAULTY_DISK();
  const std::string target = mDir / "target.img";
  CreateSparseFile(target, kTargetBytes);
  FaultyDisk disk(target);
  // An offset of 4 MiB is halfway into the 8 MiB volume, so a check of only the first or last
  // blocks would miss it.
  disk.GarbleReads(4 << 20, 4096, 1);  // the first read-back of a block in the middle
  testing::internal::CaptureStdout();
  const int32_t code = RunAsrRestore(mSettings, disk.Name().c_str(), sImage.c_str());
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(code, 0);
  EXPECT_NE(output.find("Checksum failed\n"), std::string::npos) << output;
  // The finish stage would tell a reader of the progress lines that all went well, so it must be
  // absent after a failed check.
  EXPECT_EQ(output.find("XSTA\tfinish"), std::string::npos) << output;
}

TEST_F(ImageCopy, RestoreRefusalsAndReportsAgainstExitCodes) {
  BW_REQUIRE_LOOP_DEVICES();
  const std::string target = mDir / "target.img";
  CreateSparseFile(target, 4ull << 20);
  LoopDevice loop(target);
  struct Case {
    const char* what;
    std::vector<std::string> script;
    int32_t code;
  };
  // The word "fail" in any case turns exit codes 0 and 1 into 28, since neither says enough by
  // itself. A more specific code wins over the words: "failed" with exit 3 stays 3, and a death by
  // signal 9 gives 9.
  const Case cases[] = {
      {"clean", {"out XSTA\tfinish", "exit 0"}, 0},
      {"says it failed but exits 0", {"out Restore failed", "exit 0"}, 28},
      {"says it failed and exits 1", {"out FAIL", "exit 1"}, 28},
      {"says it failed and exits 3", {"out failed", "exit 3"}, 3},
      {"killed", {"signal 9"}, 9},
  };
  for (const Case& c : cases) {
    UseTable({{flashprogram::kRestorer, Fake("asr", c.script)}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunAsrRestore(mSettings, loop.Name().c_str(), "/some/image"), c.code) << c.what;
    testing::internal::GetCapturedStdout();
  }
  // The restorer's exact command line.
  const std::vector<std::string> runs = Runs("asr");
  // This has to be fatal, because the next check indexes the first run.
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0], "restore\t--source\t/some/image\t--target\t/dev/" + loop.Name() +
                         "\t--erase\t--format\tHFS+\t--noprompt\t--puppetstrings");

  UseTable({});
  EXPECT_EQ(RunAsrRestore(mSettings, loop.Name().c_str(), "/some/image"), kFlashProgramMissing);
  UseTable({{flashprogram::kRestorer, Fake("asr", {"exit 0"})}});
  EXPECT_EQ(RunAsrRestore(mSettings, "../sda", "/some/image"), kFlashBadArguments);
}

TEST_F(ImageCopy, ConversionReportsAreReadAgainstTheFormat) {
  struct Case {
    const char* what;
    const char* format;
    std::vector<std::string> script;
    int32_t code;
    const char* progress;  // the ConvertProgress lines expected
  };
  // For UDRW, "error" with exit 1 gives 28 unless "Savings" was also printed, which makes it 0,
  // while exit 4 passes through. For UDZO the words decide: "created" gives 0, and "failed" gives
  // 2 despite exit 0. A percentage counts only after the word "percent" in any case, and is cut to
  // a whole number, so 12.5 is reported as 12.
  const Case cases[] = {
      {"read/write with an error and exit 1", "UDRW", {"out hdiutil: convert error", "exit 1"}, 28, ""},
      {"read/write with savings", "UDRW", {"out error then Savings: 10%", "exit 1"}, 0, ""},
      {"read/write, other exit", "UDRW", {"out error", "exit 4"}, 4, ""},
      // Progress comes from what is read while the converter runs: here it is still writing
      // what fills the pipe, so it cannot end before its first words are read.
      {"progress", "UDRW", {"out Percent: 12.5", "bytes 300000"}, 0, "ConvertProgress 12\n"},
      {"progress with other delimiters", "UDRW", {"out PERCENT:40,0 more text", "bytes 300000"}, 0,
       "ConvertProgress 40\n"},
      {"no percentage", "UDRW", {"out converting 12.5", "bytes 300000"}, 0, ""},
      {"compressed and created", "UDZO", {"out created: /x", "exit 0"}, 0, ""},
      {"compressed and failed", "UDZO", {"out failed", "exit 0"}, 2, ""},
  };
  for (const Case& c : cases) {
    UseTable({{flashprogram::kConverter, Fake("hdiutil", c.script)}});
    testing::internal::CaptureStdout();
    const int32_t code = ConvertDiskImage(mSettings, "/in.dmg", (mDir / "out.dmg").c_str(), c.format);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << c.what;
    std::string progress;
    // Collects only the progress lines, since the converter's echoed output may surround them. The
    // +1 keeps the newline, and the search resumes there so no line is taken twice.
    for (size_t at = 0; (at = output.find("ConvertProgress", at)) != std::string::npos;) {
      const size_t end = output.find('\n', at);
      progress += output.substr(at, end - at + 1);
      at = end;
    }
    EXPECT_EQ(progress, c.progress) << c.what << ":\n" << output;
  }
  UseTable({});
  EXPECT_EQ(ConvertDiskImage(mSettings, "/in.dmg", (mDir / "out.dmg").c_str(), "UDRW"), kFlashProgramMissing)
      << "nothing converted is no success";
  // The table is still empty, so getting this code rather than the missing-program one shows that
  // the arguments are checked first.
  EXPECT_EQ(ConvertDiskImage(mSettings, "", (mDir / "out.dmg").c_str(), "UDRW"), kFlashBadArguments);
}

TEST_F(ImageCopy, TheImageMethodChecksItsSpaceAndStopsWhereNoProgramServes) {
  BW_REQUIRE_ROOT();
  {
    SizedFolder exact(mDir / "exact", "6g");
    if (!exact.Mounted()) GTEST_SKIP() << kSkipNeedsProgram << ": no tmpfs mount";
    mSettings.temporaryRoot = mDir / "exact";
    testing::internal::CaptureStdout();
    // The free space must exceed 6 GiB, not just reach it. The refusal comes before the start
    // line, so only the exit line is printed.
    EXPECT_EQ(RunCJRCRMethod(mSettings, "/source/BaseSystem.dmg"), 28);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CJRCR EXIT 28\n") << "6 GiB exactly is not enough";
  }
  SizedFolder roomy(mDir / "roomy", "7g");
  // Without this mount the space check would measure the disk underneath, and the results below
  // would depend on the machine.
  ASSERT_TRUE(roomy.Mounted());
  mSettings.temporaryRoot = mDir / "roomy";
  UseTable({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCJRCRMethod(mSettings, "/source/BaseSystem.dmg"), kFlashProgramMissing);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CJRCR start\nCJRCR EXIT 19\n");
  EXPECT_TRUE(fs::is_empty(mDir / "roomy")) << "the private folder is gone";

  // With a converter that succeeds, the method stops at the journal step, and its private
  // folder with the copy in it is gone again.
  UseTable({{flashprogram::kConverter, Fake("hdiutil", {"touch 6", "out Savings", "exit 0"})}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunCJRCRMethod(mSettings, "/source/BaseSystem.dmg"), kFlashProgramMissing);
  // The converter's own words are echoed only when they are left after its end.
  std::string output = testing::internal::GetCapturedStdout();
  const size_t echoed = output.find("Savings\n");
  // Eight is the length of "Savings\n". Whether the echo appears depends on timing, so it is cut
  // out before the exact comparison.
  if (echoed != std::string::npos) output.erase(echoed, 8);
  // The JANDR line shows that the conversion was passed; the run without a converter ended before
  // it.
  EXPECT_EQ(output, "CJRCR start\nCJRCR JANDR\nCJRCR EXIT 19\n");
  EXPECT_TRUE(fs::is_empty(mDir / "roomy"));
}

TEST_F(ImageCopy, ClearingTheOpenFolderChangesOnlyThatWord) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* what;
    VolumeKind kind;
  };
  for (const Case& c : {Case{"HFS Plus", VolumeKind::Plain}, Case{"inside a wrapper", VolumeKind::Wrapped}}) {
    const std::string image = mDir / "open.img";
    VolumeSpec spec;
    spec.kind = c.kind;
    spec.sizeBytes = 4ull << 20;
    MakeVolume(image, spec);
    std::string bytes = ReadFileBytes(image);
    // Where the HFS Plus header lies: at 1024, or inside the wrapper.
    size_t header = 1024;
    // Steps through the image a sector at a time until "H+" or "HX" appears. A wrapper carries
    // another signature at 1024, so the search moves on to the volume inside it. The bound keeps
    // both signature bytes within the buffer, and a search without a match ends at the image's
    // size, which the assertion below catches.
    while (header + 512 <= bytes.size() && !(bytes[header] == 'H' && (bytes[header + 1] == '+' || bytes[header + 1] == 'X')))
      header += 512;
    ASSERT_LT(header, bytes.size()) << c.what;
    // The Finder info is an array of big-endian 32-bit words, so byte 8 begins the third one. It
    // is set to a non-zero value because a fresh volume might already hold zero there, and then
    // clearing it would prove nothing.
    StoreBE32(&bytes[header + vhdr::kFinderInfo + 8], 0x1234);
    WriteFileBytes(image, bytes);
    EXPECT_EQ(ClearImageOpenFolder(image.c_str()), 0) << c.what;
    std::string expected = bytes;
    // The expected image comes from the bytes before the call, so a change to any other field, or
    // to a wrapper's own header, fails the comparison.
    StoreBE32(&expected[header + vhdr::kFinderInfo + 8], 0);
    EXPECT_TRUE(ReadFileBytes(image) == expected) << c.what << ": only finderInfo[2] changes";
  }
  const std::string blank = mDir / "blank.img";
  WriteFileBytes(blank, std::string(8192, '\0'));
  // An image with no volume header is an error rather than a silent success, and a missing file
  // gives the system's own error code.
  EXPECT_EQ(ClearImageOpenFolder(blank.c_str()), 9);
  EXPECT_EQ(ClearImageOpenFolder((mDir / "none").c_str()), ENOENT);
}

}  // namespace
}  // namespace bwtest

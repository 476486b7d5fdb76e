// The alias step 'FxDA' → 'OvDA': through the test client and the test server program on loop
// devices (without a rebuilt directory 2191/2167; after 'BtrR' of a volume whose directory
// links carry short aliases, 0 and the aliases rewritten), and in this process for a request
// of the wrong size, which a session with a rebuilt directory answers with 12151.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "DirLinkVolumes.h"
#include "BuildFindings.h"
#include "DirLinkAliasTemplate.h"
#include "LoopDevice.h"
#include "MessagePort.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace {

// The two numbers of the 'OvDA' record when no directory was built: 2191 goes into mPrivateErr and
// 2167 into mOSErr, and the server's log line prints them in that order.
constexpr int32_t kAliasStepErr = 2191;
constexpr int32_t kNoBuilderOSErr = 2167;

// Each test describes only its own requests; Run puts them inside a session and hands back the one
// record the step is judged by, while the client's exit code and output come back through run.
class RewriteAliasesEndToEndTest : public bwtest::ServerProgramTest {
 protected:
  // Runs the client with the requests between 'RebS' and 'RebF'; the 'OvDA' record it got.
  RSError Run(const std::vector<std::string>& requests, bwtest::CommandResult* run) {
    const std::string ovda = dir / "ovda.bin";
    // Removed first, so a run in which the client saves no 'OvDA' cannot be judged by the record
    // of an earlier run.
    unlink(ovda.c_str());
    std::vector<std::string> args = bwtest::HurriedClient();
    args.insert(args.end(), {"--save", "OvDA", ovda, "RebS"});
    args.insert(args.end(), requests.begin(), requests.end());
    args.insert(args.end(), {"RebF", "QUIT"});
    *run = bwtest::RunCommand(args, {}, 180);
    const std::string record = bwtest::ReadFileBytes(ovda);
    RSError error{};
    // A gtest ASSERT cannot be used in a function that returns a value, so a record that does not
    // decode is noted as a failure and the caller still goes on to its own checks.
    EXPECT_TRUE(DecodeRecord(MessageBytes(record.begin(), record.end()), &error))
        << "OvDA of " << record.size() << " bytes\n" << run->out << run->err;
    return error;
  }
};

TEST_F(RewriteAliasesEndToEndTest, WithoutARebuiltDirectoryTheStepFails) {
  bwtest::LinkedItems items;
  const std::string image = bwtest::MakeLinkedVolume(dir, 1, &items);
  bwtest::LoopDevice loop(image);
  // Taken before the client runs, to show at the end that the failed step left the image byte for
  // byte as it was.
  const std::string bytes = bwtest::ImageBytes(image);
  bwtest::CommandResult run;
  // 'BtrR' is left out on purpose: the session is open, but it holds no rebuilt directory when
  // 'FxDA' arrives.
  const RSError error = Run({"VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1", "FxDA",
                             "mDeviceName=" + loop.Name()},
                            &run);
  EXPECT_EQ(error.mPrivateErr, kAliasStepErr);
  EXPECT_EQ(error.mOSErr, kNoBuilderOSErr);
  EXPECT_NE(run.exitCode, 0) << "a failed step must not read as success";
  EXPECT_NE(run.err.find("Start RDA"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("DHL Alias error: 2191 2167"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("End RDA"), std::string::npos) << run.err;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both whole images on a mismatch.
  EXPECT_TRUE(bwtest::ImageBytes(image) == bytes);
}

TEST_F(RewriteAliasesEndToEndTest, AfterTheBuildTheShortAliasesAreRewritten) {
  bwtest::LinkedItems items;
  const std::string image = bwtest::MakeLinkedVolume(dir, 2, &items);
  bwtest::LoopDevice loop(image);
  struct stat st {};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  const std::string name = bwtest::kLinkedVolumeName;
  std::string units;
  // The name as big-endian 16-bit units, a zero byte before each character: 'A' becomes 00 41.
  // This holds for ASCII names only. The braces make a string of two characters, so the zero byte
  // is kept.
  for (char c : name) units += std::string{'\0', c};
  bwtest::CommandResult run;
  // The name goes to 'BtrR' twice, as a Pascal string whose first byte is the length and as 16-bit
  // units; mVolumeNameLength counts units, not bytes. The sector count is the image size divided
  // by 512, so both must change along with the volume.
  const RSError error = Run({"VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1",
                             "BtrR", "mDeviceName=" + loop.Name(),
                             "mVolumeSectors=" + std::to_string(st.st_size / 512), "mCacheBudget=1048576",
                             "mVolumeHeader=@VIB2:0",
                             "mVolumeNamePascal=hex:" + bwtest::HexText(std::string(1, char(name.size())) + name),
                             "mVolumeNameLength=" + std::to_string(name.size()),
                             "mVolumeNameUnits=hex:" + bwtest::HexText(units),
                             "FxDA", "mDeviceName=" + loop.Name(), "mEjectable=1"},
                            &run);
  EXPECT_EQ(error.mPrivateErr, 0) << run.out << run.err;
  EXPECT_EQ(error.mOSErr, 0);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.err.find("Start RDA"), std::string::npos);
  EXPECT_NE(run.err.find("End RDA"), std::string::npos);
  // Each directory link must have received its own alias; all of them lead to the one linked
  // directory, so the target checked below is the same inode every time.
  for (uint32_t link : items.links) {
    SCOPED_TRACE(link);
    uint64_t logical = 0;
    const std::string alias =
        bwtest::ResourceForkOf(loop.Name(), link, dirlinkalias::kSize, &logical);
    EXPECT_EQ(logical, dirlinkalias::kSize);
    // Stops the test here if the fork is short, since the checks below read at fixed offsets into
    // it.
    ASSERT_EQ(alias.size(), dirlinkalias::kSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(alias.data());
    // The first 298 bytes are the same in every alias and come from the template; the volume type
    // and the target are looked up at their own offsets as big-endian numbers.
    EXPECT_EQ(std::memcmp(bytes, dirlinkalias::Template(), 298), 0);
    EXPECT_EQ(LoadBE16(bytes + dirlinkalias::kVolumeType), 5);
    EXPECT_EQ(LoadBE32(bytes + dirlinkalias::kTarget), items.inode);
  }
}

using RewriteAliasesStepTest = bwtest::ServerFixture;

TEST_F(RewriteAliasesStepTest, ARequestOfTheWrongSizeIsAnsweredWith12151OnceThereIsADirectory) {
  SendOneWay(kMsgRebS, StartRequest());
  ASSERT_NE(server->mSessionPtr, nullptr);
  // A directory built for nothing to rewrite: the session owns it from here on.
  server->mSessionPtr->TakeBuild(std::make_unique<RebuiltDirectory>(), std::make_unique<BuildFindings>(BuildFindings::Contents{}));
  // Both requests are all zeros and differ only in length: 5 bytes are refused for their size,
  // while 132 bytes are accepted and succeed because the empty findings give nothing to rewrite.
  for (const auto& [size, status] : {std::pair<size_t, int32_t>{5, kRequestSizeErr}, {132, 0}}) {
    SCOPED_TRACE(size);
    const double start = env.clock.Now();
    ASSERT_EQ(ServerCommSendRequest(link.get(), kMsgFxDA, MessageBytes(size, 0), nullptr), kMessagePortSuccess);
    ServerCommMessage result;
    ASSERT_TRUE(ServerCommWaitForMessage(link.get(), kMsgOvDA, 30, &result));
    RSError error{};
    ASSERT_TRUE(DecodeRecord(result.data, &error));
    EXPECT_EQ(error.mPrivateErr, status);
    EXPECT_EQ(error.mOSErr, status);
    // Measured on the test's clock from just before the send to the arrival of 'OvDA'; it holds
    // for the refused request as well as for the accepted one.
    EXPECT_GT(result.arrival - start, 1.0) << "the minimum step time";
  }
  SendOneWay(kMsgRebF);
}

}  // namespace

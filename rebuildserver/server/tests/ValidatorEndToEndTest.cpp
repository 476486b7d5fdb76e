// The volume-information and wrapper steps through the test client and the test server
// program (the real server's, its wall clock hurried): 'RebS', 'VIB1' on a loop device of each
// kind of volume, and 'Wrp1' and 'Wrp3' on a wrapped volume; the saved 'VIB2' record carries
// the volume's own header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LoopDevice.h"
#include "MessagePort.h"
#include "ServerTestSupport.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "ValidatorTestSupport.h"
#include "Judges.h"
#include "VolumeImages.h"

namespace {

using bwtest::VolumeKind;

// Drives the test client as a child process, with the whole conversation given as command-line
// steps, and judges what it prints, what it saves and what the image holds afterwards. Each test
// makes its image in dir, attaches it to a loop device and puts that device's name into the steps,
// between the RebS that starts the session and the RebF and QUIT that end it. One test compares
// the saved record with the header on the image; the other takes a wrapper through check and
// rebuild and lets fsck judge the result.
class ValidatorEndToEndTest : public bwtest::ServerProgramTest {};

TEST_F(ValidatorEndToEndTest, VIB2CarriesEachVolumesOwnHeader) {
  struct Case {
    const char* kind;
    VolumeKind volume;
  };
  const Case cases[] = {{"HFS Plus", VolumeKind::Plain},
                        {"journaled HFS Plus", VolumeKind::Journaled},
                        {"HFSX", VolumeKind::CaseSensitive},
                        {"wrapped HFS Plus", VolumeKind::Wrapped},
                        {"classic HFS", VolumeKind::ClassicHFS}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string image = dir / ("volume" + std::to_string(n++) + ".img");
    if (c.volume == VolumeKind::ClassicHFS) {
      bwtest::MakeClassicHFSWithFiles(image, bwtest::kClassicSize, "Classic", {{"Notes", false, "some text"}});
    } else {
      bwtest::VolumeSpec spec;
      spec.kind = c.volume;
      bwtest::MakeVolume(image, spec);
    }
    bwtest::LoopDevice loop(image);
    const std::string saved = dir / "vib2.bin";
    std::vector<std::string> args = bwtest::HurriedClient();
    args.insert(args.end(), {"--save", "VIB2", saved, "RebS", "VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1",
                             "RebF", "QUIT"});
    const bwtest::CommandResult r = bwtest::RunCommand(args, {}, 120);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("message VIB2 1204 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mResult.mPrivateErr=0 "), std::string::npos) << r.out;
    const std::string record = bwtest::ReadFileBytes(saved);
    // A shorter record has to stop the test here: the copy of 512 bytes and the load at offset
    // 1174 below would read past its end.
    ASSERT_EQ(record.size(), 1204u);
    VolumeInfoBlock header{};
    memcpy(header.bytes, record.data(), 512);
    if (c.volume == VolumeKind::Wrapped || c.volume == VolumeKind::ClassicHFS) {
      bwtest::ExpectOwnMasterDirectoryBlock(image, header, c.volume == VolumeKind::Wrapped);
      // Only the wrapper has an embedded volume, with blocks of 4096 bytes; a classic volume has
      // to leave 0 here.
      EXPECT_EQ(LoadU32(record.data() + 1174), c.volume == VolumeKind::Wrapped ? 4096u : 0u);
    } else {
      bwtest::ExpectOwnPlusHeader(image, header);
    }
    // Every case saves to the same path, so a record left behind could pass for the next case's
    // answer if that client saved nothing.
    unlink(saved.c_str());
  }
}

TEST_F(ValidatorEndToEndTest, AWrappedVolumeIsCheckedAndItsWrapperRebuilt) {
  const std::string image = dir / "wrapped.img";
  bwtest::VolumeSpec spec;
  spec.kind = VolumeKind::Wrapped;
  bwtest::MakeVolume(image, spec);
  bwtest::LoopDevice loop(image);
  std::vector<std::string> args = bwtest::HurriedClient();
  // Wrp3 is sent twice on purpose: the first rebuilds the wrapper from what Wrp1 found, the second
  // shows that this state is used up.
  args.insert(args.end(), {"RebS", "VIB1", "mDeviceName=" + loop.Name(), "mGranularity=1", "Wrp1",
                           "mDeviceName=" + loop.Name(), "mCheckOption=1", "Wrp3", "mDeviceName=" + loop.Name(), "Wrp3",
                           "mDeviceName=" + loop.Name(), "RebF", "QUIT"});
  const bwtest::CommandResult r = bwtest::RunCommand(args, {}, 120);
  EXPECT_NE(r.out.find("message Wrp2 656 mDeviceName=\"" + loop.Name() +
                       "\" mResult.mPrivateErr=0 mResult.mOSErr=0"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("mFirstFlag=0 mSecondFlag=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("message Wrp4 656 mDeviceName=\"" + loop.Name() + "\" mResult.mPrivateErr=0 "),
            std::string::npos)
      << r.out;
  // The wrapper state is gone after the rebuild: a second 'Wrp3' has nothing to work with.
  EXPECT_NE(r.out.find("message Wrp4 4 status=2250"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("server-exited 0"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Start WV"), std::string::npos);
  EXPECT_NE(r.err.find("End WR"), std::string::npos);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // The whole list is compared, so a file too many in the rebuilt wrapper fails as surely as a
  // missing one.
  EXPECT_EQ(bwtest::HfsList(image), (std::vector<std::string>{"Finder", "System"}));
}

}  // namespace

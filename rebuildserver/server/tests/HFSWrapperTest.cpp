// The HFS wrapper check and rebuild on wrapped volumes from mkfs.hfsplus -w: what the check
// finds in damaged wrappers, and a rebuilt wrapper judged by hfsutils, fsck.hfsplus and The
// Sleuth Kit with the embedded volume left byte for byte as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HFSWrapper.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "protocol/ValidatorStatusCodes.h"
#include "RebuildProcessHandler.h"
#include "ServerControl.h"
#include "ValidatorTestSupport.h"
#include "hfs/HFSFormat.h"

namespace {

using bwtest::Copy;
using bwtest::VolumeKind;

// Zeroes the first node of the wrapper's catalog (its header node).
void ZeroCatalogHeaderNode(const std::string& image) {
  // The catalog's first extent starts at an allocation block, while the wrapper's first allocation
  // block is given in 512-byte sectors, so the block number is turned into sectors before the two
  // are added. With first sector 20, start block 1 and 4096-byte blocks this gives (20 + 1 * 8) *
  // 512 = 14336.
  const uint64_t catalog = (bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlSt, 2) +
                            uint64_t(bwtest::HeaderField(image, Copy::Primary, mdb::kCTExtRec, 2)) *
                                (bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlkSiz, 4) / 512)) *
                           512;
  // A node of an HFS B-tree is 512 bytes, so exactly the header node is lost and the nodes after
  // it stay.
  bwtest::WriteImageBytes(image, catalog, std::string(512, '\0'));
}

// Runs an hfsutils command on the wrapper's own volume (mounted for hfsutils only), with its
// software lock lifted meanwhile.
void OnClassicVolume(const std::string& image, const std::vector<std::string>& command) {
  const uint32_t atrb = bwtest::HeaderField(image, Copy::Primary, mdb::kAtrb, 2);
  // The lock bit is cleared in both header copies, and the value saved from the primary goes back
  // into both afterwards.
  bwtest::SetHeaderField(image, Copy::Both, mdb::kAtrb, 2, atrb & ~0x8000u);
  // hfsutils keeps its current volume in a file in the home folder, so the three commands must
  // share this one, and a fresh folder keeps them off any other mount.
  const bwtest::TempDir home;
  ASSERT_EQ(bwtest::RunHfsutils(home.Path(), {"hmount", image}).exitCode, 0);
  const bwtest::CommandResult r = bwtest::RunHfsutils(home.Path(), command);
  bwtest::RunHfsutils(home.Path(), {"humount"});
  bwtest::SetHeaderField(image, Copy::Both, mdb::kAtrb, 2, atrb);
  // The command's exit code is judged only after the unmount and the restored lock, so a failing
  // command still leaves the image in its locked state.
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

class HFSWrapperTest : public bwtest::ValidatorFixture {
 protected:
  struct CheckOutcome {
    StatusCode status = 0;
    int needsRebuild = 0;
    // Pairs of report code and sub code, in the form ReportsSince hands them over.
    std::vector<std::pair<uint32_t, uint32_t>> reports;
  };

  // The validated header of the wrapper image, as the volume-information step leaves it.
  VolumeInfoBlock ValidatedHeader(const std::string& device) {
    const bwtest::ValidatorOutcome out = ValidateDevice(device);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.wrapperFound, 1);
    return out.header;
  }

  // The device as the session holds it, its reports going to the session.
  static void OpenSessionVolume(VolumeHandle& volume, const std::string& device) {
    // Needs a running session, because the handler is used without a null check. The volume gets a
    // plain pointer to the sink, which stays with the handler.
    volume.OpenDevice(device.c_str());
    volume.SetReportSink(GetRebuildProcessHandler()->mReportSinkPtr.get());
  }

  // Has the shape of the callback Rebuild takes for finding its resources. Without a server it
  // answers with an error instead of a path.
  static StatusCode ServerResourcePath(const char* name, char* output, size_t size) {
    ServerControlClass* server = GetServerControl();
    return server ? server->GetResourcePath(name, output, size) : kNoSuchEntryErr;
  }

  // Runs one wrapper check on the image through a loop device that lives only for this call, and
  // gathers the returned status, the rebuild flag and the reports made by the check.
  CheckOutcome Check(const std::string& image, bool checkSystemFiles) {
    bwtest::LoopDevice loop(image);
    const VolumeInfoBlock header = ValidatedHeader(loop.Name());
    // Taken after the header validation, so that reports of that earlier step are not counted as
    // the wrapper check's own.
    const size_t mark = MessageMark();
    VolumeHandle volume;
    OpenSessionVolume(volume, loop.Name());
    WrapperClass wrapper;
    CheckOutcome out;
    out.status = wrapper.Validate(&header, volume, checkSystemFiles);
    out.needsRebuild = wrapper.mNeedsRebuild;
    out.reports = ReportsSince(mark);
    return out;
  }
};

TEST_F(HFSWrapperTest, TheCheckFindsWhatMakesAWrapperUnusable) {
  struct Case {
    const char* damage;
    bwtest::ImageEdit edit;
    bool checkSystemFiles;
    int needsRebuild;
    uint32_t subCode;  // 0: nothing reported
  };
  // Both a missing Finder and an unblessed root folder are reported under the system files' sub
  // code, while a missing System file counts as catalog damage, like an unreadable tree. The last
  // two cases share one damage and differ only in the option, which shows that the catalog is not
  // judged when the option is off.
  const Case cases[] = {
      {"a wrapper as mkfs.hfsplus makes it", nullptr, true, 0, 0},
      {"the catalog lacks the Finder",
       [](const std::string& i) { OnClassicVolume(i, {"hdel", ":Finder"}); }, true, 1, kWrapperSystemFilesSubCode},
      {"the catalog lacks the System file",
       [](const std::string& i) { OnClassicVolume(i, {"hdel", ":System"}); }, true, 1, kWrapperCatalogSubCode},
      {"the root folder is not blessed",
       [](const std::string& i) { bwtest::SetHeaderField(i, Copy::Both, mdb::kFndrInfo, 4, 0); }, true, 1,
       kWrapperSystemFilesSubCode},
      {"the catalog's header node is gone", ZeroCatalogHeaderNode, true, 1, kWrapperCatalogSubCode},
      {"the same with the check option off", ZeroCatalogHeaderNode, false, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Each case damages a new image under its own number, so no damage carries over to the next
    // case.
    const std::string image = MakeImage(VolumeKind::Wrapped, "wrap" + std::to_string(n++) + ".img");
    if (c.edit) c.edit(image);
    const CheckOutcome out = Check(image, c.checkSystemFiles);
    // Damage is no failure of the check: the status stays 0 and the finding shows in the rebuild
    // flag and the report.
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.needsRebuild, c.needsRebuild);
    if (c.subCode == 0) {
      EXPECT_TRUE(out.reports.empty());
    } else {
      // Must stop here on a wrong count, since the next line reads the first element.
      ASSERT_EQ(out.reports.size(), 1u);
      EXPECT_EQ(out.reports[0], std::make_pair(kReportWrapperDamaged, c.subCode));
    }
  }
}

// A plain HFS volume passes the header validation but is refused by Validate's return value. A
// volume that was never opened is handled differently: Validate returns 0, the error is kept in
// mStatus, and Rebuild returns it.
TEST_F(HFSWrapperTest, ABlockThatIsNoWrapperIsRefused) {
  const std::string image = MakeImage(VolumeKind::ClassicHFS, "classic.img");
  bwtest::LoopDevice loop(image);
  const bwtest::ValidatorOutcome out = ValidateDevice(loop.Name());
  ASSERT_EQ(out.status, 0);
  VolumeHandle volume;
  OpenSessionVolume(volume, loop.Name());
  WrapperClass wrapper;
  EXPECT_EQ(wrapper.Validate(&out.header, volume, true), kNotAWrapperErr);
  VolumeHandle none;
  WrapperClass unnamed;
  EXPECT_EQ(unnamed.Validate(&out.header, none, true), 0);
  EXPECT_EQ(unnamed.mStatus, kParamErr);
  EXPECT_EQ(unnamed.Rebuild(ServerResourcePath), kParamErr);
}

TEST_F(HFSWrapperTest, ARebuiltWrapperHoldsItsSystemFilesAroundTheUntouchedVolume) {
  const std::string image = MakeImage(VolumeKind::Wrapped, "rebuild.img");
  OnClassicVolume(image, {"hdel", ":Finder"});
  const uint64_t embedded = bwtest::EmbeddedVolumeOffset(image);
  // The embedded extent holds its start block and then its block count, two bytes each, so the
  // count is read at + 2. 2000 blocks of 4096 bytes make 8192000 bytes to compare.
  const uint64_t embeddedBytes = uint64_t(bwtest::HeaderField(image, Copy::Primary, mdb::kEmbedExtent + 2, 2)) *
                                 bwtest::HeaderField(image, Copy::Primary, mdb::kAlBlkSiz, 4);
  const std::string before = bwtest::ReadImageBytes(image, embedded, embeddedBytes);
  {
    // The inner scope closes the volume and detaches the loop device, in that order, before the
    // image file is read back below.
    bwtest::LoopDevice loop(image);
    const VolumeInfoBlock header = ValidatedHeader(loop.Name());
    VolumeHandle volume;
    OpenSessionVolume(volume, loop.Name());
    WrapperClass wrapper;
    ASSERT_EQ(wrapper.Validate(&header, volume, true), 0);
    ASSERT_EQ(wrapper.mNeedsRebuild, 1);
    EXPECT_EQ(wrapper.Rebuild(ServerResourcePath), 0);
    EXPECT_EQ(wrapper.mIOErrorSeen, 0);
  }
  // Compared inside EXPECT_TRUE, so a mismatch does not print the two whole volumes.
  EXPECT_TRUE(bwtest::ReadImageBytes(image, embedded, embeddedBytes) == before);
  // The new wrapper as hfsutils reads it.
  const std::vector<std::string> items = bwtest::HfsList(image);
  EXPECT_EQ(items, (std::vector<std::string>{"Finder", "System"}));
  EXPECT_EQ(bwtest::HeaderField(image, Copy::Primary, mdb::kFilCnt, 4), 2u);
  // HFS gives its first user item the CNID 16, so the two files take 16 and 17 and the next free
  // one is 18.
  EXPECT_EQ(bwtest::HeaderField(image, Copy::Primary, mdb::kNxtCNID, 4), 18u);
  // All four bits of the mask (15, 10, 9 and 8) must be set; the other attribute bits are left
  // unjudged.
  EXPECT_EQ(bwtest::HeaderField(image, Copy::Primary, mdb::kAtrb, 2) & 0x8700u, 0x8700u);
  // Only the 162 bytes of the master directory block are compared, not the rest of the sector.
  EXPECT_EQ(bwtest::HeaderBytes(image, Copy::Primary, 162), bwtest::HeaderBytes(image, Copy::Alternate, 162));
  // The embedded volume as fsck.hfsplus and The Sleuth Kit read it.
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // The Sleuth Kit takes the volume's place in sectors, hence the division by 512.
  const auto entries = bwtest::Fls(image, embedded / 512);
  EXPECT_FALSE(entries.empty());
  // A second check finds nothing to rebuild.
  const CheckOutcome again = Check(image, true);
  EXPECT_EQ(again.needsRebuild, 0);
  EXPECT_TRUE(again.reports.empty());
}

TEST_F(HFSWrapperTest, ARebuildWithoutRoomIsRefused) {
  struct Case {
    const char* layout;
    uint16_t embeddedStart;  // in wrapper blocks; extents and catalog take blocks 0 and 1
    StatusCode status;
    bool headersRewritten;
  };
  // Both cases end in an error, but only the second leaves the disk alone: in the first the new
  // headers are already written when the System file finds no room.
  const Case cases[] = {
      // The embedded volume begins right after the catalog: the trees fit, the System file does not.
      {"embedded volume right after the catalog", 2, kWrapperWithoutSystemFilesErr, true},
      // Not even the trees fit: nothing is written, the headers included.
      {"embedded volume over the catalog", 1, kWrapperNoRoomErr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::string image = MakeImage(VolumeKind::Wrapped, "room.img");
    bwtest::LoopDevice loop(image);
    VolumeInfoBlock header = ValidatedHeader(loop.Name());
    const uint16_t count = LoadU16(header.bytes + mdb::kEmbedExtent + 2);
    const uint16_t start = LoadU16(header.bytes + mdb::kEmbedExtent);
    StoreU16(header.bytes + mdb::kEmbedExtent, c.embeddedStart);
    // The count grows by as much as the start moves down, so the embedded volume keeps its end.
    // Start 10 with count 100 becomes start 2 with count 108, and both end at block 110. Only the
    // header in memory is changed; the image keeps its real layout.
    StoreU16(header.bytes + mdb::kEmbedExtent + 2, uint16_t(count + start - c.embeddedStart));
    const std::string primaryBefore = bwtest::HeaderBytes(image, Copy::Primary);
    VolumeHandle volume;
    OpenSessionVolume(volume, loop.Name());
    WrapperClass wrapper;
    ASSERT_EQ(wrapper.Validate(&header, volume, false), 0);
    EXPECT_EQ(wrapper.Rebuild(ServerResourcePath), c.status);
    // Tests the difference against the flag, so a header rewritten in the second case fails as
    // surely as one left alone in the first.
    EXPECT_EQ(bwtest::HeaderBytes(image, Copy::Primary) != primaryBefore, c.headersRewritten);
    // The next case makes its image under the same name.
    std::remove(image.c_str());
  }
}

}  // namespace

// Repairing the allocation bitmap of real volumes on loop devices: intact volumes are left
// byte for byte as they were; a lost bitmap and a wrong free count are rebuilt so that
// fsck.hfsplus finds the volume sound; freeing a file empties its forks and its overflow
// records while The Sleuth Kit or hfsutils still read every other file; blocks a freed file
// shares with another stay in use; a mounted volume and a looping catalog are refused.
#include <gtest/gtest.h>

#include <set>

#include "hfs/BTreeStatus.h"
#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "CraftedVolumes.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "Judges.h"
#include "volume/SpecialFileIO.h"
#include "Subprocess.h"
#include "volume/VolumeBitmapRepair.h"
#include "volume/VolumeHandle.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// What one repair reported, and the header as it left it in memory. The status starts at -1, so a
// result that was never filled in does not pass for success.
struct RepairResult {
  StatusCode status = -1;
  bool bitmapChanged = false;
  bool freeCountChanged = false;
  VolumeInfoBlock header{};
};

// Repairs the volume of the image on a read-write loop device; writes the header back when asked.
RepairResult Repair(const std::string& image, uint32_t fileIDToFree, bool writeHeader = true) {
  RepairResult r;
  // The repair works on this copy of the header and puts the new free count there; the image keeps
  // its old header until it is written below.
  r.header = ImageHeader(image);
  {
    LoopDevice loop(image);
    VolumeHandle volume;
    EXPECT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
    // The file ID 0 frees nothing and just rebuilds the bitmap. The 0 before the device says that
    // the volume has no wrapper around it.
    r.status = RepairVolumeBitmap(&r.header, 0, volume.Device(), &r.bitmapChanged, &r.freeCountChanged, fileIDToFree);
  }
  // The header is written to the image file after the loop device has gone out of scope, so the
  // two ways into the same bytes are not open together. A failed repair leaves the header in the
  // image alone.
  if (r.status == kNoErr && writeHeader) WriteImageHeader(image, r.header);
  return r;
}

// Goes through the geometry because the free count lies in different places, and has different
// widths, in the two formats.
uint32_t FreeBlocksOf(const VolumeInfoBlock& h) {
  VolumeGeometry g;
  EXPECT_EQ(GetVolumeGeometry(&h, &g), kNoErr);
  return g.freeBlocks;
}

// The bits of blocks 0 .. total-1 (the padding after them is not the volume's).
std::vector<bool> Bits(const std::string& bitmap, uint32_t total) {
  // The bitmap must hold at least total bits, which is not checked here: 1000 blocks need 125
  // bytes.
  std::vector<bool> bits(total);
  for (uint32_t b = 0; b < total; ++b) bits[b] = TestBit(reinterpret_cast<const uint8_t*>(bitmap.data()), b);
  return bits;
}

uint32_t TotalBlocksOf(const std::string& image) {
  const VolumeInfoBlock h = ImageHeader(image);
  VolumeGeometry g;
  EXPECT_EQ(GetVolumeGeometry(&h, &g), kNoErr);
  return g.totalBlocks;
}

struct Volume {
  std::string name;
  std::string image;
};

// The Mac-made volumes, mkfs.hfsplus volumes and an hfsutils volume; with a selection, only
// the volumes it names.
std::vector<Volume> RealVolumes(const TempDir& dir, const std::set<std::string>& only = {}) {
  // An empty selection means every volume. A name that matches none is passed over without a
  // failure, so selections have to use the exact names.
  auto wanted = [&](const std::string& name) { return only.empty() || only.count(name) > 0; };
  std::vector<Volume> volumes;
  for (const MacImage& image : MacMadeImages())
    if (wanted(image.name)) volumes.push_back({image.name, UnpackImage(image, dir)});
  for (auto [name, kind] : {std::pair{"mkfs plain", VolumeKind::Plain}, std::pair{"mkfs journaled", VolumeKind::Journaled},
                            std::pair{"mkfs HFSX", VolumeKind::CaseSensitive}}) {
    if (!wanted(name)) continue;
    VolumeSpec spec;
    spec.kind = kind;
    volumes.push_back({name, dir / (std::string(name) + ".img")});
    MakeVolume(volumes.back().image, spec);
  }
  std::vector<HfsItem> items;
  // File0 is empty and File11 has 7700 bytes. Each has its own letter, so mixed up contents would
  // be noticed.
  for (int i = 0; i < 12; ++i) items.push_back({"File" + std::to_string(i), false, std::string(700 * i, char('a' + i))});
  if (wanted("hfsutils classic")) {
    volumes.push_back({"hfsutils classic", dir / "classic.img"});
    MakeClassicHFSWithFiles(volumes.back().image, 4 << 20, "Classic", items);
  }
  return volumes;
}

TEST(VolumeBitmapRepair, AVolumeWhoseBitmapIsRightIsLeftAsItWas) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  for (const Volume& v : RealVolumes(dir)) {
    SCOPED_TRACE(v.name);
    // The whole image is kept, not just the bitmap, so a write anywhere on the volume would show.
    const std::string before = ReadFileBytes(v.image);
    // The header is not written back, so a difference afterwards can come from the repair alone.
    const RepairResult r = Repair(v.image, 0, false);
    ASSERT_EQ(r.status, kNoErr);
    EXPECT_FALSE(r.bitmapChanged);
    EXPECT_FALSE(r.freeCountChanged);
    EXPECT_EQ(FreeBlocksOf(r.header), FreeBlocksOf(ImageHeader(v.image)));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
    EXPECT_TRUE(ReadFileBytes(v.image) == before) << "the image was written";
  }
}

TEST(VolumeBitmapRepair, ALostBitmapAndAWrongFreeCountAreRebuilt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  for (const Volume& v : RealVolumes(dir, {"hfsp-small.img", "hfsplus_zlib.partition4.hfs",
                                           "test-disk-image-hfsp-j-c.partition4.hfsx", "mkfs journaled",
                                           "hfsutils classic"})) {
    SCOPED_TRACE(v.name);
    const uint32_t total = TotalBlocksOf(v.image);
    // The bitmap and the free count are saved before the damage and serve as the expected result
    // of the rebuild.
    const std::string bitmap = ImageBitmap(v.image);
    const uint32_t free = FreeBlocksOf(ImageHeader(v.image));
    WriteImageBitmap(v.image, std::string(bitmap.size(), '\0'));
    VolumeInfoBlock wrong = ImageHeader(v.image);
    // Classic HFS keeps the free count in 16 bits, so it takes another store at another offset. A
    // count of total - 1 is wrong on these volumes, whose own structures take more than one block.
    if (VolumeInfoSignature(wrong) == mdb::kHFSSignature) {
      StoreU16(wrong.bytes + mdb::kFreeBks, uint16_t(total - 1));
    } else {
      StoreU32(wrong.bytes + vhdr::kFreeBlocks, total - 1);
    }
    WriteImageHeader(v.image, wrong);
    // If the volume passed at this point, its passing after the repair would prove nothing.
    ASSERT_FALSE(Fsck(v.image).ok);

    const RepairResult r = Repair(v.image, 0);
    ASSERT_EQ(r.status, kNoErr);
    EXPECT_TRUE(r.bitmapChanged);
    EXPECT_TRUE(r.freeCountChanged);
    EXPECT_EQ(FreeBlocksOf(r.header), free);
    // Compared block by block, since bits after the last block may differ without harm.
    EXPECT_EQ(Bits(ImageBitmap(v.image), total), Bits(bitmap, total));
    const FsckVerdict verdict = Fsck(v.image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
}

// Looks the file up by its ID and copies both forks out of the catalog record. The offsets are
// those of an HFS Plus file record, so this does not suit a classic volume. The volume is opened
// for each call, so the result reflects the image as it is at that moment.
void ReadForks(const std::string& image, uint32_t cnid, HFSPlusForkData* data, HFSPlusForkData* rsrc) {
  OpenedVolume volume(image, true);
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  EXPECT_EQ(GetCatalogRecordByID(volume.Trees().Catalog(), true, cnid, nullptr, record, 0), kNoErr);
  *data = LoadHFSPlusForkData(record + hfspluscat::kDataFork);
  *rsrc = LoadHFSPlusForkData(record + hfspluscat::kResourceFork);
}

TEST(VolumeBitmapRepair, FreeingAFileEmptiesItsForksAndClearsItsBlocks) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const uint32_t freed = 20;  // hello.txt
  // Contents of the other files, read before the repair. IDs below 16 belong to the volume's own
  // files and are left out.
  std::map<uint64_t, std::string> others;
  for (const FlsEntry& e : Fls(image))
    if (e.type == "r/r" && e.inode >= 16 && e.inode != freed) others[e.inode] = Icat(image, e.inode);
  // Without other files, or with nothing in the file to free, the comparisons at the end would
  // pass without testing anything.
  ASSERT_FALSE(others.empty());
  ASSERT_FALSE(Icat(image, freed).empty());
  HFSPlusForkData data, rsrc;
  ReadForks(image, freed, &data, &rsrc);
  ASSERT_GT(data.extents[0].blockCount, 0u);
  const uint32_t total = TotalBlocksOf(image);
  const uint32_t free = FreeBlocksOf(ImageHeader(image));

  const RepairResult r = Repair(image, freed);
  ASSERT_EQ(r.status, kNoErr);
  EXPECT_TRUE(r.bitmapChanged);
  EXPECT_TRUE(r.freeCountChanged);
  // The free count grows by the blocks of both forks, so the resource fork has to be released
  // along with the data fork.
  EXPECT_EQ(FreeBlocksOf(r.header), free + data.totalBlocks + rsrc.totalBlocks);
  const std::vector<bool> bits = Bits(ImageBitmap(image), total);
  for (uint32_t b = 0; b < data.extents[0].blockCount; ++b) EXPECT_FALSE(bits[data.extents[0].startBlock + b]);

  HFSPlusForkData after, afterRsrc;
  ReadForks(image, freed, &after, &afterRsrc);
  // The catalog record stays and only its forks become empty, which is why the lookup by ID still
  // works.
  EXPECT_EQ(after.logicalSize, 0u);
  EXPECT_EQ(after.totalBlocks, 0u);
  EXPECT_TRUE(IsExtentRecordEmpty(after.extents));
  EXPECT_TRUE(IsExtentRecordEmpty(afterRsrc.extents));
  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // The file can still be read by its ID, as a file without contents.
  EXPECT_EQ(Icat(image, freed), "");
  for (const auto& [cnid, bytes] : others) EXPECT_EQ(Icat(image, cnid), bytes) << cnid;
}

// Overflow extent records of one file in the raw extents file.
int OverflowRecordsOf(const std::string& image, uint32_t fileID) {
  int count = 0;
  // The callback answers false for every record, so the walk goes through the leaves without
  // changing any.
  EditLeafRecord(image, TreeKind::Extents, [&](uint8_t* record, size_t) {
    // In an HFS Plus extent key the file ID follows the key length, the fork type and a pad byte,
    // at offset 4. Records of both forks are counted.
    if (LoadBE32(record + 4) == fileID) ++count;
    return false;
  });
  return count;
}

TEST(VolumeBitmapRepair, FreeingAFileInTwentyExtentsDeletesItsOverflowRecords) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  std::string bytes;
  for (int i = 0; bytes.size() < 20 * 4096; ++i) bytes += "block data " + std::to_string(i) + "\n";
  // The text is cut 100 bytes short of 20 blocks, which leaves the last block partly filled and
  // still needs all 20.
  bytes.resize(20 * 4096 - 100);
  // Fork type 0 is the data fork, and at most one block per extent turns 20 blocks into 20
  // extents.
  const std::vector<BlockRun> runs = ReplaceFork(image, 20, 0, bytes, 1);
  ASSERT_EQ(runs.size(), 20u);
  // The catalog record holds the first 8 extents. The other 12 go to overflow records of 8 extents
  // each: one full, one with 4.
  ASSERT_EQ(OverflowRecordsOf(image, 20), 2);
  ASSERT_TRUE(Fsck(image).ok) << Fsck(image).output;
  ASSERT_EQ(Icat(image, 20), bytes);
  // Taken after the fork was replaced, so the 20 blocks are already counted as used and must all
  // come back.
  const uint32_t free = FreeBlocksOf(ImageHeader(image));

  const RepairResult r = Repair(image, 20);
  ASSERT_EQ(r.status, kNoErr);
  EXPECT_EQ(FreeBlocksOf(r.header), free + 20);
  // Emptying the catalog record is not enough: overflow records left behind would still claim 12
  // blocks for the file.
  EXPECT_EQ(OverflowRecordsOf(image, 20), 0);
  const std::vector<bool> bits = Bits(ImageBitmap(image), TotalBlocksOf(image));
  // The runs are one block long, so testing the start covers all of a run.
  for (const BlockRun& run : runs) EXPECT_FALSE(bits[run.start]) << run.start;
  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(Icat(image, 20), "");
}

TEST(VolumeBitmapRepair, FreeingAClassicHFSFileLeavesTheOthersReadable) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string image = dir / "classic.img";
  std::vector<HfsItem> items;
  // The sizes run from 1500 to 9000 bytes, so every file has blocks of its own that the repair
  // must keep or release.
  for (int i = 0; i < 6; ++i) items.push_back({"File" + std::to_string(i), false, std::string(1500 * (i + 1), char('k' + i))});
  MakeClassicHFSWithFiles(image, 4 << 20, "Classic", items);
  // hfsutils' CNIDs follow the order of creation from 16 on.
  const uint32_t freed = 18;  // File2
  const uint32_t free = FreeBlocksOf(ImageHeader(image));
  const RepairResult r = Repair(image, freed);
  ASSERT_EQ(r.status, kNoErr);
  EXPECT_TRUE(r.bitmapChanged);
  // How many blocks 4500 bytes take depends on the block size hfsutils chose, so the test asks for
  // a gain and not for an exact number.
  EXPECT_GT(FreeBlocksOf(r.header), free);
  const FsckVerdict verdict = Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(HfsCat(image, "File" + std::to_string(i)), i == 2 ? "" : items[i].data) << i;
}

TEST(VolumeBitmapRepair, BlocksAFreedFileSharesWithAnotherStayInUse) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const uint32_t freed = 20, sharer = 22;  // hello.txt, files/first
  HFSPlusForkData freedData, rsrc, sharerData;
  ReadForks(image, freed, &freedData, &rsrc);
  ReadForks(image, sharer, &sharerData, &rsrc);
  // The damage below makes the other file claim this one block, so the freed file must have no
  // second one.
  ASSERT_EQ(freedData.totalBlocks, 1u);
  // The other file's data fork claims the freed file's block as well (damage as found on disks).
  const bool edited = EditLeafRecord(image, TreeKind::Catalog, [&](uint8_t* record, size_t size) {
    uint8_t* data = record + RecordDataOffset(record, true);
    // The size is tested first, so the type and the file ID are read only from a record long
    // enough to hold them. Folder and thread records, and files other than the sharer, are left as
    // they are.
    if (size < RecordDataOffset(record, true) + hfspluscat::kFileRecordSize ||
        int16_t(LoadBE16(data)) != hfspluscat::kFileRecord || LoadBE32(data + hfspluscat::kFileID) != sharer)
      return false;
    uint8_t* fork = data + hfspluscat::kDataFork;
    // An extent is 8 bytes, a start and a count, so the second slot begins at 8 and its count is
    // at 12. The block total rises by one to agree with the added extent.
    StoreBE32(fork + hfsplusfork::kTotalBlocks, sharerData.totalBlocks + 1);
    StoreBE32(fork + hfsplusfork::kExtents + 8, freedData.extents[0].startBlock);
    StoreBE32(fork + hfsplusfork::kExtents + 12, 1);
    return true;
  });
  ASSERT_TRUE(edited);
  // The fork was read before the edit. Its second slot must have been empty, or the edit would
  // have replaced a real extent instead of adding one.
  ASSERT_EQ(sharerData.extents[1].blockCount, 0u);

  const RepairResult r = Repair(image, freed);
  ASSERT_EQ(r.status, kNoErr);
  const std::vector<bool> bits = Bits(ImageBitmap(image), TotalBlocksOf(image));
  // The bitmap follows from what the remaining files claim. The sharer still claims this block, so
  // clearing it would let the block be handed out a second time.
  EXPECT_TRUE(bits[freedData.extents[0].startBlock]);
  HFSPlusForkData after;
  ReadForks(image, freed, &after, &rsrc);
  // The freed file loses its claim all the same; sharing protects the block, not the file's
  // extents.
  EXPECT_EQ(after.logicalSize, 0u);
  EXPECT_TRUE(IsExtentRecordEmpty(after.extents));
}

TEST(VolumeBitmapRepair, AMountedVolumeIsRefused) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  // An ext2 volume can be mounted whether or not the system supports HFS. The header passed later
  // comes from an HFS Plus image and is valid, so the refusal is due to the mount alone.
  const std::string ext2 = dir / "ext2.img";
  CreateSparseFile(ext2, 8 << 20);
  ASSERT_EQ(RunCommand({"mke2fs", "-q", "-F", ext2}).exitCode, 0);
  LoopDevice loop(ext2);
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  const std::string mountPoint = dir / "mnt";
  ASSERT_EQ(RunCommand({"mkdir", mountPoint}).exitCode, 0);
  // Mounted read-only, and still refused: a mounted file system may hold its own copy of what the
  // repair would change.
  ASSERT_EQ(RunCommand({"mount", "-o", "ro", loop.Path(), mountPoint}).exitCode, 0);
  VolumeInfoBlock header = ImageHeader(UnpackImage(MacMadeImage("hfsp-small.img"), dir));
  // Both flags start as true, so the checks below prove that a refused repair clears them.
  bool changed = true, freeChanged = true;
  // The status is kept and checked after the unmount, so a failed expectation cannot leave the
  // volume mounted when the loop device and the folder are removed.
  const StatusCode status = RepairVolumeBitmap(&header, 0, volume.Device(), &changed, &freeChanged, 0);
  RunCommand({"umount", mountPoint});
  EXPECT_EQ(status, kVolumeMountedErr);
  EXPECT_FALSE(changed);
  EXPECT_FALSE(freeChanged);
  // A missing header or a missing result flag is refused as a bad parameter.
  EXPECT_EQ(RepairVolumeBitmap(nullptr, 0, volume.Device(), &changed, &freeChanged, 0), kParamErr);
  EXPECT_EQ(RepairVolumeBitmap(&header, 0, volume.Device(), nullptr, &freeChanged, 0), kParamErr);
}

TEST(VolumeBitmapRepair, ACatalogWhoseLeavesLoopIsRefusedAndTheBitmapNotWritten) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  EditTreeFile(image, TreeKind::Catalog, [](std::string& file, const BTreeHeader& header) {
    // With a single leaf the link would lead from the node to itself, which is a different loop
    // from the one meant here.
    EXPECT_NE(header.firstLeafNode, header.lastLeafNode);
    // The last leaf now leads back to the first, so a walk that follows forward links until there
    // is none would not end.
    StoreBE32(&file[uint64_t(header.lastLeafNode) * header.nodeSize + btnode::kFLink], header.firstLeafNode);
    return true;
  });
  const std::string bitmap = ImageBitmap(image);
  // The bitmap is zeroed first, so one written from the part of the catalog already read would be
  // seen below.
  WriteImageBitmap(image, std::string(bitmap.size(), '\0'));
  const RepairResult r = Repair(image, 0, false);
  EXPECT_EQ(r.status, kBTInvalidNodeErr);
  // The bitmap may be written only after the whole catalog has been read, since blocks of files
  // not yet reached would be marked free.
  EXPECT_EQ(ImageBitmap(image), std::string(bitmap.size(), '\0'));
}

}  // namespace
}  // namespace bwtest

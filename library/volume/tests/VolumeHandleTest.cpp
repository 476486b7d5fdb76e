// The volume handle on real volumes: an image file opened directly and the same image through a
// loop device read the same volume (sectors, header, catalog records of every item The Sleuth
// Kit lists); the wrapper around an embedded HFS Plus volume and the journal are found; two
// handles in one process are two volumes with their own writes and error counters; names and
// paths that are no device or image are refused where they enter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FaultyDisk.h"
#include "Fixtures.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "volume/CatalogLookup.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeTrees.h"

namespace bwtest {
namespace {

std::string ReadSectorsOf(VolumeHandle& handle, uint64_t first, uint64_t count) {
  std::string bytes(count * kDiskSectorSize, '\0');
  EXPECT_EQ(handle.Device().ReadSectors(bytes.data(), first, count, nullptr, false), kNoErr) << handle.Label();
  return bytes;
}

// Every CNID of the listing found in the handle's catalog; the records, as found, appended.
std::vector<std::string> CatalogRecordsOf(VolumeHandle& handle, const std::vector<FlsEntry>& items) {
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(handle.Device(), VolumeKindWanted::HFSPlus), kNoErr) << handle.Label();
  std::vector<std::string> records;
  if (!trees.IsOpen()) return records;
  for (const FlsEntry& item : items) {
    // The special files have no catalog records of their own.
    if (item.deleted || item.inode > UINT32_MAX || item.path.rfind('$', 0) == 0) continue;
    std::vector<uint8_t> record(kCatalogRecordBufferSize);
    uint16_t size = 0;
    const StatusCode status = GetCatalogRecordByID(trees.Catalog(), true, uint32_t(item.inode), nullptr,
                                                   record.data(), 0, &size);
    EXPECT_EQ(status, kNoErr) << handle.Label() << " " << item.path;
    records.emplace_back(reinterpret_cast<const char*>(record.data()), size);
  }
  return records;
}

TEST(VolumeHandleTest, ImageFileAndLoopDeviceReadTheSameVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  for (const char* name : {"hfsp-many2.img", "test-disk-image-hfsp-j-c.partition4.hfsx"}) {
    SCOPED_TRACE(name);
    const std::string image = UnpackImage(MacMadeImage(name), dir);
    const std::vector<FlsEntry> items = Fls(image);
    ASSERT_FALSE(items.empty());
    LoopDevice loop(image, {.readOnly = true});

    VolumeHandle fromImage, fromDevice;
    ASSERT_EQ(fromImage.OpenImage(image.c_str()), kNoErr);
    ASSERT_EQ(fromDevice.OpenDevice(loop.Name().c_str()), kNoErr);
    EXPECT_TRUE(fromImage.IsImageFile());
    EXPECT_STREQ(fromImage.DeviceName(), "");
    EXPECT_EQ(fromDevice.DeviceName(), loop.Name());
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(fromImage.SectorCount(), uint64_t(st.st_size) / 512);
    EXPECT_EQ(fromDevice.SectorCount(), fromImage.SectorCount());

    // The first sectors, an unaligned run and the last sectors hold the file's own bytes.
    const std::string bytes = ReadFileBytes(image);
    const uint64_t last = fromImage.SectorCount() - 3;
    for (auto [first, count] : {std::pair<uint64_t, uint64_t>{0, 16}, {7, 9}, {last, 3}}) {
      EXPECT_TRUE(ReadSectorsOf(fromImage, first, count) == bytes.substr(first * 512, count * 512)) << first;
      EXPECT_TRUE(ReadSectorsOf(fromDevice, first, count) == bytes.substr(first * 512, count * 512)) << first;
    }
    const std::vector<std::string> viaImage = CatalogRecordsOf(fromImage, items);
    EXPECT_GE(viaImage.size(), 5u);
    EXPECT_TRUE(viaImage == CatalogRecordsOf(fromDevice, items));
    EXPECT_EQ(fromImage.ReadErrorCount(), 0u);
    EXPECT_EQ(fromDevice.ReadErrorCount(), 0u);
  }
}

TEST(VolumeHandleTest, FindsTheWrapperAndTheJournal) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  struct Case {
    VolumeKind kind;
    bool wrapped;
    bool journaled;
  };
  for (const Case& c : {Case{VolumeKind::Plain, false, false}, Case{VolumeKind::Wrapped, true, false},
                        Case{VolumeKind::Journaled, false, true}, Case{VolumeKind::ClassicHFS, false, false}}) {
    SCOPED_TRACE(int(c.kind));
    const std::string image = dir / ("v" + std::to_string(int(c.kind)) + ".img");
    MakeVolume(image, {.kind = c.kind, .sizeBytes = 16ull << 20});
    VolumeHandle handle;
    ASSERT_EQ(handle.OpenImage(image.c_str()), kNoErr);
    EXPECT_EQ(handle.Wrapper().wrapped, c.wrapped);
    if (c.wrapped) {
      EXPECT_GT(handle.VolumeOffset(), 0u);
      EXPECT_LE(handle.VolumeOffset() + handle.Wrapper().embeddedSectors, handle.SectorCount());
      // The wrapper's allocation as its master directory block gives it, and the embedded
      // extent in its blocks from the first one on.
      const std::string mdbSector = ReadSectorsOf(handle, 2, 1);
      const auto* m = reinterpret_cast<const uint8_t*>(mdbSector.data());
      const EmbeddedVolumeGeometry& w = handle.Wrapper();
      EXPECT_EQ(w.firstSector, LoadBE16(m + mdb::kAlBlSt));
      EXPECT_EQ(w.blockSize, LoadBE32(m + mdb::kAlBlkSiz));
      ASSERT_GE(w.blockSize, 512u);
      EXPECT_EQ(w.embeddedStart, w.firstSector + uint64_t(LoadBE16(m + mdb::kEmbedExtent)) * (w.blockSize / 512));
      EXPECT_EQ(w.embeddedSectors, uint64_t(LoadBE16(m + mdb::kEmbedExtent + 2)) * (w.blockSize / 512));
      // The HFS Plus header lies two sectors into the embedded volume.
      const std::string header = ReadSectorsOf(handle, handle.VolumeOffset() + 2, 1);
      EXPECT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(header.data())), kSignatureHFSPlus);
    } else {
      EXPECT_EQ(handle.VolumeOffset(), 0u);
    }
    // Sector 2 as the handle read it, until it is told that the sector may have been written.
    uint8_t held[kVolumeInfoBlockSize] = {};
    ASSERT_TRUE(handle.PrimarySector(held));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(held), sizeof held), ReadSectorsOf(handle, 2, 1));
    handle.ForgetPrimarySector();
    EXPECT_FALSE(handle.PrimarySector(held));
    handle.LocateVolume();
    EXPECT_TRUE(handle.PrimarySector(held));
    EXPECT_EQ(handle.Wrapper().wrapped, c.wrapped);
    // mkfs.hfsplus places the info block and leaves the journal header to the first mount.
    uint64_t infoBlock = 0, infoSector = 0, embedded = 9;
    EXPECT_EQ(handle.Journal().GetJournalInfo(&infoBlock, &infoSector, &embedded), c.journaled);
    if (c.journaled) {
      EXPECT_EQ(embedded, 0u);
    }
  }
  // A journal that macOS wrote: its header is read through the handle, its ring is empty.
  const std::string mac = UnpackImage(MacMadeImage("test-disk-image-hfsp-j.partition4.hfs"), dir);
  VolumeHandle handle;
  ASSERT_EQ(handle.OpenImage(mac.c_str()), kNoErr);
  uint64_t infoBlock = 0, infoSector = 0, embedded = 9;
  ASSERT_TRUE(handle.Journal().GetJournalInfo(&infoBlock, &infoSector, &embedded));
  EXPECT_EQ(infoSector, 16u);
  bool external = true;
  ASSERT_TRUE(handle.Journal().ReadJournalHeader(&external));
  EXPECT_FALSE(external);
  EXPECT_EQ(handle.Journal().JournalStartSector(), 24u);
  EXPECT_FALSE(handle.Journal().HasTransactions());
}

TEST(VolumeHandleTest, TwoVolumesInOneProcessKeepTheirOwnWrites) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string a = dir / "a.img", b = dir / "b.img";
  MakeVolume(a, {.sizeBytes = 8ull << 20, .name = "First"});
  MakeVolume(b, {.kind = VolumeKind::Journaled, .sizeBytes = 12ull << 20, .name = "Second"});
  const std::string bBefore = ReadFileBytes(b);
  VolumeHandle first, second;
  ASSERT_EQ(first.OpenImage(a.c_str()), kNoErr);
  ASSERT_EQ(second.OpenImage(b.c_str()), kNoErr);
  EXPECT_NE(first.SectorCount(), second.SectorCount());

  // A write through one handle (and through a reader made from it) reaches its image alone.
  std::string sector(512, 'x');
  ASSERT_EQ(first.Device().WriteSectors(sector.data(), 100, 1, nullptr, true), kNoErr);
  DiskDevice copy(first.Device());
  sector.assign(512, 'y');
  ASSERT_EQ(copy.WriteSectors(sector.data(), 101, 1, nullptr, false), kNoErr);
  const std::string aAfter = ReadFileBytes(a);
  EXPECT_EQ(aAfter.substr(100 * 512, 512), std::string(512, 'x'));
  EXPECT_EQ(aAfter.substr(101 * 512, 512), std::string(512, 'y'));
  EXPECT_TRUE(ReadFileBytes(b) == bBefore);
  const FsckVerdict verdict = Fsck(b);
  EXPECT_TRUE(verdict.ok) << verdict.output;

  // Each reads its own header.
  VolumeTrees treesA, treesB;
  ASSERT_EQ(treesA.Open(first.Device(), VolumeKindWanted::HFSPlus), kNoErr);
  ASSERT_EQ(treesB.Open(second.Device(), VolumeKindWanted::HFSPlus), kNoErr);
  EXPECT_NE(LoadU32(treesA.Header()->bytes + vhdr::kTotalBlocks), LoadU32(treesB.Header()->bytes + vhdr::kTotalBlocks));
  EXPECT_FALSE(first.Journal().GetJournalInfo(nullptr, nullptr, nullptr));
  EXPECT_TRUE(second.Journal().GetJournalInfo(nullptr, nullptr, nullptr));
}

TEST(VolumeHandleTest, ErrorsCountOnTheHandleTheyHappenedOn) {
  BW_REQUIRE_FAULTY_DISK();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string bad = dir / "bad.img", good = dir / "good.img";
  MakeVolume(bad, {.sizeBytes = 8ull << 20});
  MakeVolume(good, {.sizeBytes = 8ull << 20});
  FaultyDisk disk(bad);
  VolumeHandle failing, healthy;
  ASSERT_EQ(failing.OpenDevice(disk.Name().c_str()), kNoErr);
  ASSERT_EQ(healthy.OpenImage(good.c_str()), kNoErr);
  EXPECT_EQ(failing.ReadErrorCount(), 0u);

  disk.FailReads(1 << 20, 4096, -1);
  std::string buffer(4096, '\0');
  EXPECT_NE(failing.Device().ReadSectors(buffer.data(), 2048, 8, nullptr, false), kNoErr);
  EXPECT_EQ(healthy.Device().ReadSectors(buffer.data(), 2048, 8, nullptr, false), kNoErr);
  EXPECT_EQ(failing.ReadErrorCount(), 1u);
  // A reader made from the handle's device counts into the handle; a verified read tries three times.
  DiskDevice reader(failing.Device());
  std::string second(4096, '\0');
  EXPECT_NE(reader.ReadSectors(buffer.data(), 2048, 8, second.data(), true), kNoErr);
  EXPECT_EQ(failing.ReadErrorCount(), 4u);
  EXPECT_EQ(failing.WriteErrorCount(), 0u);
  EXPECT_EQ(healthy.ReadErrorCount(), 0u);
  EXPECT_EQ(healthy.WriteErrorCount(), 0u);

  disk.ClearFaults();
  disk.FailWrites(1 << 20, 4096, -1);
  std::string sector(512, 'w');
  EXPECT_NE(failing.Device().WriteSectors(sector.data(), 2048, 1, nullptr, false), kNoErr);
  EXPECT_EQ(failing.WriteErrorCount(), 3u);  // every write makes three attempts
  EXPECT_EQ(healthy.WriteErrorCount(), 0u);
  failing.ResetErrorCounts();
  EXPECT_EQ(failing.ReadErrorCount(), 0u);
  EXPECT_EQ(reader.ErrorCounts().reads, 0u);
}

TEST(VolumeHandleTest, RefusesWhatIsNoDeviceOrImage) {
  TempDir dir;
  const std::string image = dir / "image.img";
  WriteFileBytes(image, std::string(64 * 512, '\0'));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink(image.c_str(), (dir / "link").c_str()), 0);
  WriteFileBytes(dir / "empty.img", "");

  // Kernel names: anything with a path, a dot name, control characters, too long, not listed.
  for (const std::string& name :
       {std::string(), std::string("/dev/null"), std::string("null"), std::string("../loop0"), std::string("."),
        std::string(".."), std::string("loop0 "), std::string("loop0\n"), std::string("no-such-device"),
        std::string(200, 'l'), image, std::string("x; touch ") + (dir / "injected")}) {
    SCOPED_TRACE(name);
    VolumeHandle handle;
    EXPECT_EQ(handle.OpenDevice(name.c_str()), kInvalidArgumentErr);
    EXPECT_FALSE(handle.IsOpen());
  }
  VolumeHandle handle;
  EXPECT_EQ(handle.OpenDevice(nullptr), kInvalidArgumentErr);

  // Image paths: only a regular file that is there and has sectors.
  for (const std::string& path : {std::string(), dir / "fifo", dir / "folder", dir / "link", std::string("/dev/null"),
                                  dir / "missing.img", dir / "empty.img"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(handle.OpenImage(path.c_str()), kNoErr);
    EXPECT_FALSE(handle.IsOpen());
  }
  struct stat st {};
  EXPECT_NE(stat((dir / "injected").c_str(), &st), 0);

  // A refused open leaves a handle that was open closed; a good one opens it again.
  ASSERT_EQ(handle.OpenImage(image.c_str()), kNoErr);
  EXPECT_EQ(handle.SectorCount(), 64u);
  EXPECT_EQ(handle.OpenDevice("no-such-device"), kInvalidArgumentErr);
  EXPECT_FALSE(handle.IsOpen());
  std::string buffer(512, '\0');
  EXPECT_NE(handle.Device().ReadSectors(buffer.data(), 0, 1, nullptr, false), kNoErr);
}

}  // namespace
}  // namespace bwtest

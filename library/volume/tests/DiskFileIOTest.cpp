// Files of disk extents on real loop devices: the mapping of file sectors to disk sectors
// across extents and holes, writes that skip holes, maps of many extents, the block view,
// and the forks of the Mac-made volumes read as The Sleuth Kit reads them, through a loop
// device over the volume image, through a partition of a disk image, and on a device with
// 4096-byte sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "volume/DiskFileBlockIOClass.h"
#include "volume/DiskFileIOClass.h"
#include "DiskTestSupport.h"
#include "Fixtures.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "VolumeForks.h"

namespace bwtest {
namespace {

// Checks file I/O through extent maps by predicting the bytes from first principles. A test puts a
// patterned image behind a loop device, opens a file object on a list of extents, and states the
// result as a list of disk sectors, which Sectors and Join build and PatternOf turns into bytes.
// Writes are judged on the backing image itself, not by reading back through the class under test.
// The fork test at the end swaps the pattern for real volumes and takes its expected bytes from
// icat. Tests that touch a device first check that loop devices are available, then reset the
// shared disk state.
constexpr uint64_t kImageBytes = 1 << 20;  // 2048 sectors of a pattern
// Used in expected lists alone, which are signed so that -1 cannot collide with a disk sector.
// Extents given to the code under test mark a hole with kHoleSector instead.
constexpr int64_t kZeroSector = -1;

// With n left out, everything from the offset on is taken. An explicit n is not checked against
// the vector, so from + n must stay within it.
std::string Bytes(const std::vector<char>& v, size_t from = 0, size_t n = std::string::npos) {
  return std::string(v.data() + from, n == std::string::npos ? v.size() - from : n);
}

// What the listed sectors of a pattern image hold (kZeroSector: a sector of zeros).
std::string PatternOf(const std::vector<int64_t>& sectors) {
  std::string out;
  for (int64_t s : sectors) out += s == kZeroSector ? std::string(512, '\0') : PatternSector(uint64_t(s));
  return out;
}

std::vector<int64_t> Sectors(int64_t first, int64_t count) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// The order of the parts is the file order, not the disk order.
std::vector<int64_t> Join(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

struct PatternLoop {
  PatternLoop(bool sector4096 = false) : image(dir / "disk.img") {
    // The image has to exist at its full size before the loop device is attached to it.
    MakePatternImage(image, kImageBytes);
    LoopOptions options;
    options.sector4096 = sector4096;
    loop = std::make_unique<LoopDevice>(image, options);
  }
  std::string Name() const { return loop->Name(); }
  // Member order matters: the directory must exist before the image path is built from it, and
  // destruction in reverse order drops the loop device before the directory that holds its backing
  // file.
  TempDir dir;
  std::string image;
  std::unique_ptr<LoopDevice> loop;
};

TEST(DiskFileIO, ReadsFileSectorsAlongExtentsAndHoles) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  PatternLoop disk;
  const DiskExtent hole{kHoleSector, 4};
  struct Case {
    const char* name;
    std::vector<DiskExtent> extents;
    uint64_t first, count;
    StatusCode status;
    std::vector<int64_t> expected;  // the sectors the buffer holds afterwards
  };
  // In the first case file sectors 0..7 are disk 100..107 and 8..15 are 500..507. Ten sectors from
  // file sector 4 are therefore 104..107, then 500..505.
  const Case cases[] = {
      {"two extents", {{100, 8}, {500, 8}}, 4, 10, 0, Join({Sectors(104, 4), Sectors(500, 6)})},
      {"within one extent", {{100, 8}, {500, 8}}, 9, 3, 0, Sectors(501, 3)},
      {"a hole between", {{100, 8}, hole, {500, 8}}, 4, 16, 0,
       Join({Sectors(104, 4), std::vector<int64_t>(4, kZeroSector), Sectors(500, 8)})},
      {"a hole alone", {hole, {500, 8}}, 1, 2, 0, std::vector<int64_t>(2, kZeroSector)},
      {"an empty extent is passed over", {{100, 4}, {300, 0}, {700, 4}}, 2, 4, 0, Join({Sectors(102, 2), Sectors(700, 2)})},
      {"the first sector past the end", {{100, 8}, {500, 8}}, 16, 1, kFileExtentsErr, {}},
      // The runs before the end stay transferred.
      {"running past the end", {{100, 8}, {500, 8}}, 12, 8, kFileExtentsErr, Sectors(504, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool verify : {false, true}) {
      DiskFileIOClass file;
      ASSERT_EQ(OpenWith(file, disk.Name(), c.extents), 0);
      // The two fills differ from each other and from zeros, so a buffer that was never written,
      // or a hole that was not zeroed, fails the comparison.
      std::vector<char> buffer(c.count * 512, 'x'), second(c.count * 512, 'y');
      EXPECT_EQ(file.ReadSectors(buffer.data(), verify ? second.data() : nullptr, c.first, c.count, verify), c.status);
      const std::string expected = PatternOf(c.expected);
      // Only the sectors listed as expected are compared. Running past the end asks for 8 sectors
      // from 12, but only 12..15 exist, so 4 sectors (504..507) are checked; with an empty list
      // the status alone counts.
      EXPECT_EQ(Bytes(buffer, 0, expected.size()), expected);
      // The second buffer moved along with the first: it holds the same disk sectors (holes
      // only fill the first buffer).
      const bool hasHole = std::find(c.expected.begin(), c.expected.end(), kZeroSector) != c.expected.end();
      if (verify && c.status == 0 && !hasHole) {
        EXPECT_EQ(Bytes(second), expected);
      }
    }
  }
}

TEST(DiskFileIO, WritesAlongExtentsAndSkipsHoles) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "plain");
    // Each pass needs a new image, since the writes alter the pattern the expectation is built
    // from.
    PatternLoop disk;
    DiskFileIOClass file;
    ASSERT_EQ(OpenWith(file, disk.Name(), {{100, 4}, {kHoleSector, 4}, {600, 8}}), 0);
    std::string data;
    // Sector s is filled with one letter, 'a' for 0 up to 'p' for 15, so a misplaced sector shows.
    for (int s = 0; s < 16; ++s) data += std::string(512, char('a' + s));
    std::vector<char> scratch(data.size());
    ASSERT_EQ(file.WriteSectors(data.data(), verify ? scratch.data() : nullptr, 0, 16, verify), 0);

    std::string expected;
    for (uint64_t s = 0; s < kImageBytes / 512; ++s) {
      // File sectors 0..3 land on disk 100..103 and 4..7 fall into the hole and are dropped. The
      // second run thus starts at file sector 8: disk sector 600 must hold 'i'.
      if (s >= 100 && s < 104) expected += data.substr((s - 100) * 512, 512);
      else if (s >= 600 && s < 608) expected += data.substr((s - 600 + 8) * 512, 512);
      else expected += PatternSector(s);
    }
    // Comparing the whole image also catches stray writes outside the extents.
    EXPECT_TRUE(ReadFileBytes(disk.image) == expected);
    // The map covers 16 sectors, and 10 + 8 = 18 runs past them.
    EXPECT_EQ(file.WriteSectors(data.data(), nullptr, 10, 8, false), kFileExtentsErr);
  }
}

TEST(DiskFileIO, AMapOfManyExtentsKeepsThemInOrderInChunksOfTen) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  PatternLoop disk;
  std::vector<DiskExtent> extents;
  std::vector<int64_t> sectors;
  for (int i = 0; i < 25; ++i) {
    // Starts fall from 1500 to 300 while lengths cycle through 1, 2, 3, so a map that sorted its
    // extents by disk position would fail. The steps of 50 keep extents from touching and being
    // joined.
    extents.push_back({uint64_t(1500 - 50 * i), uint64_t(1 + i % 3)});
    for (int s = 0; s < 1 + i % 3; ++s) sectors.push_back(1500 - 50 * i + s);
  }
  DiskFileIOClass file;
  ASSERT_EQ(OpenWith(file, disk.Name(), extents), 0);
  ASSERT_EQ(file.GetSectorCount(), sectors.size());

  const ExtentMapHead* map = file.GetExtentMap();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->mExtentCount, 25);
  // Extents 0..9 and 10..19 fill the first two chunks, which leaves 20..24 for the third.
  const ExtentMapChunk* third = map->mFirstChunkPtr->mNextPtr->mNextPtr;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->mNextPtr, nullptr);
  EXPECT_EQ(third->mExtents[0].startSector, extents[20].startSector);

  for (size_t i = 0; i < sectors.size(); ++i) EXPECT_EQ(file.DiskSectorOf(i), uint64_t(sectors[i])) << i;
  // One sector past the end is answered with the hole marker, not with a status.
  EXPECT_EQ(file.DiskSectorOf(sectors.size()), kHoleSector);
  std::vector<char> buffer(sectors.size() * 512);
  ASSERT_EQ(file.ReadSectors(buffer.data(), nullptr, 0, sectors.size(), false), 0);
  EXPECT_TRUE(Bytes(buffer) == PatternOf(sectors));
}

TEST(DiskFileIO, AClosedFileAnswersTheFileExtentsErrorAndSaysWhy) {
  DiskStateReset reset;
  // The capture must be in place before the call whose message it is searched for.
  SharedLogCapture log;
  DiskFileIOClass file;
  SectorRun run{0, 1};
  EXPECT_EQ(file.ConvertExtentToDiskBlocks(&run), kFileExtentsErr);
  EXPECT_TRUE(LogHas(log, "DiskFileIOClass::ConvertExtentToDiskBlocks has NULL mExtentsMapPtr")) << log.Text();
  char buffer[512];
  EXPECT_EQ(file.ReadSectors(buffer, nullptr, 0, 1, false), kFileExtentsErr);
  // Appending does not open a file: without a map from Open there is nothing to extend.
  EXPECT_EQ(file.AppendExtent({0, 1}), kFileExtentsErr);
  EXPECT_EQ(file.GetSectorCount(), 0u);
  EXPECT_FALSE(file.IsJournalOverlayOn());
}

TEST(DiskFileBlockIO, BlocksAreRunsOfSectorsOfTheFileInUse) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (bool sector4096 : {false, true}) {
    SCOPED_TRACE(sector4096 ? "4096-byte sectors" : "512-byte sectors");
    PatternLoop disk(sector4096);
    DiskFileBlockIOClass io;
    // Extents count 512-byte sectors on both devices, so the same numbers are expected in both
    // passes. Starts and lengths are multiples of 8, which keeps them aligned to 4096-byte
    // sectors.
    ASSERT_EQ(io.Open(DiskDevice(disk.Name().c_str()), {16, 16}), 0);
    ASSERT_EQ(io.AppendExtent({800, 16}), 0);
    EXPECT_EQ(io.GetSectorCount(), 32u);
    // A 4096-byte block is 8 sectors: block 1 is file sector 8, disk 16 + 8 = 24. Block 2 is file
    // sector 16, the first of the second extent. The 32 sectors make blocks 0..3, so block 4 has
    // no place.
    EXPECT_EQ(io.SectorOfBlock(1, 4096), 24u);
    EXPECT_EQ(io.SectorOfBlock(2, 4096), 800u);
    EXPECT_EQ(io.SectorOfBlock(4, 4096), kHoleSector);
    // A block size that is not a multiple of 512 gives the hole marker here, whereas ReadBlocks
    // reports kParamErr for it.
    EXPECT_EQ(io.SectorOfBlock(1, 1000), kHoleSector);

    std::vector<char> buffer(2 * 4096);
    // Blocks 1 and 2 lie in different extents, so one call has to split the transfer.
    ASSERT_EQ(io.ReadBlocks(buffer.data(), nullptr, 1, 2, 4096, false), 0);
    EXPECT_TRUE(Bytes(buffer) == PatternOf(Join({Sectors(24, 8), Sectors(800, 8)})));
    EXPECT_EQ(io.ReadBlocks(buffer.data(), nullptr, 0, 1, 1000, false), kParamErr);
    EXPECT_EQ(io.ReadBlocks(buffer.data(), nullptr, 0, 1, 0, false), kParamErr);
    EXPECT_EQ(io.ReadBlocks(buffer.data(), nullptr, 3, 2, 4096, false), kFileExtentsErr);

    uint64_t count = 0, size = 0;
    EXPECT_EQ(io.GetDeviceGeometry(&count, &size), 0);
    // Geometry is in the device's own sectors, unlike the extents: 2048 of 512 bytes or 256 of
    // 4096.
    EXPECT_EQ(size, sector4096 ? 4096u : 512u);
    EXPECT_EQ(count * size, kImageBytes);
    EXPECT_FALSE(io.IsJournalOverlayOn());
    EXPECT_EQ(io.GetJournal(), nullptr);

    const std::string block(4096, 'B');
    ASSERT_EQ(io.WriteBlocks(block.data(), nullptr, 3, 1, 4096, false), 0);
    // Block 3 is file sector 24, the ninth sector of the second extent, hence disk sector 808.
    EXPECT_EQ(ReadRange(disk.image, 808 * 512, 4096), block);
  }
}

TEST(DiskFileBlockIO, ALentFileOutlivesTheBlockViewsClose) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  PatternLoop disk;
  DiskFileIOClass lent;
  ASSERT_EQ(lent.Open(DiskDevice(disk.Name().c_str()), {40, 8}, false), 0);
  {
    DiskFileBlockIOClass io;
    ASSERT_EQ(io.UseFileIO(&lent), 0);
    ASSERT_EQ(io.AppendExtent({900, 8}), 0);  // appends to the lent file
    EXPECT_EQ(io.GetSectorCount(), 16u);
    EXPECT_EQ(io.Close(), 0);
    std::vector<char> buffer(4096);
    // Close on the view leaves the lent file attached and open, so reads still work. Block 1 is
    // file sectors 8..15, all in the appended extent.
    ASSERT_EQ(io.ReadBlocks(buffer.data(), nullptr, 1, 1, 4096, false), 0);
    EXPECT_TRUE(Bytes(buffer) == PatternOf(Sectors(900, 8)));
  }
  // Checked after the inner scope, so the view's destructor has run as well as its Close.
  ASSERT_TRUE(lent.IsOpen());
  EXPECT_EQ(lent.GetSectorCount(), 16u);
  EXPECT_EQ(lent.DiskSectorOf(9), 901u);
}

// ---- the forks of real volumes ----

// The fork's first logicalSize bytes read through a DiskFileIOClass.
std::string ReadFork(const std::string& device, const std::vector<DiskExtent>& extents, uint64_t logicalSize,
                     bool overlay) {
  DiskFileIOClass file;
  // Failures come back as text, which then differs from the expected bytes. The extent list must
  // not be empty, or at(0) throws.
  if (file.Open(DiskDevice(device.c_str()), extents.at(0), overlay) != 0) return "open failed";
  for (size_t i = 1; i < extents.size(); ++i)
    if (file.AppendExtent(extents[i]) != 0) return "append failed";
  // Rounds up to whole sectors: 1000 bytes need (1000 + 511) / 512 = 2 sectors, and the surplus 24
  // bytes are cut off on return.
  const uint64_t sectors = (logicalSize + 511) / 512;
  std::vector<char> buffer(sectors * 512);
  const StatusCode status = file.ReadSectors(buffer.data(), nullptr, 0, sectors, false);
  if (status != 0) return "read failed with " + std::to_string(status);
  return Bytes(buffer, 0, logicalSize);
}

TEST(DiskFileIO, ForksOfTheMacMadeVolumesReadAsTheSleuthKitReadsThem) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  constexpr size_t kFilesPerVolume = 24;
  for (const MacImage& mac : MacMadeImages()) {
    SCOPED_TRACE(mac.name);
    TempDir dir;
    const std::string image = UnpackImage(mac, dir);
    const std::string bytes = ReadFileBytes(image);
    const VolumeLayout layout = ReadVolumeLayout(bytes);

    // The special files (the catalog of hfsp-many2 lies in 5 extents) and a spread of the
    // files with data, each with what icat reads.
    struct Fork {
      uint32_t id;
      uint64_t size;
      std::vector<DiskExtent> extents;
      std::string expected;
    };
    std::vector<Fork> forks;
    std::vector<const SpecialFile*> special;
    // The catalog comes first so that forks[0] is the catalog in the extent check below.
    for (const auto& [id, file] : {std::pair{4u, &layout.catalogFile}, std::pair{3u, &layout.extentsFile},
                                   std::pair{8u, &layout.attributesFile}}) {
      if (file->logicalSize == 0) continue;
      forks.push_back({id, file->logicalSize, SpecialFileExtents(layout, *file), {}});
      // Grows in step with forks, so special[i] belongs to forks[i] for every index below
      // special.size(). The fallback after icat relies on this.
      special.push_back(file);
    }
    if (mac.name == "hfsp-many2.img") {
      ASSERT_EQ(forks[0].extents.size(), 5u);
    }
    std::vector<VolumeFork> withData;
    for (const VolumeFork& f : DataForks(bytes))
      if (f.logicalSize != 0 && !f.extents.empty()) withData.push_back(f);
    // The limit sets a spread, not a hard cap: 100 files give step 4 and 25 reads, while 47 give
    // step 1 and all 47.
    const size_t step = withData.size() > kFilesPerVolume ? withData.size() / kFilesPerVolume : 1;
    for (size_t i = 0; i < withData.size(); i += step)
      forks.push_back({withData[i].fileID, withData[i].logicalSize, withData[i].extents, {}});
    // Without forks the loops below would pass without comparing anything.
    ASSERT_FALSE(forks.empty());
    // What icat reads of each, in one batch.
    std::vector<uint64_t> ids;
    // Results are matched to forks by index, so the ids must keep the order of forks.
    for (const Fork& f : forks) ids.push_back(f.id);
    std::vector<IcatRead> reads = IcatMany(image, ids);
    for (size_t i = 0; i < forks.size(); ++i) {
      if (reads[i].ok) {
        forks[i].expected = std::move(reads[i].bytes);
      } else if (i < special.size()) {
        // The Sleuth Kit reads no special file of a volume without files (hfsp-blank): there the
        // bytes come straight from the image at the header's extents.
        forks[i].expected = ReadSpecialFile(bytes, layout, *special[i]);
      } else {
        FAIL() << "icat failed on file " << forks[i].id << ": " << reads[i].error;
      }
    }

    // Every volume through a loop device; the largest and the one that came from a partitioned
    // disk image also through a partition and on a device with 4096-byte sectors.
    const bool allRoutes = mac.name == "hfsp-many2.img" || mac.name == "hfsplus_zlib.partition4.hfs";
    for (const RouteCase& route : kRoutes) {
      SCOPED_TRACE(route.name);
      if (route.route != Route::LoopDevice && !allRoutes) continue;
      // An image that does not divide into whole 4096-byte sectors is left out of this route.
      if (route.route == Route::Sector4096 && bytes.size() % 4096 != 0) continue;
      VolumeDevice device(image, route.route, dir);
      for (const Fork& f : forks) {
        SCOPED_TRACE("CNID " + std::to_string(f.id));
        // A length mismatch stops the test here, as a wrong expectation would make the byte
        // comparison meaningless.
        ASSERT_EQ(f.expected.size(), f.size);
        EXPECT_TRUE(ReadFork(device.Name(), f.extents, f.size, mac.journaled) == f.expected);
      }
    }
  }
}

}  // namespace
}  // namespace bwtest

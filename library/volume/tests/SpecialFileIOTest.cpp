// The special files of real volumes opened as files of disk extents: catalog, extents,
// attributes and allocation files of the Mac-made volumes, of mkfs.hfsplus volumes (inside an
// HFS wrapper too) and of an hfsutils classic HFS volume read through a loop device equal the
// bytes at the extents their headers name; files mapped to their logical size; extents past the
// volume's end refused; and allocation-block extents as sectors.
#include <gtest/gtest.h>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "CraftedVolumes.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "volume/SpecialFileIO.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Builds a header with just the fields the geometry needs; the rest stays zero, the free block
// count included.
VolumeInfoBlock PlusHeader(uint32_t blockSize, uint32_t totalBlocks) {
  VolumeInfoBlock h{};
  StoreU16(h.bytes + vhdr::kSignature, vhdr::kHFSPlusSignature);
  StoreU32(h.bytes + vhdr::kBlockSize, blockSize);
  StoreU32(h.bytes + vhdr::kTotalBlocks, totalBlocks);
  return h;
}

// A classic header also says where block 0 lies, as a 512-byte sector counted from the start of
// the volume. HFS Plus needs no such field, since its block 0 is the volume's start. The block
// total has 16 bits here against 32 there.
VolumeInfoBlock ClassicHeader(uint32_t blockSize, uint16_t totalBlocks, uint16_t firstBlockSector) {
  VolumeInfoBlock h{};
  StoreU16(h.bytes + mdb::kSigWord, mdb::kHFSSignature);
  StoreU32(h.bytes + mdb::kAlBlkSiz, blockSize);
  StoreU16(h.bytes + mdb::kNmAlBlks, totalBlocks);
  StoreU16(h.bytes + mdb::kAlBlSt, firstBlockSector);
  return h;
}

TEST(SpecialFileIO, ExtentsBecomeSectorsOfTheDevice) {
  struct Case {
    const char* name;
    VolumeInfoBlock header;
    uint64_t base;
    uint32_t start, count;
    uint64_t sector, sectors;
  };
  // A start sector is the base, plus the first block's sector on classic HFS, plus start times
  // sectors per block. Ten blocks of 8 sectors give 80, and 2128 with a base of 2048. Blocks of
  // 1536 bytes are 3 sectors, so block 4 behind sector 5 is 17. The last block of a huge volume
  // needs more than 32 bits for its sector, so the product has to be 64 bits wide.
  const Case cases[] = {
      {"HFS Plus, 4096-byte blocks", PlusHeader(4096, 1000), 0, 10, 3, 80, 24},
      {"HFS Plus at a volume offset", PlusHeader(4096, 1000), 2048, 10, 3, 2128, 24},
      {"HFS Plus, 512-byte blocks", PlusHeader(512, 1000), 0, 7, 2, 7, 2},
      {"HFS Plus, the last block of 2^32", PlusHeader(4096, 0xFFFFFFFF), 0, 0xFFFFFFFE, 1, 0xFFFFFFFEull * 8, 8},
      {"HFS, relative to drAlBlSt", ClassicHeader(1536, 1000, 5), 0, 4, 2, 5 + 12, 6},
      {"HFS inside a wrapper offset", ClassicHeader(512, 1000, 9), 100, 1, 1, 110, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskExtent out;
    // Classic extents have 16-bit fields, so start and count are narrowed; the values in the
    // classic cases fit.
    if (VolumeInfoSignature(c.header) == mdb::kHFSSignature) {
      HFSExtentToSectors(&c.header, c.base, {uint16_t(c.start), uint16_t(c.count)}, &out);
    } else {
      HFSPlusExtentToSectors(&c.header, c.base, {c.start, c.count}, &out);
    }
    EXPECT_EQ(out.startSector, c.sector);
    EXPECT_EQ(out.sectorCount, c.sectors);
  }
}

TEST(SpecialFileIO, GeometryOfAHeader) {
  VolumeGeometry g;
  VolumeInfoBlock plus = PlusHeader(4096, 256);
  StoreU32(plus.bytes + vhdr::kFreeBlocks, 17);
  ASSERT_EQ(GetVolumeGeometry(&plus, &g), kNoErr);
  EXPECT_TRUE(g.isHFSPlus);
  EXPECT_EQ(g.totalBlocks, 256u);
  EXPECT_EQ(g.freeBlocks, 17u);
  // A block of 4096 bytes is 8 sectors of 512.
  EXPECT_EQ(g.SectorsPerBlock(), 8u);
  const VolumeInfoBlock classic = ClassicHeader(1024, 300, 7);
  // The same geometry is filled again, so nothing of the HFS Plus answer may remain, least of all
  // isHFSPlus.
  ASSERT_EQ(GetVolumeGeometry(&classic, &g), kNoErr);
  EXPECT_FALSE(g.isHFSPlus);
  EXPECT_EQ(g.firstBlockSector, 7);
  // A block size must be a whole, non-zero number of sectors; 1000 bytes lie between one and two.
  for (uint32_t bad : {0u, 1000u}) {
    const VolumeInfoBlock h = PlusHeader(bad, 256);
    EXPECT_EQ(GetVolumeGeometry(&h, &g), kParamErr) << bad;
  }
  // A header of zeros has neither signature, so its fields cannot be interpreted.
  VolumeInfoBlock none{};
  EXPECT_EQ(GetVolumeGeometry(&none, &g), kParamErr);
  EXPECT_EQ(GetVolumeGeometry(nullptr, &g), kParamErr);
}

// Reads as many sectors as the opened file says it has, so a wrong mapping shows up as a wrong
// length too. After a failed read the test goes on with whatever is in the buffer.
std::string ReadWhole(DiskFileIOClass& file) {
  std::string bytes(file.GetSectorCount() * 512, '\0');
  EXPECT_EQ(file.ReadSectors(bytes.data(), nullptr, 0, file.GetSectorCount(), false), kNoErr);
  return bytes;
}

struct VolumeCase {
  std::string name;
  std::string image;
  uint64_t volumeSector = 0;  // where the HFS Plus volume of a wrapper starts
};

TEST(SpecialFileIO, SpecialFilesOfRealVolumesReadAsTheirHeadersPlaceThem) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<VolumeCase> volumes;
  for (const MacImage& image : MacMadeImages()) volumes.push_back({image.name, UnpackImage(image, dir)});
  for (auto [name, kind] : {std::pair{"mkfs journaled HFSX", VolumeKind::JournaledCaseSensitive},
                            std::pair{"mkfs wrapped", VolumeKind::Wrapped}}) {
    VolumeSpec spec;
    spec.kind = kind;
    volumes.push_back({name, dir / (std::string(name) + ".img")});
    MakeVolume(volumes.back().image, spec);
  }
  volumes.push_back({"hfsutils classic", dir / "classic.img"});
  MakeClassicHFSWithFiles(volumes.back().image, 4 << 20, "Classic", {{"A", false, "a"}, {"B", true, ""}});

  for (const VolumeCase& v : volumes) {
    SCOPED_TRACE(v.name);
    OpenedVolume volume(v.image, true, VolumeKindWanted::Any, OpenThrough::LoopDevice);
    // The offset counts sectors and is 0 for a volume without a wrapper. It becomes bytes where
    // the inner volume is cut out of the image below.
    const uint64_t base = volume.Trees().EmbeddedOffset();
    VolumeInfoBlock* header = volume.Trees().Header();
    const std::string contents = ReadFileBytes(v.image);
    // The image's own view of the volume, the wrapper's inner volume cut out.
    const std::string inner = contents.substr(base * 512);
    const VolumeLayout layout = ReadVolumeLayout(inner);
    const DiskDevice& device = volume.Volume().Device();

    // One object serves for the special files in turn; each successful open replaces the previous
    // mapping.
    DiskFileIOClass file;
    // The catalog may continue in overflow extents, so opening it takes the extents tree.
    ASSERT_EQ(OpenCatalogFileIO(header, base, device, volume.Trees().Extents(), &file), kNoErr);
    EXPECT_EQ(ReadWhole(file), ReadSpecialFile(inner, layout, layout.catalogFile));
    // No extents tree is passed here, because this file is the one that tree is read from.
    ASSERT_EQ(OpenExtentsFileIO(header, base, device, &file), kNoErr);
    EXPECT_EQ(ReadWhole(file), ReadSpecialFile(inner, layout, layout.extentsFile));
    // An HFS Plus volume may have no attributes file, which its header shows as a logical size of
    // 0.
    if (volume.IsHFSPlus() && layout.attributesFile.logicalSize > 0) {
      ASSERT_EQ(OpenAttributesFileIO(header, base, device, volume.Trees().Extents(), &file), kNoErr);
      EXPECT_EQ(ReadWhole(file), ReadSpecialFile(inner, layout, layout.attributesFile));
    }
    ASSERT_EQ(OpenAllocationFileIO(header, base, device, volume.Trees().Extents(), &file), kNoErr);
    const std::string bitmap = ImageBitmap(v.image, base);
    const std::string read = ReadWhole(file);
    // The file may be longer than the bitmap, as its size is in whole sectors or blocks; the bytes
    // after the bitmap are not compared.
    ASSERT_GE(read.size(), bitmap.size());
    EXPECT_EQ(read.substr(0, bitmap.size()), bitmap);
    if (!volume.IsHFSPlus()) {
      // Classic HFS has no attributes file. The refused call leaves the allocation file open,
      // whose size is checked next.
      EXPECT_EQ(OpenAttributesFileIO(header, base, device, volume.Trees().Extents(), &file), kParamErr);
      // The classic bitmap lies outside the allocation blocks, from sector 3 up to the first
      // block. If blocks start at sector 5, it has 2 sectors.
      EXPECT_EQ(file.GetSectorCount(), LoadU16(header->bytes + mdb::kAlBlSt) - 3u);
    }
  }
}

// A header read from the image, with the catalog's first extent changed by edit.
VolumeInfoBlock EditedCatalog(const VolumeInfoBlock& original, const std::function<void(HFSPlusForkData&)>& edit) {
  // Working on a copy lets each case start from the same intact header, and the image is not
  // touched.
  VolumeInfoBlock h = original;
  HFSPlusForkData fork = LoadHFSPlusForkData(h.bytes + vhdr::kCatalogFile);
  edit(fork);
  StoreHFSPlusForkData(h.bytes + vhdr::kCatalogFile, fork);
  return h;
}

TEST(SpecialFileIO, AFileIsMappedToItsLogicalSizeAndOnlyInsideTheVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  OpenedVolume volume(path, true, VolumeKindWanted::Any, OpenThrough::LoopDevice);
  const VolumeInfoBlock original = *volume.Trees().Header();
  const HFSPlusForkData catalog = LoadHFSPlusForkData(original.bytes + vhdr::kCatalogFile);
  const uint32_t total = LoadU32(original.bytes + vhdr::kTotalBlocks);
  ASSERT_GT(catalog.extents[0].blockCount, 0u);
  struct Case {
    const char* name;
    std::function<void(HFSPlusForkData&)> edit;
    StatusCode status;
    uint64_t sectors;
  };
  // The catalog consists of whole nodes of at least 512 bytes, so this division leaves no
  // remainder.
  const uint64_t whole = catalog.logicalSize / 512;
  // The size is rounded up to sectors: 1000 bytes give 2. An extent is valid while start plus
  // count stays within the block total, so {total - 2, 3} ends one block too far. For {0xFFFFFFFF,
  // 2} a 32-bit sum would wrap to 1 and look valid. The extra extent in the fourth case lies
  // inside the volume but adds no sectors, as the logical size is already reached.
  const Case cases[] = {
      {"as the header says", [](HFSPlusForkData&) {}, kNoErr, whole},
      {"a logical size of 1000 bytes", [](HFSPlusForkData& f) { f.logicalSize = 1000; }, kNoErr, 2},
      {"a logical size of 0", [](HFSPlusForkData& f) { f.logicalSize = 0; }, kNoErr, 0},
      {"a second extent beyond the logical size",
       [&](HFSPlusForkData& f) { f.extents[1] = {total - 1, 1}; }, kNoErr, whole},
      {"an extent running past the volume's end",
       [&](HFSPlusForkData& f) { f.extents[0] = {total - 2, 3}; }, kBTInvalidNodeErr, 0},
      {"an extent starting past the volume's end",
       [&](HFSPlusForkData& f) { f.extents[0] = {total, 1}; }, kBTInvalidNodeErr, 0},
      {"an extent wrapping 32 bits", [&](HFSPlusForkData& f) { f.extents[0] = {0xFFFFFFFF, 2}; }, kBTInvalidNodeErr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VolumeInfoBlock h = EditedCatalog(original, c.edit);
    DiskFileIOClass file;
    // Without an extents tree the mapping rests on the extents in the header alone, which is what
    // the cases change.
    EXPECT_EQ(OpenCatalogFileIO(&h, 0, volume.Volume().Device(), nullptr, &file), c.status);
    // A refused open leaves a new object closed instead of half mapped.
    EXPECT_EQ(file.IsOpen(), c.status == kNoErr);
    if (c.status == kNoErr) {
      EXPECT_EQ(file.GetSectorCount(), c.sectors);
    }
  }
  DiskFileIOClass file;
  EXPECT_EQ(OpenCatalogFileIO(nullptr, 0, volume.Volume().Device(), nullptr, &file), kParamErr);
  EXPECT_EQ(OpenCatalogFileIO(&original, 0, volume.Volume().Device(), nullptr, nullptr), kParamErr);
}

}  // namespace
}  // namespace bwtest

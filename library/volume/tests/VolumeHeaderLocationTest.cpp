// Volume headers at their places on real loop devices: reading HFS Plus, HFSX, classic HFS, an
// HFS wrapper, the Mac-made volumes, a volume inside a GUID-partitioned disk and an erased
// volume; writing them back in disk order; the searches for the HFS Plus volume inside a
// wrapper and for the newest header among a run of sectors; a damaged primary header found from
// the alternate; the weighing of two candidate headers; the default allocation block size;
// switching off a journal; and unreadable or unwritable header sectors on a faulty disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "DiskTestSupport.h"
#include "hfs/ExtentRecords.h"
#include "FaultyDisk.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "RAMTreeSupport.h"
#include "TempDir.h"
#include "VolumeForks.h"
#include "volume/VolumeHeaderLocation.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// 32 MiB is 65536 sectors of 512 bytes, so the alternate header of a whole-device volume lies at
// sector 65534, and a volume with 4096-byte blocks has 8192 of them. MakeImage passes no size to
// MakeVolume, so this number has to agree with the default size in VolumeSpec; otherwise the
// alternate sector and the block counts worked out from it below are wrong.
constexpr uint64_t kVolumeBytes = 32ull << 20;

// The enumerator's number appears in trace names (ImageCases builds "made 3" for Wrapped, and the
// partition test traces the bare number), so reordering these changes what a failure message
// refers to.
enum class Made { Plus, HFSX, Classic, Wrapped, Erased };

// The erased image is a sparse file with nothing written to it, so its sectors read as zeros and
// its signature is 0.
void MakeImage(const std::string& path, Made made) {
  if (made == Made::Erased) {
    CreateSparseFile(path, kVolumeBytes);
    return;
  }
  VolumeSpec spec;
  // The last arm has no test of its own: a kind added to Made without an arm here would quietly be
  // built as an HFS wrapper.
  spec.kind = made == Made::Plus      ? VolumeKind::Plain
              : made == Made::HFSX    ? VolumeKind::CaseSensitive
              : made == Made::Classic ? VolumeKind::ClassicHFS
                                      : VolumeKind::Wrapped;
  MakeVolume(path, spec);
}

// The sector of the image as the disk holds it (big-endian).
std::string DiskSector(const std::string& image, uint64_t sector) { return ReadRange(image, sector * 512, 512); }

// The embedded volume's start sector, from the wrapper's master directory block on the disk.
uint64_t EmbeddedStart(const std::string& image) {
  // The local string has the same name as the namespace mdb. This compiles because a name in front
  // of :: is looked up among namespaces and types, so mdb[mdb::kAlBlkSiz] indexes the string with
  // the namespace's constant.
  const std::string mdb = DiskSector(image, 2);
  // Block size over 512 gives sectors per allocation block; that times the first embedded block,
  // plus the sector where block 0 lies, gives the start. With blocks of 4096, first block 100 and
  // block 0 at sector 8 this is 8 * 100 + 8 = 808, which puts the inner header at 810. The
  // widening to 64 bits comes before the multiplication, so a large block size cannot overflow it.
  return uint64_t(LoadBE32(&mdb[mdb::kAlBlkSiz])) / 512 * LoadBE16(&mdb[mdb::kEmbedExtent]) + LoadBE16(&mdb[mdb::kAlBlSt]);
}

// A volume inside an HFS wrapper, made by mkfs.hfsplus, and where the inner volume starts.
struct WrappedImage {
  WrappedImage() : image(dir / "wrapped.img") {
    MakeImage(image, Made::Wrapped);
    start = EmbeddedStart(image);
  }
  // This has to stay declared ahead of image: members are initialised in declaration order, and
  // the constructor builds the image path from dir. It also makes the folder the last member to be
  // destroyed.
  TempDir dir;
  std::string image;
  uint64_t start = 0;
};

// Runs both readers over each kind of volume, with and without a verify buffer, and compares the
// host-order block with the big-endian sector taken straight from the image file. The two buffer
// settings must give the same results.
TEST(VolumeHeaderLocation, ReadsBothHeadersIntoHostOrder) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  struct Case {
    const char* name;
    Made made;
    StatusCode status;
    uint16_t signature;
  };
  // The status is about classic HFS, not about whether a header was found: an HFS Plus or HFSX
  // header gives kNoHFSHeaderErr and still arrives in the block, converted and with its signature.
  // Only the signature tells it from an erased disk, which gives the same status. A caller that
  // drops the block on this error would lose good HFS Plus headers.
  const Case cases[] = {
      {"HFS Plus", Made::Plus, kNoHFSHeaderErr, 0x482B},
      {"HFSX", Made::HFSX, kNoHFSHeaderErr, 0x4858},
      {"classic HFS", Made::Classic, 0, 0x4244},
      {"HFS wrapper", Made::Wrapped, 0, 0x4244},
      {"erased", Made::Erased, kNoHFSHeaderErr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir / "volume.img";
    MakeImage(image, c.made);
    LoopDevice loop(image);
    for (bool alternate : {false, true}) {
      SCOPED_TRACE(alternate ? "alternate" : "primary");
      for (bool verified : {false, true}) {
        VolumeInfoBlock block;
        // The fill makes a reader that leaves the block alone show up, since the signature would
        // then be 0xEEEE and match no row.
        std::memset(block.bytes, 0xEE, sizeof block.bytes);
        char verify[512];
        void* verifyBuffer = verified ? verify : nullptr;
        const StatusCode status = alternate ? ReadAlternateVolumeHeader(loop.Name().c_str(), &block, verifyBuffer)
                                            : ReadPrimaryVolumeHeader(loop.Name().c_str(), &block, verifyBuffer);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(VolumeInfoSignature(block), c.signature);
        const std::string onDisk = DiskSector(image, alternate ? kVolumeBytes / 512 - 2 : 2);
        // A master directory block and a volume header keep different fields at different offsets,
        // so each signature has its own set of checks. Comparing a native load with a big-endian
        // load of the same field fails if the block was left in disk order.
        if (c.signature == 0x4244) {
          EXPECT_EQ(LoadU32(block.bytes + mdb::kAlBlkSiz), LoadBE32(&onDisk[mdb::kAlBlkSiz]));
          EXPECT_EQ(LoadU16(block.bytes + mdb::kNmAlBlks), LoadBE16(&onDisk[mdb::kNmAlBlks]));
        } else if (c.signature != 0) {
          EXPECT_EQ(LoadU32(block.bytes + vhdr::kBlockSize), 4096u);
          EXPECT_EQ(LoadU32(block.bytes + vhdr::kTotalBlocks), kVolumeBytes / 4096);
          EXPECT_EQ(LoadU64(block.bytes + vhdr::kCatalogFile), LoadBE64(&onDisk[vhdr::kCatalogFile]));
        } else {
          EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 512), onDisk);  // left as read
        }
      }
    }
  }
  EXPECT_EQ(ReadPrimaryVolumeHeader("loop0", nullptr, nullptr), kParamErr);
  EXPECT_EQ(ReadAlternateVolumeHeader("loop0", nullptr, nullptr), kParamErr);
}

// FindVolumeHeaderFrom takes a volume offset, not a header sector: it looks at offset + 2 first
// and then moves up one sector at a time, trying as many sectors as the limit says. Unlike
// ReadPrimaryVolumeHeader it returns 0 for an HFS Plus header and passes over a master directory
// block.
TEST(VolumeHeaderLocation, FindsTheHFSPlusVolumeInsideAWrapper) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  WrappedImage wrapped;
  const std::string& image = wrapped.image;
  const uint64_t start = wrapped.start;
  // The rows below need the wrapper's own header at sector 2 and the embedded one well apart. An
  // image without an embedded volume would give a start of 0 and make the rows meaningless.
  ASSERT_GT(start, 2u);
  LoopDevice loop(image);
  const std::string device = loop.Name();
  const char* name = device.c_str();
  struct Case {
    const char* name;
    uint64_t offset, limit;
    StatusCode status;
    uint64_t sector;
    uint16_t signature;
  };
  // From offset 0 a limit of start + 1 covers sectors 2 to start + 2 and just reaches the embedded
  // header, while a limit of start ends at start + 1 and misses it. After an unsuccessful search
  // the reported sector is the first one tried, offset + 2, which is 2 in both failing rows. A
  // signature of 0 in a row means it is not compared.
  const Case cases[] = {
      {"at the embedded volume", start, 1, 0, start + 2, 0x482B},
      {"the wrapper's own header is passed over", 0, 1, kNoHFSHeaderErr, 2, 0x4244},
      {"searching up to the embedded header", 0, start + 1, 0, start + 2, 0x482B},
      {"stopping one sector short", 0, start, kNoHFSHeaderErr, 2, 0},
      {"no limit", 0, 0, kParamErr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeInfoBlock block;
    uint64_t sector = 99;
    EXPECT_EQ(FindVolumeHeaderFrom(c.offset, name, &block, nullptr, &sector, c.limit), c.status);
    // With a limit of 0 the row tests just the status; the sector and the block are not compared.
    if (c.status == kParamErr) continue;
    EXPECT_EQ(sector, c.sector);
    if (c.signature) {
      EXPECT_EQ(VolumeInfoSignature(block), c.signature);
    }
    if (c.signature == 0x482B) {
      EXPECT_EQ(LoadU64(block.bytes + vhdr::kCatalogFile), LoadBE64(&DiskSector(image, start + 2)[vhdr::kCatalogFile]));
    }
  }
  EXPECT_EQ(FindVolumeHeaderFrom(0, name, nullptr, nullptr, nullptr, 1), kParamErr);
}

// A sector the device cannot read must give the device's own error, not kNoHFSHeaderErr, so that a
// caller can tell a broken disk from a disk without a volume.
TEST(VolumeHeaderLocation, AnUnreadableHeaderSectorGivesTheDevicesStatus) {
  BW_REQUIRE_FAULTY_DISK();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  WrappedImage wrapped;
  const uint64_t start = wrapped.start;
  FaultyDisk disk(wrapped.image);
  // The offsets are in bytes: these three faults cover sector 2, the alternate at sector 65534,
  // and sector 10, which stands in the path of the search below. The count of -1 keeps them
  // failing through the whole test.
  disk.FailReads(2 * 512, 512, -1);
  disk.FailReads((kVolumeBytes / 512 - 2) * 512, 512, -1);
  disk.FailReads(10 * 512, 512, -1);
  const std::string name = disk.Name();
  VolumeInfoBlock block;
  std::memset(block.bytes, 0xEE, sizeof block.bytes);
  EXPECT_EQ(ReadPrimaryVolumeHeader(name.c_str(), &block, nullptr), kIOErrno);
  // A failed read hands back a block of zeros, so neither the 0xEE fill nor an earlier header can
  // be mistaken for what the disk holds.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 512), std::string(512, '\0'));
  std::memset(block.bytes, 0xEE, sizeof block.bytes);
  EXPECT_EQ(ReadAlternateVolumeHeader(name.c_str(), &block, nullptr), kIOErrno);
  EXPECT_EQ(VolumeInfoSignature(block), 0);
  // A search stops at the first sector it cannot read.
  uint64_t sector = 1;
  // Offset 3 starts the search at sector 5, past the bad sector 2, and it then meets sector 10.
  // The limit reaches beyond start + 2, so a search that skipped the bad sector would find the
  // embedded header and return 0.
  EXPECT_EQ(FindVolumeHeaderFrom(3, name.c_str(), &block, nullptr, &sector, start + 1), kIOErrno);
  // On a read error the sector output is 0, unlike a search that finds nothing, which reports
  // offset + 2.
  EXPECT_EQ(sector, 0u);
  // The same device still yields the embedded header when the search begins right at it, so the
  // failure belongs to the sectors and not to the device.
  EXPECT_EQ(FindVolumeHeaderFrom(start, name.c_str(), &block, nullptr, &sector, 1), 0);
  EXPECT_EQ(sector, start + 2);
}

TEST(VolumeHeaderLocation, ADeviceTooSmallForAnAlternateHeaderRefusesTheRead) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  // 1024 bytes make two sectors, so counting two back from the end lands on sector 0. The reader
  // has to answer kInvalidArgumentErr here and not treat that sector as a header.
  WriteFileBytes(dir / "tiny.img", std::string(1024, 'x'));
  LoopDevice loop(dir / "tiny.img");
  VolumeInfoBlock block;
  EXPECT_EQ(ReadAlternateVolumeHeader(loop.Name().c_str(), &block, nullptr), kInvalidArgumentErr);
}

// ---- default allocation block size ----

TEST(VolumeHeaderLocation, DefaultAllocationBlockSizeFollowsTheVolumeSize) {
  struct Case {
    uint32_t sectorSize;
    uint64_t sectorCount;
    uint32_t blockSize;
    const char* message;   // logged, or null for none
  };
  // The size in bytes picks the row. Below 2 TiB the answer is 4096; 2^32 sectors of 512 are
  // exactly 2 TiB and give 8192, as do 4 TiB. From there the block size doubles with the volume,
  // so 8 TiB gives 16384, 16 TiB gives 32768 and 2^60 bytes give 2^31, which is 2^29 blocks each
  // time. 2^61 bytes fit no row: the answer falls back to 4096 and a message is logged. A zero
  // sector size or count does the same with a shorter message.
  const Case cases[] = {
      {512, uint64_t{1} << 30, 4096, nullptr},                 // 512 GiB
      {512, uint64_t{1} << 31, 4096, nullptr},                 // 1 TiB
      {512, (uint64_t{1} << 32) - 1, 4096, nullptr},           // just below 2 TiB
      {512, uint64_t{1} << 32, 8192, nullptr},
      {512, uint64_t{1} << 33, 8192, nullptr},
      {512, uint64_t{1} << 34, 16384, nullptr},
      {4096, uint64_t{1} << 32, 32768, nullptr},                // 16 TiB
      {512, uint64_t{1} << 51, 2147483648u, nullptr},           // 2^60 bytes, the table's last row
      {512, uint64_t{1} << 52, 4096, "Fatal error computing allocation block size. (21) (512) (4503599627370496)"},
      {0, 1000, 4096, "Fatal error computing allocation block size. (0) (1000)"},
      {512, 0, 4096, "Fatal error computing allocation block size. (512) (0)"},
      {4096, uint64_t{1} << 52, 4096, nullptr},                 // 2^64 bytes: the product wraps
      {4294967295u, ~uint64_t{0}, 4096, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectorSize) + " x " + std::to_string(c.sectorCount));
    // A new capture for each row keeps a message logged by one row from satisfying or spoiling the
    // check of the next.
    SharedLogCapture log;
    EXPECT_EQ(DefaultAllocationBlockSize(c.sectorSize, c.sectorCount), c.blockSize);
    if (c.message) {
      EXPECT_TRUE(LogHas(log, c.message)) << log.Text();
    } else {
      EXPECT_FALSE(LogHas(log, "allocation block size")) << log.Text();
    }
  }
}

// ---- the volume's own header and its copies ----

// The big-endian fields of a master directory block or volume header on the disk.
uint64_t DiskField(const std::string& sector, size_t offset, int width) {
  // Builds the number byte by byte, independently of the library's own load functions, so a test
  // does not check those against themselves. The bytes 48 2B give 0x48, then 0x482B. The cast to
  // uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
  // and set the upper bits. The width can be at most 8.
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(sector[offset + i]);
  return v;
}

// The sector count of an image file.
uint64_t SectorsOf(const std::string& image) { return std::filesystem::file_size(image) / 512; }

// Checks that a host-order HFS Plus header holds the fields of the header in the disk sector.
void ExpectSameHeader(const VolumeInfoBlock& block, const std::string& onDisk) {
  // The block is in host order and the sector in disk order, so they cannot be compared byte by
  // byte. These fields cover widths of 2, 4 and 8 bytes, and each would differ if the conversion
  // were skipped or used the wrong width.
  EXPECT_EQ(VolumeInfoSignature(block), DiskField(onDisk, vhdr::kSignature, 2));
  for (size_t field : {vhdr::kBlockSize, vhdr::kTotalBlocks, vhdr::kFreeBlocks, vhdr::kModifyDate})
    EXPECT_EQ(LoadU32(block.bytes + field), DiskField(onDisk, field, 4)) << "field at " << field;
  EXPECT_EQ(LoadU64(block.bytes + vhdr::kCatalogFile), DiskField(onDisk, vhdr::kCatalogFile, 8));
}

// Every Mac-made volume and fresh volumes of the kinds given, each made in a test's folder.
struct ImageCase {
  std::string name;
  std::function<std::string(const TempDir&)> make;   // the image's path
};
std::vector<ImageCase> ImageCases(std::initializer_list<Made> kinds) {
  std::vector<ImageCase> cases;
  // The lambda captures mac by value because it is called after this loop has ended, when the
  // reference would no longer name the element. The same holds for made below.
  for (const MacImage& mac : MacMadeImages())
    cases.push_back({mac.name, [mac](const TempDir& dir) { return UnpackImage(mac, dir); }});
  for (Made made : kinds) {
    cases.push_back({"made " + std::to_string(int(made)), [made](const TempDir& dir) {
                       const std::string image = dir / "volume.img";
                       MakeImage(image, made);
                       return image;
                     }});
  }
  return cases;
}

// The expected places are worked out from the image alone and then compared with what
// ReadVolumeHeaderAndLocations reports. For a wrapper the result describes the inner volume; for
// the other kinds it is sector 2 and the second-to-last sector of the device.
TEST(VolumeHeaderLocation, ReadsTheVolumesOwnHeaderAndWhereItsCopiesLie) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  for (const ImageCase& c : ImageCases({Made::Plus, Made::HFSX, Made::Classic, Made::Wrapped, Made::Erased})) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = c.make(dir);
    const uint64_t sectors = SectorsOf(image);
    const std::string sector2 = DiskSector(image, 2);
    // Where the volume's header should be, read from the image without the library.
    uint64_t primary = 2, alternate = sectors - 2;
    // Both signatures are needed: 0x4244 says that sector 2 is a master directory block, and
    // 0x482B in the embedded field says that it wraps an HFS Plus volume. A plain classic volume
    // passes just the first test and keeps the default places.
    if (DiskField(sector2, 0, 2) == 0x4244 && DiskField(sector2, mdb::kEmbedSigWord, 2) == 0x482B) {
      const uint64_t perBlock = DiskField(sector2, mdb::kAlBlkSiz, 4) / 512;
      const uint64_t start = EmbeddedStart(image);
      primary = start + 2;
      // The second half of the embedded extent is its length in blocks, so the inner volume ends
      // where the extent ends, not at the end of the device. A start of 808 with 1000 blocks of 8
      // sectors ends at 8808, and the alternate is two sectors before that, at 8806.
      alternate = start + DiskField(sector2, mdb::kEmbedExtent + 2, 2) * perBlock - 2;
    }
    LoopOptions options;
    options.readOnly = true;
    LoopDevice loop(image, options);
    for (bool verified : {false, true}) {
      VolumeInfoBlock block;
      std::memset(block.bytes, 0xEE, sizeof block.bytes);
      char verify[512];
      // 99 is not a place where any of these headers lies, so an output the call forgets to set
      // fails the comparison below.
      uint64_t primaryOut = 99, alternateOut = 99;
      // The result is 0 even for the erased volume: this call reports read errors and a wrapper
      // with a bad pointer, but leaves it to the caller to look at the signature.
      // ReadPrimaryVolumeHeader would answer kNoHFSHeaderErr for the same disk.
      ASSERT_EQ(ReadVolumeHeaderAndLocations(loop.Name().c_str(), &block, verified ? verify : nullptr, &primaryOut,
                                             &alternateOut),
                0);
      EXPECT_EQ(primaryOut, primary);
      EXPECT_EQ(alternateOut, alternate);
      const std::string onDisk = DiskSector(image, primary);
      const uint16_t signature = uint16_t(DiskField(onDisk, 0, 2));
      if (signature == 0x482B || signature == 0x4858) {
        ExpectSameHeader(block, onDisk);
        // The alternate copy lies there (macOS leaves its dates and counts older).
        const std::string copy = DiskSector(image, alternate);
        EXPECT_EQ(DiskField(copy, vhdr::kSignature, 2), signature);
        EXPECT_EQ(LoadU32(block.bytes + vhdr::kTotalBlocks), DiskField(copy, vhdr::kTotalBlocks, 4));
        EXPECT_EQ(LoadU64(block.bytes + vhdr::kExtentsFile), DiskField(copy, vhdr::kExtentsFile, 8));
      } else if (signature == 0x4244) {
        EXPECT_EQ(VolumeInfoSignature(block), 0x4244);
        EXPECT_EQ(LoadU16(block.bytes + mdb::kNmAlBlks), DiskField(onDisk, mdb::kNmAlBlks, 2));
      } else {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 512), onDisk);  // for the caller to judge
      }
    }
    // The outputs are optional.
    VolumeInfoBlock block;
    EXPECT_EQ(ReadVolumeHeaderAndLocations(loop.Name().c_str(), &block, nullptr, nullptr, nullptr), 0);
  }
  EXPECT_EQ(ReadVolumeHeaderAndLocations("loop0", nullptr, nullptr, nullptr, nullptr), kParamErr);
}

// Writes an HFS wrapper's master directory block that places an HFS Plus volume at the given
// embedded extent, and copies a real HFS Plus header (from a fresh volume) to where it says.
TEST(VolumeHeaderLocation, AWrapperPlacesItsHFSPlusVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string plus = dir / "plus.img";
  MakeImage(plus, Made::Plus);
  const std::string header = DiskSector(plus, 2);
  struct Case {
    const char* name;
    uint16_t firstBlockSector, startBlock, blockCount;
    uint32_t blockSize;
    bool headerThere;
    StatusCode status;
    uint64_t primary, alternate;
  };
  // First row: 8 + 100 * 8 = 808, so the header is at 810 and the alternate at 808 + 8000 - 2 =
  // 8806. Second row: one sector per block, 3 + 40 = 43, giving 45 and 43 + 9000 - 2 = 9041. In
  // the third row the alternate is still reported from the extent, while the primary is 0 because
  // no header was found there; a caller can go on to try the alternate.
  const Case cases[] = {
      {"drAlBlSt 8, blocks of 4096, extent (100, 1000)", 8, 100, 1000, 4096, true, 0, 810, 8806},
      {"blocks of 512", 3, 40, 9000, 512, true, 0, 45, 9041},
      {"no header where the wrapper points", 8, 100, 1000, 4096, false, kNoHFSHeaderErr, 0, 8806},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "wrapper.img";
    // Each case needs an image without leftovers: the last row points at sector 810, exactly where
    // the first row put its header, and would find it if the file were reused.
    std::filesystem::remove(image);
    CreateSparseFile(image, 10000 * 512);
    std::string mdb(512, '\0');
    StoreBE16(&mdb[mdb::kSigWord], 0x4244);
    StoreBE32(&mdb[mdb::kAlBlkSiz], c.blockSize);
    StoreBE16(&mdb[mdb::kAlBlSt], c.firstBlockSector);
    StoreBE16(&mdb[mdb::kEmbedSigWord], 0x482B);
    StoreBE16(&mdb[mdb::kEmbedExtent], c.startBlock);
    StoreBE16(&mdb[mdb::kEmbedExtent + 2], c.blockCount);
    WriteRange(image, 1024, mdb);
    const uint64_t start = c.firstBlockSector + uint64_t(c.startBlock) * (c.blockSize / 512);
    // The copied header describes its own 32 MiB volume, far larger than the embedded extent. The
    // expected alternate is therefore right only if it is taken from the wrapper's extent and not
    // from the header's total block count.
    if (c.headerThere) WriteRange(image, (start + 2) * 512, header);
    LoopDevice loop(image);
    VolumeInfoBlock block;
    uint64_t primary = 99, alternate = 99;
    EXPECT_EQ(ReadVolumeHeaderAndLocations(loop.Name().c_str(), &block, nullptr, &primary, &alternate), c.status);
    EXPECT_EQ(primary, c.primary);
    EXPECT_EQ(alternate, c.alternate);
    if (c.status == 0) {
      ExpectSameHeader(block, header);
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 512), std::string(512, '\0'));
    }
  }
}

// The same volume is reached in two ways: through the partition device, where sectors count from
// the partition's start, and through the whole disk, where the partition's start has to be added
// to each sector.
TEST(VolumeHeaderLocation, FindsTheVolumeInsideAPartitionOfADiskImage) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  for (Made made : {Made::Plus, Made::Wrapped}) {
    SCOPED_TRACE(int(made));
    TempDir dir;
    const std::string volume = dir / "volume.img";
    MakeImage(volume, made);
    // A plain volume gets 0 here, so that embedded + 2 is the header's sector for both kinds and
    // the checks below need no branch.
    const uint64_t embedded = made == Made::Wrapped ? EmbeddedStart(volume) : 0;
    const std::string disk = dir / "disk.img";
    const uint64_t partitionStart = MakePartitionedImage(disk, volume);
    LoopOptions options;
    options.partitions = true;
    options.readOnly = true;
    LoopDevice loop(disk, options);
    const std::string partition = loop.PartitionName(1);
    const uint64_t sectors = SectorsOf(volume);
    const std::string onDisk = DiskSector(volume, embedded + 2);

    // Through the partition the volume starts at sector 0.
    VolumeInfoBlock block;
    uint64_t primary = 0, alternate = 0;
    ASSERT_EQ(ReadVolumeHeaderAndLocations(partition.c_str(), &block, nullptr, &primary, &alternate), 0);
    ExpectSameHeader(block, onDisk);
    EXPECT_EQ(primary, embedded + 2);
    if (made == Made::Plus) {
      // This holds because the partition is just as long as the volume put into it; a longer
      // partition would move the expected alternate away from the volume's real copy.
      EXPECT_EQ(alternate, sectors - 2);
      // For HFS Plus the block is filled in spite of this status. On a new volume the alternate
      // agrees with the primary in the compared fields, so it can be checked against the primary's
      // sector. The wrapper is left out because the second-to-last sector of its partition belongs
      // to the wrapper and not to the inner volume.
      ASSERT_EQ(ReadAlternateVolumeHeader(partition.c_str(), &block, nullptr), kNoHFSHeaderErr);
      ExpectSameHeader(block, onDisk);
    }
    // On the whole disk the header is found at the partition's offset.
    uint64_t sector = 0;
    // With a limit of 1 just one sector is tried, so this passes only if the offset is exact and
    // is not rescued by a search that happens on the header.
    ASSERT_EQ(FindVolumeHeaderFrom(partitionStart + embedded, loop.Name().c_str(), &block, nullptr, &sector, 1), 0);
    EXPECT_EQ(sector, partitionStart + embedded + 2);
    ExpectSameHeader(block, onDisk);
  }
}

// ---- writing headers ----

TEST(VolumeHeaderLocation, HeadersReadAndWrittenBackLeaveTheDiskAsItWas) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  for (const ImageCase& c : ImageCases({Made::HFSX, Made::Classic, Made::Wrapped})) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = c.make(dir);
    const std::string before = ReadFileBytes(image);
    LoopDevice loop(image);
    const std::string device = loop.Name();
    VolumeInfoBlock block, second;
    uint64_t primary = 0, alternate = 0, sector = 0;
    ASSERT_EQ(ReadVolumeHeaderAndLocations(device.c_str(), &block, nullptr, &primary, &alternate), 0);
    // The alternate copy, which need not equal the primary.
    if (VolumeInfoSignature(block) == 0x4244) {
      ASSERT_EQ(ReadAlternateVolumeHeader(device.c_str(), &second, nullptr), 0);
    } else {
      // ReadAlternateVolumeHeader looks near the end of the device, which for a wrapped volume is
      // the wrapper's copy. Starting at alternate - 2 with a limit of 1 reads exactly the sector
      // alternate, wherever the inner volume ends.
      ASSERT_EQ(FindVolumeHeaderFrom(alternate - 2, device.c_str(), &second, nullptr, &sector, 1), 0);
    }
    // The writers must store disk order without leaving the caller's block in that order. These
    // copies show it if a block comes back swapped, in which case a second write would put
    // reversed fields on the disk.
    const VolumeInfoBlock copy = block, secondCopy = second;
    char verify[512];
    EXPECT_EQ(WritePrimaryHeaderFor(primary, device.c_str(), &block, verify), 0);
    EXPECT_EQ(WriteAlternateHeaderFor(alternate, device.c_str(), &second, nullptr), 0);
    // The second route depends on the kind. A master directory block has fixed places on the
    // device, so its writers take no position. For the others, one writer takes the volume's
    // offset and adds 2 itself, hence primary - 2, and the other takes the header's own sector.
    if (VolumeInfoSignature(block) == 0x4244) {
      EXPECT_EQ(WritePrimaryVolumeHeader(device.c_str(), &block, nullptr), 0);
      EXPECT_EQ(WriteAlternateVolumeHeader(device.c_str(), &second, verify), 0);
    } else {
      EXPECT_EQ(WriteVolumeHeaderAtOffset(primary - 2, device.c_str(), &block, nullptr), 0);
      EXPECT_EQ(WriteVolumeHeaderAtSector(alternate, device.c_str(), &second, verify), 0);
    }
    // The callers' blocks as they were, and the disk too.
    EXPECT_EQ(std::memcmp(copy.bytes, block.bytes, sizeof block.bytes), 0);
    EXPECT_EQ(std::memcmp(secondCopy.bytes, second.bytes, sizeof second.bytes), 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole images.
    EXPECT_TRUE(ReadFileBytes(image) == before);

    // A changed field reaches the disk in big-endian order.
    if (VolumeInfoSignature(block) != 0x4244) {
      // Four different bytes show any wrong order at once: in the sector they must read 01 02 03
      // 04. The field belongs to the HFS Plus header, so a classic volume skips this part.
      StoreU32(block.bytes + vhdr::kWriteCount, 0x01020304);
      ASSERT_EQ(WritePrimaryHeaderFor(primary, device.c_str(), &block, nullptr), 0);
      EXPECT_EQ(DiskField(DiskSector(image, primary), vhdr::kWriteCount, 4), 0x01020304u);
      EXPECT_EQ(LoadU32(block.bytes + vhdr::kWriteCount), 0x01020304u);
    }
  }
}

TEST(VolumeHeaderLocation, WritersPutEachKindOfHeaderOnlyWhereItBelongs) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  // Host-order headers of both kinds, taken from fresh volumes.
  auto hostHeader = [&](Made made) {
    const std::string image = dir / "source.img";
    std::filesystem::remove(image);
    MakeImage(image, made);
    LoopDevice loop(image, {true});
    VolumeInfoBlock block;
    ReadPrimaryVolumeHeader(loop.Name().c_str(), &block, nullptr);
    return block;
  };
  const VolumeInfoBlock plus = hostHeader(Made::Plus);
  const VolumeInfoBlock classic = hostHeader(Made::Classic);
  ASSERT_EQ(VolumeInfoSignature(plus), 0x482B);
  ASSERT_EQ(VolumeInfoSignature(classic), 0x4244);
  VolumeInfoBlock zeros{};
  // Apart from the signature this is a good HFS Plus header, so a refusal can come only from the
  // signature. A block of zeros is a case of its own: the writers for a primary or an alternate
  // return 0 for it and write nothing.
  VolumeInfoBlock unknown = plus;
  StoreU16(unknown.bytes, 0x5858);

  const uint64_t kSectors = 4096;
  using Writer = std::function<StatusCode(const char*, const VolumeInfoBlock*)>;
  struct Case {
    const char* name;
    const VolumeInfoBlock* block;
    Writer write;
    StatusCode status;
    int64_t writtenAt;   // -1: nothing written
  };
  // A master directory block is accepted as a primary at sector 2 and refused at 3; as an
  // alternate its sector argument of 7 is ignored and it goes to 4096 - 2 = 4094. An HFS Plus
  // header goes where it is told, but not below sector 2 as a primary. An offset of 50 means
  // sector 52. Sector 4096 is the first one past the end, since the last is 4095. Success does not
  // prove a write, as the rows with zeros show.
  const Case cases[] = {
      {"master directory block as a primary at sector 2", &classic,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(2, d, b, nullptr); }, 0, 2},
      {"master directory block as a primary at sector 3", &classic,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(3, d, b, nullptr); }, kParamErr, -1},
      {"HFS Plus header as a primary at sector 1", &plus,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(1, d, b, nullptr); }, kParamErr, -1},
      {"HFS Plus header as a primary at sector 700", &plus,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(700, d, b, nullptr); }, 0, 700},
      {"zeros as a primary", &zeros,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(2, d, b, nullptr); }, 0, -1},
      {"master directory block as an alternate goes to the end", &classic,
       [](const char* d, const VolumeInfoBlock* b) { return WriteAlternateHeaderFor(7, d, b, nullptr); }, 0,
       int64_t(kSectors - 2)},
      {"HFS Plus header as an alternate at sector 300", &plus,
       [](const char* d, const VolumeInfoBlock* b) { return WriteAlternateHeaderFor(300, d, b, nullptr); }, 0, 300},
      {"zeros as an alternate", &zeros,
       [](const char* d, const VolumeInfoBlock* b) { return WriteAlternateHeaderFor(300, d, b, nullptr); }, 0, -1},
      {"an unknown signature at a sector", &unknown,
       [](const char* d, const VolumeInfoBlock* b) { return WriteVolumeHeaderAtSector(9, d, b, nullptr); }, kInvalidArgumentErr, -1},
      {"an unknown signature as the alternate", &unknown,
       [](const char* d, const VolumeInfoBlock* b) { return WriteAlternateVolumeHeader(d, b, nullptr); }, kInvalidArgumentErr, -1},
      {"at a volume offset", &plus,
       [](const char* d, const VolumeInfoBlock* b) { return WriteVolumeHeaderAtOffset(50, d, b, nullptr); }, 0, 52},
      {"no block", nullptr,
       [](const char* d, const VolumeInfoBlock* b) { return WritePrimaryHeaderFor(2, d, b, nullptr); }, kParamErr, -1},
      {"no block for an alternate", nullptr,
       [](const char* d, const VolumeInfoBlock* b) { return WriteAlternateHeaderFor(2, d, b, nullptr); }, kParamErr,
       -1},
      {"past the end of the device", &plus,
       [](const char* d, const VolumeInfoBlock* b) { return WriteVolumeHeaderAtSector(kSectors, d, b, nullptr); }, kInvalidArgumentErr,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "pattern.img";
    // The image is filled with a pattern and later compared as a whole, so a stray write to any
    // other sector fails the row as surely as a missing one.
    MakePatternImage(image, kSectors * 512);
    const std::string before = ReadFileBytes(image);
    {
      // The inner scope ends the loop device before the image file is read back for the
      // comparison.
      LoopDevice loop(image);
      EXPECT_EQ(c.write(loop.Name().c_str(), c.block), c.status);
    }
    std::string expected = before;
    if (c.writtenAt >= 0) {
      // The block is dereferenced only in rows that expect a write, so the rows with a null block
      // do not get here. The library's own swap makes the expected bytes, which means this test
      // settles where a header goes; the byte order is checked by the tests that read fields from
      // the image.
      VolumeInfoBlock disk = *c.block;
      if (VolumeInfoSignature(disk) == 0x4244)
        SwapMasterDirectoryBlock(disk.bytes, kSwapHostToDisk);
      else
        SwapVolumeHeader(disk.bytes, kSwapHostToDisk);
      expected.replace(c.writtenAt * 512, 512, reinterpret_cast<const char*>(disk.bytes), 512);
    }
    EXPECT_TRUE(ReadFileBytes(image) == expected);
  }
}

// ---- a damaged primary header ----

TEST(VolumeHeaderLocation, ADamagedPrimaryHeaderIsFoundFromTheAlternate) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  std::vector<std::function<std::string(const TempDir&)>> makers = {
      [](const TempDir& dir) { return UnpackImage(MacMadeImage("hfsp-small.img"), dir); },
      [](const TempDir& dir) {
        const std::string image = dir / "volume.img";
        MakeImage(image, Made::HFSX);
        return image;
      },
  };
  for (const auto& make : makers) {
    TempDir dir;
    const std::string image = make(dir);
    const uint64_t sectors = SectorsOf(image);
    // Taken before the primary is wiped, and from the alternate itself, since on a Mac-made volume
    // the two copies may differ.
    const std::string original = DiskSector(image, sectors - 2);   // the alternate copy
    SCOPED_TRACE(image);
    // Byte 1024 is sector 2. The wipe is done in the file before the loop device is attached, so
    // the device never shows the old header.
    WriteRange(image, 1024, std::string(512, '\0'));
    LoopDevice loop(image);
    const std::string device = loop.Name();

    VolumeInfoBlock block;
    uint64_t primary = 0, alternate = 0;
    EXPECT_EQ(ReadVolumeHeaderAndLocations(device.c_str(), &block, nullptr, &primary, &alternate), 0);
    EXPECT_EQ(VolumeInfoSignature(block), 0);   // the caller judges the sector
    EXPECT_EQ(alternate, sectors - 2);
    // The status alone would suggest that nothing was found, yet the block holds the alternate
    // header. Code that recovers a volume this way has to check the signature.
    ASSERT_EQ(ReadAlternateVolumeHeader(device.c_str(), &block, nullptr), kNoHFSHeaderErr);
    ExpectSameHeader(block, original);

    // The newest header at or below the alternate's place, as a volume header validator
    // searches for it.
    const uint64_t count = 2 * (sectors / 65536) + 2;
    VolumeInfoBlock scratch;
    uint64_t sector = 0;
    ASSERT_EQ(FindNewestVolumeHeader(sectors - 2, sectors - 1, count, device.c_str(), &block, nullptr, &scratch,
                                     &sector),
              0);
    EXPECT_EQ(sector, sectors - 2);
    ExpectSameHeader(block, original);
    // Without a first sector to try, the downward scan from the last sector has to find the
    // alternate by itself; it is the second sector it reads.
    ASSERT_EQ(FindNewestVolumeHeader(kNoHeaderSector, sectors - 1, 256, device.c_str(), &block, nullptr, &scratch,
                                     &sector),
              0);
    EXPECT_EQ(sector, sectors - 2);
    ExpectSameHeader(block, original);

    // Nothing to switch off without a primary header.
    const std::string before = ReadFileBytes(image);
    // Without a primary header the call must fail before it changes anything, even though a good
    // alternate is at hand. The whole image is compared to make sure of that.
    EXPECT_EQ(DisableDamagedJournal(device.c_str()), kNoHFSHeaderErr);
    EXPECT_TRUE(ReadFileBytes(image) == before);

    // Written back from the alternate, the volume has a primary header again.
    ASSERT_EQ(WritePrimaryHeaderFor(2, device.c_str(), &block, nullptr), 0);
    EXPECT_EQ(DiskSector(image, 2), original);
  }
}

// ---- the newest header among a run of sectors ----

TEST(VolumeHeaderLocation, FindNewestVolumeHeaderKeepsTheNewestPlausibleHeader) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string source = dir / "source.img";
  MakeImage(source, Made::Plus);
  const std::string real = DiskSector(source, 2);
  const std::string classic = [&] {
    const std::string image = dir / "classic.img";
    MakeImage(image, Made::Classic);
    return DiskSector(image, 2);
  }();
  // A header on the disk with the given modification date; an implausible one claims as many
  // free blocks as the volume has.
  auto header = [&](uint32_t date, bool plausible) {
    // Works on a copy of a real header in disk order, so a case differs from a valid header in
    // just the date and, for an implausible one, the free block count.
    std::string sector = real;
    StoreBE32(&sector[vhdr::kModifyDate], date);
    if (!plausible) StoreBE32(&sector[vhdr::kFreeBlocks], LoadBE32(&sector[vhdr::kTotalBlocks]));
    return sector;
  };
  struct Placed {
    uint64_t sector;
    std::string bytes;
  };
  // The search first tries the sector first, unless it is kNoHeaderSector, and then scans count
  // sectors downward from scanStart. The last two fields are the expected place and modification
  // date; the date tells the otherwise equal headers apart.
  struct Case {
    const char* name;
    std::vector<Placed> placed;
    uint64_t first, scanStart, count;
    bool withScratch;
    StatusCode status;
    uint64_t sector;
    uint32_t date;
  };
  const uint64_t none = kNoHeaderSector;
  // A header at the first sector wins without a scan, so date 5 at 100 beats date 9 at 190. In a
  // scan the newer date wins, but not if its header is implausible, and on equal dates 190 beats
  // 150 because the scan comes down from 200. A count of 50 covers 200 to 151 and just misses 150.
  // A count larger than the start ends at sector 0 without wrapping round. Without a scratch block
  // there is no scan at all.
  const Case cases[] = {
      {"the first sector's header", {{100, header(5, true)}, {190, header(9, true)}}, 100, 200, 50, true, 0, 100, 5},
      {"the newest of the scan", {{190, header(5, true)}, {150, header(9, true)}, {120, header(7, true)}}, none, 200,
       100, true, 0, 150, 9},
      {"equal dates keep the one met first", {{190, header(7, true)}, {150, header(7, true)}}, none, 200, 100, true,
       0, 190, 7},
      {"an implausible later header does not displace a plausible one",
       {{190, header(5, true)}, {150, header(9, false)}}, none, 200, 100, true, 0, 190, 5},
      {"a later plausible header displaces an older one", {{190, header(5, false)}, {150, header(9, true)}}, none, 200,
       100, true, 0, 150, 9},
      {"a first sector without a header is scanned past", {{150, header(3, true)}}, 100, 200, 100, true, 0, 150, 3},
      {"a master directory block at the first sector gives way", {{100, classic}, {150, header(3, true)}}, 100, 200,
       100, true, 0, 150, 3},
      {"only the first sector without a scratch block", {{150, header(3, true)}}, 100, 200, 100, false,
       kNoHFSHeaderErr, 0, 0},
      {"outside the scan", {{150, header(3, true)}}, none, 200, 50, true, kNoHFSHeaderErr, 0, 0},
      {"the scan ends at sector 0", {{5, header(4, true)}}, none, 10, 100, true, 0, 5, 4},
      {"nothing at all", {}, none, 200, 100, true, kNoHFSHeaderErr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / "run.img";
    // A header left from the previous row could fall inside this row's scan, so each row begins
    // with a new empty image.
    std::filesystem::remove(image);
    CreateSparseFile(image, 1 << 20);
    for (const Placed& p : c.placed) WriteRange(image, p.sector * 512, p.bytes);
    LoopDevice loop(image, {true});
    VolumeInfoBlock block, scratch;
    std::memset(scratch.bytes, 0xEE, sizeof scratch.bytes);
    uint64_t sector = 99;
    EXPECT_EQ(FindNewestVolumeHeader(c.first, c.scanStart, c.count, loop.Name().c_str(), &block, nullptr,
                                     c.withScratch ? &scratch : nullptr, &sector),
              c.status);
    // When nothing is found the sector is 0, while FindVolumeHeaderFrom reports the first sector
    // it tried.
    EXPECT_EQ(sector, c.sector);
    if (c.status == 0) {
      EXPECT_EQ(VolumeInfoSignature(block), 0x482B);
      EXPECT_EQ(LoadU32(block.bytes + vhdr::kModifyDate), c.date);
      EXPECT_EQ(LoadU32(block.bytes + vhdr::kTotalBlocks), LoadBE32(&real[vhdr::kTotalBlocks]));
    }
    if (c.withScratch) {
      // A scratch block is returned as zeros whatever the result, also when the first sector's
      // header was taken and no scan was needed. A caller cannot use it to look at the runner-up.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(scratch.bytes), 512), std::string(512, '\0'));
    }
  }
  LoopDevice loop(source, {true});
  EXPECT_EQ(FindNewestVolumeHeader(2, 10, 5, loop.Name().c_str(), nullptr, nullptr, nullptr, nullptr), kParamErr);
}

TEST(VolumeHeaderLocation, LongSearchesCanBeCancelledAndPassOverUnreadableSectors) {
  BW_REQUIRE_FAULTY_DISK();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  TempDir dir;
  const std::string source = dir / "source.img";
  MakeImage(source, Made::Plus);
  const std::string image = dir / "run.img";
  CreateSparseFile(image, 1 << 20);
  WriteRange(image, 150 * 512, DiskSector(source, 2));
  FaultyDisk disk(image);
  // Sector 170 lies between the scan's start at 200 and the header at 150, so the header can be
  // reached only by a scan that goes on after a read error. FindVolumeHeaderFrom, in contrast,
  // stops at such a sector.
  disk.FailReads(170 * 512, 512, -1);
  disk.FailReads(150 * 512, 512, 1);   // read once in vain, then found by a second scan
  const std::string device = disk.Name();
  VolumeInfoBlock block, scratch;
  uint64_t sector = 0;
  // In this first scan both 170 and 150 fail to read, and the result is kNoHFSHeaderErr rather
  // than an I/O error. The single fault on 150 is then used up, and the same call succeeds.
  EXPECT_EQ(FindNewestVolumeHeader(kNoHeaderSector, 200, 100, device.c_str(), &block, nullptr, &scratch, &sector),
            kNoHFSHeaderErr);
  EXPECT_EQ(FindNewestVolumeHeader(kNoHeaderSector, 200, 100, device.c_str(), &block, nullptr, &scratch, &sector), 0);
  EXPECT_EQ(sector, 150u);

  // Searches of more than 512 sectors poll for a cancel every 64 sectors; shorter ones never.
  CountingProgress progress;
  progress.cancelAfterPolls = 0;
  EXPECT_EQ(FindNewestVolumeHeader(kNoHeaderSector, 2000, 513, device.c_str(), &block, nullptr, &scratch, &sector),
            kUserCanceledErr);
  EXPECT_EQ(progress.polls, 1);
  EXPECT_EQ(FindVolumeHeaderFrom(0, device.c_str(), &block, nullptr, &sector, 600), kUserCanceledErr);
  EXPECT_EQ(progress.polls, 2);
  // 512 is the longest search that does not poll, so it completes although any poll would cancel
  // it. From 600 it covers sectors down to 89, which includes the header at 150.
  EXPECT_EQ(FindNewestVolumeHeader(kNoHeaderSector, 600, 512, device.c_str(), &block, nullptr, &scratch, &sector), 0);
  EXPECT_EQ(sector, 150u);
  EXPECT_EQ(progress.polls, 2);
}

// ---- weighing two candidate headers ----

TEST(VolumeHeaderLocation, CompareVolumeHeaderCandidatesWeighsEveryField) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = dir / "volume.img";
  MakeImage(image, Made::Plus);
  VolumeInfoBlock base;
  const std::string onDisk = DiskSector(image, 2);
  std::memcpy(base.bytes, onDisk.data(), 512);
  ASSERT_EQ(SwapVolumeHeader(base.bytes, kSwapDiskToHost), 0);
  const uint32_t total = LoadU32(base.bytes + vhdr::kTotalBlocks);
  const uint32_t blockSize = LoadU32(base.bytes + vhdr::kBlockSize);
  ASSERT_EQ(blockSize, 4096u);
  auto set32 = [](size_t offset, uint32_t value) {
    return [=](VolumeInfoBlock& h) { StoreU32(h.bytes + offset, value); };
  };
  auto later = [](VolumeInfoBlock& h) { StoreU32(h.bytes + vhdr::kModifyDate, LoadU32(h.bytes + vhdr::kModifyDate) + 1); };
  using Edit = std::function<void(VolumeInfoBlock&)>;
  // The edits run in the given order on the same header, so a later one sees what the earlier ones
  // changed. They are captured by value because the parameter is gone by the time the returned
  // function runs.
  auto both = [](std::vector<Edit> edits) {
    return [=](VolumeInfoBlock& h) {
      for (const Edit& e : edits) e(h);
    };
  };
  auto forkOf = [](const VolumeInfoBlock& h, size_t fork) { return LoadHFSPlusForkData(h.bytes + fork); };
  // A fork record is loaded, changed and stored as a whole, so an edit can work with named fields
  // and leaves the rest of the record as it was.
  auto editFork = [&](size_t fork, std::function<void(HFSPlusForkData&)> edit) {
    return [=](VolumeInfoBlock& h) {
      HFSPlusForkData data = forkOf(h, fork);
      edit(data);
      StoreHFSPlusForkData(h.bytes + fork, data);
    };
  };
  const HFSPlusForkData extentsFork = forkOf(base, vhdr::kExtentsFile);
  const Edit nothing = [](VolumeInfoBlock&) {};
  struct Case {
    const char* name;
    Edit a;
    StatusCode result;   // of (a, the header as it is); the other order gives the other answer
  };
  // Pairing a defect with a later date measures its weight: a tie means that it costs the same 20,
  // and a 2 means that it costs more. The three small defects in one row reach 20 only together.
  // The journal info block equal to total is the first block outside the volume, since blocks run
  // from 0 to total - 1. The attributes fork gets an extent past the end and still ties, so its
  // contents do not count.
  const Case cases[] = {
      {"identical", nothing, 0},
      {"a later modification date", later, 1},
      // Each of these costs exactly what a later date gains (20).
      {"a data clump size that is not whole sectors", both({later, set32(vhdr::kDataClumpSize, 100)}), 0},
      {"a resource clump size that is not whole sectors", both({later, set32(vhdr::kRsrcClumpSize, 1000)}), 0},
      {"a reserved attribute, another last-mounted version and a catalog ID of 10000000",
       both({later, set32(vhdr::kAttributes, LoadU32(base.bytes + vhdr::kAttributes) | 0x40),
             set32(vhdr::kLastMountedVersion, 0x41424344), set32(vhdr::kNextCatalogID, 10000000)}),
       0},
      {"a journal info block beyond the volume", both({later, set32(vhdr::kJournalInfoBlock, total)}), 0},
      {"version 3", both({later, [](VolumeInfoBlock& h) { StoreU16(h.bytes + vhdr::kVersion, 3); }}), 0},
      {"last mounted by a journaling system", set32(vhdr::kLastMountedVersion, FourCC("HFSJ")), 0},
      {"as many free blocks as total blocks", both({later, set32(vhdr::kFreeBlocks, total)}), 2},
      {"another block size", set32(vhdr::kBlockSize, 8192), 2},
      {"another total block count", set32(vhdr::kTotalBlocks, total + 1), 2},
      {"a catalog sharing blocks with the extents file",
       editFork(vhdr::kCatalogFile, [&](HFSPlusForkData& f) { f.extents[0].startBlock = extentsFork.extents[0].startBlock; }),
       2},
      {"a catalog without extents", editFork(vhdr::kCatalogFile, [](HFSPlusForkData& f) { f.extents = {}; }), 2},
      {"a catalog beyond the volume",
       editFork(vhdr::kCatalogFile, [&](HFSPlusForkData& f) { f.extents[0].startBlock = total; }), 2},
      {"a catalog larger than its extents", editFork(vhdr::kCatalogFile, [&](HFSPlusForkData& f) {
         // Both the block count and the logical size grow by one block, so they still agree with
         // each other and the only defect is that the extents are one block short.
         f.totalBlocks += 1;
         f.logicalSize += blockSize;
       }), 2},
      // The catalog counts twice: a clump size equal to the logical size costs 2 x 5.
      {"a catalog clump size equal to its size and a later date",
       both({later, editFork(vhdr::kCatalogFile, [&](HFSPlusForkData& f) {
               f.logicalSize = f.totalBlocks * uint64_t(blockSize) - 100;
               f.clumpSize = uint32_t(f.logicalSize);
             })}),
       2},
      {"a catalog clump size that fits nothing", editFork(vhdr::kCatalogFile, [](HFSPlusForkData& f) { f.clumpSize = 100; }),
       2},
      {"an attributes fork is not examined",
       editFork(vhdr::kAttributesFile, [&](HFSPlusForkData& f) { f.extents[0] = {total, 5}; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeInfoBlock a = base;
    c.a(a);
    EXPECT_EQ(CompareVolumeHeaderCandidates(a, base, total, blockSize), c.result);
    // With the arguments exchanged the winner has to change sides: 3 - 1 is 2 and 3 - 2 is 1,
    // while a tie stays 0. A score that favoured one position would fail here.
    EXPECT_EQ(CompareVolumeHeaderCandidates(base, a, total, blockSize), c.result == 0 ? 0 : 3 - c.result);
  }
}

// ---- switching a journal off ----

TEST(VolumeHeaderLocation, DisableDamagedJournalRewritesThePrimaryHeader) {
  BW_REQUIRE_FAULTY_DISK();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  DiskStateReset reset;
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "inside a wrapper" : "plain");
    SharedLogCapture log;
    TempDir dir;
    const std::string image = dir / "volume.img";
    CreateSparseFile(image, 32 << 20);
    std::vector<std::string> argv = {"mkfs.hfsplus", "-J", "-v", "Journaled", image};
    // The option goes right after the program name, ahead of the other options and the image path.
    if (wrapped) argv.insert(argv.begin() + 1, "-w");
    ASSERT_EQ(RunCommand(argv).exitCode, 0);
    // A journal with a transaction still to replay, left by a crash.
    const CommandResult made =
        RunHfsFixture({"journal", image, "--unclean", "--transaction", "40000:8=tag:pending"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const uint64_t start = wrapped ? EmbeddedStart(image) : 0;
    const uint64_t primary = start + 2;
    const std::string before = DiskSector(image, primary);
    // The length comes from the header itself because a wrapped volume ends before the device
    // does. For the plain volume it gives 8192 * 8 = 65536 sectors and so an alternate at 65534.
    const uint64_t sectors = DiskField(before, vhdr::kTotalBlocks, 4) * (DiskField(before, vhdr::kBlockSize, 4) / 512);
    const std::string alternateBefore = DiskSector(image, start + sectors - 2);
    // Makes sure that the volume really is journaled at the start; without this bit the checks
    // below could pass with nothing switched off.
    ASSERT_TRUE(DiskField(before, vhdr::kAttributes, 4) & 0x2000);
    FaultyDisk disk(image);
    // The mended write reports its failure.
    disk.FailWrites(primary * 512, 512, -1);
    EXPECT_EQ(DisableDamagedJournal(disk.Name().c_str()), kIOErrno);
    EXPECT_EQ(DiskSector(image, primary), before);
    disk.ClearFaults();
    ASSERT_EQ(DisableDamagedJournal(disk.Name().c_str()), 0);
    // The message has to name the old journal info block. It is taken from the sector read
    // beforehand, because the field is 0 once the call has succeeded.
    EXPECT_TRUE(LogHas(log, "Damaged JIB was at block " + std::to_string(DiskField(before, vhdr::kJournalInfoBlock, 4)) +
                                " on disk " + disk.Name() + "."))
        << log.Text();
    const std::string after = DiskSector(image, primary);
    const uint32_t attributes = uint32_t(DiskField(after, vhdr::kAttributes, 4));
    // The bits 0x4000, 0x2000 and 0x0800 are cleared, 0x0100 is set and the others stay as they
    // were; attributes of 0x2800, for example, would become 0x0100.
    EXPECT_EQ(attributes, (uint32_t(DiskField(before, vhdr::kAttributes, 4)) & ~0x6800u) | 0x100u);
    EXPECT_EQ(DiskField(after, vhdr::kLastMountedVersion, 4), FourCC("10.0"));
    EXPECT_EQ(DiskField(after, vhdr::kJournalInfoBlock, 4), 0u);
    // Every other field is kept, and the alternate is left alone.
    for (size_t offset = vhdr::kCreateDate; offset < 512; ++offset) EXPECT_EQ(after[offset], before[offset]) << offset;
    EXPECT_EQ(DiskSector(image, start + sectors - 2), alternateBefore);
    // fsck.hfsplus no longer sees a journal to replay.
    if (!wrapped) {
      const FsckVerdict verdict = Fsck(image);
      EXPECT_TRUE(verdict.ok) << verdict.output;
    }
  }
  // A classic HFS volume has no journal to switch off.
  TempDir dir;
  const std::string image = dir / "classic.img";
  MakeImage(image, Made::Classic);
  const std::string before = ReadFileBytes(image);
  LoopDevice loop(image);
  // The master directory block at sector 2 is read without trouble but is no HFS Plus header, so
  // the call is refused and the image stays the same in every byte.
  EXPECT_EQ(DisableDamagedJournal(loop.Name().c_str()), kNoHFSHeaderErr);
  EXPECT_TRUE(ReadFileBytes(image) == before);
}

}  // namespace
}  // namespace bwtest

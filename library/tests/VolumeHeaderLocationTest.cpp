// Reading volume headers at their places on real loop devices: HFS Plus, HFSX, classic HFS,
// an HFS wrapper and an erased volume; the search for the HFS Plus volume inside a wrapper;
// and unreadable header sectors on a faulty disk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ByteOrder.h"
#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "HFSFormat.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "VolumeHeaderLocation.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

constexpr uint64_t kVolumeBytes = 32ull << 20;

enum class Made { Plus, HFSX, Classic, Wrapped, Erased };

void MakeImage(const std::string& path, Made made) {
  if (made == Made::Erased) {
    CreateSparseFile(path, kVolumeBytes);
    return;
  }
  VolumeSpec spec;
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
  const std::string mdb = DiskSector(image, 2);
  return uint64_t(LoadBE32(&mdb[mdb::kAlBlkSiz])) / 512 * LoadBE16(&mdb[mdb::kEmbedExtent]) + LoadBE16(&mdb[mdb::kAlBlSt]);
}

// A volume inside an HFS wrapper, made by mkfs.hfsplus, and where the inner volume starts.
struct WrappedImage {
  WrappedImage() : image(dir / "wrapped.img") {
    MakeImage(image, Made::Wrapped);
    start = EmbeddedStart(image);
  }
  TempDir dir;
  std::string image;
  uint64_t start = 0;
};

TEST(VolumeHeaderLocation, ReadsBothHeadersIntoHostOrder) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  DiskStateReset reset;
  struct Case {
    const char* name;
    Made made;
    StatusCode status;
    uint16_t signature;
  };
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
        std::memset(block.bytes, 0xEE, sizeof block.bytes);
        char verify[512];
        void* verifyBuffer = verified ? verify : nullptr;
        const StatusCode status = alternate ? ReadAlternateVolumeHeader(loop.Name().c_str(), &block, verifyBuffer)
                                            : ReadPrimaryVolumeHeader(loop.Name().c_str(), &block, verifyBuffer);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(VolumeInfoSignature(block), c.signature);
        const std::string onDisk = DiskSector(image, alternate ? kVolumeBytes / 512 - 2 : 2);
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

TEST(VolumeHeaderLocation, FindsTheHFSPlusVolumeInsideAWrapper) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  DiskStateReset reset;
  WrappedImage wrapped;
  const std::string& image = wrapped.image;
  const uint64_t start = wrapped.start;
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

TEST(VolumeHeaderLocation, AnUnreadableHeaderSectorGivesTheDevicesStatus) {
  BW_REQUIRE_FAULTY_DISK();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  DiskStateReset reset;
  WrappedImage wrapped;
  const uint64_t start = wrapped.start;
  FaultyDisk disk(wrapped.image);
  disk.FailReads(2 * 512, 512, -1);
  disk.FailReads((kVolumeBytes / 512 - 2) * 512, 512, -1);
  disk.FailReads(10 * 512, 512, -1);
  const std::string name = disk.Name();
  VolumeInfoBlock block;
  std::memset(block.bytes, 0xEE, sizeof block.bytes);
  EXPECT_EQ(ReadPrimaryVolumeHeader(name.c_str(), &block, nullptr), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.bytes), 512), std::string(512, '\0'));
  std::memset(block.bytes, 0xEE, sizeof block.bytes);
  EXPECT_EQ(ReadAlternateVolumeHeader(name.c_str(), &block, nullptr), 5);
  EXPECT_EQ(VolumeInfoSignature(block), 0);
  // A search stops at the first sector it cannot read.
  uint64_t sector = 1;
  EXPECT_EQ(FindVolumeHeaderFrom(3, name.c_str(), &block, nullptr, &sector, start + 1), 5);
  EXPECT_EQ(sector, 0u);
  EXPECT_EQ(FindVolumeHeaderFrom(start, name.c_str(), &block, nullptr, &sector, 1), 0);
  EXPECT_EQ(sector, start + 2);
}

TEST(VolumeHeaderLocation, ADeviceTooSmallForAnAlternateHeaderRefusesTheRead) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  WriteFileBytes(dir / "tiny.img", std::string(1024, 'x'));
  LoopDevice loop(dir / "tiny.img");
  VolumeInfoBlock block;
  EXPECT_EQ(ReadAlternateVolumeHeader(loop.Name().c_str(), &block, nullptr), 22);
}

}  // namespace
}  // namespace bwtest

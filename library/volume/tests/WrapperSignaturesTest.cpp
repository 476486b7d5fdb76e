// The wrapper's attribute words and embedded signatures on volumes made by mkfs.hfsplus (a
// bare HFS Plus volume, one inside an HFS wrapper, a classic HFS volume, an erased one), read
// and written raw as image files, and the allocation block count of a header.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/ByteOrder.h"
#include "DiskTestSupport.h"
#include "hfs/HFSFormat.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "io/DiskDevice.h"
#include "LoopDevice.h"
#include "TempDir.h"
#include "volume/VolumeHeaderLocation.h"
#include "volume/WrapperRestore.h"
#include "volume/WrapperSignatures.h"
#include "SkipReasons.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Builds 8 MiB volumes as image files, runs the wrapper functions on them through a DiskDevice or
// a loop device, and compares the outcome with bytes read straight from the image. Expected values
// thus come from the disk layout and not from the code under test. Each test works in its own
// TempDir and is skipped when the volume tools are missing; the last one also needs loop devices,
// FUSE and a program that mounts HFS. Where a test changes a volume, it takes a copy of the bytes
// first, because the final comparison depends on that copy.
constexpr uint64_t kVolumeBytes = 8ull << 20;

std::string MakeImage(const TempDir& dir, const char* name, VolumeKind kind) {
  const std::string path = dir / name;
  VolumeSpec spec;
  spec.kind = kind;
  spec.sizeBytes = kVolumeBytes;
  MakeVolume(path, spec);
  return path;
}

uint16_t EmbeddedSignatureAt(const std::string& image, uint64_t sector) {
  // The sector number is turned into a byte offset, so sector 2 reads at 1024 + kEmbedSigWord. The
  // temporary that ReadRange returns lives until the end of the full expression, which keeps the
  // pointer valid for the load.
  return LoadBE16(ReadRange(image, sector * 512 + mdb::kEmbedSigWord, 2).data());
}

TEST(WrapperSignatures, AttributeWordsOfEachKindOfVolume) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  struct Case {
    const char* name;
    VolumeKind kind;
    bool erased;
    bool wrapperWord;   // a wrapper attributes word comes back
    bool volumeWord;    // a volume attributes word comes back
  };
  const Case cases[] = {
      {"plain.img", VolumeKind::Plain, false, false, true},
      {"wrapped.img", VolumeKind::Wrapped, false, true, true},
      {"classic.img", VolumeKind::ClassicHFS, false, true, false},
      {"erased.img", VolumeKind::Plain, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image;
    if (c.erased) {
      image = dir / c.name;
      // The sparse file reads as zeros, so there is no signature to recognise at byte 1024; the
      // kind in this row of the table is not used.
      CreateSparseFile(image, kVolumeBytes);
    } else {
      image = MakeImage(dir, c.name, c.kind);
    }
    DiskDevice device;
    device.InitImage(image.c_str());
    // Both start at zero, which differs from the all-ones "no such word" values, so a word the
    // function failed to write cannot pass for a missing one.
    uint16_t wrapper = 0;
    uint32_t volume = 0;
    ASSERT_EQ(GetVolumeAttributeWords(device, &wrapper, &volume), kNoErr);
    if (c.wrapperWord) {
      // Byte 1024 is sector 2, where the wrapper or classic HFS volume keeps its master directory
      // block; the word must come back in host order, hence the big-endian load.
      EXPECT_EQ(wrapper, LoadBE16(ReadRange(image, 1024 + mdb::kAtrb, 2).data()));
    } else {
      EXPECT_EQ(wrapper, 0xFFFF);
    }
    if (!c.volumeWord) {
      EXPECT_EQ(volume, 0xFFFFFFFFu);
    } else {
      // mkfs.hfsplus marks a new volume cleanly unmounted (bit 8).
      EXPECT_NE(volume & 0x100u, 0u);
      // All ones also has bit 8 set, so the check above alone would accept the "no volume" value.
      EXPECT_NE(volume, 0xFFFFFFFFu);
    }
  }
  DiskDevice device;
  // This device was never given an image and both outputs are null; the call has to answer with a
  // parameter error.
  EXPECT_EQ(GetVolumeAttributeWords(device, nullptr, nullptr), kParamErr);
}

TEST(WrapperSignatures, ClearAndRestoreTheEmbeddedSignature) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = MakeImage(dir, "wrapped.img", VolumeKind::Wrapped);
  // The backup block lies 1024 bytes before the end: 8388608 / 512 is 16384 sectors, less 2 gives
  // sector 16382.
  const uint64_t lastButOne = kVolumeBytes / 512 - 2;
  // 0x482B is "H+" in ASCII. Checking it first proves that the image really is a wrapper, without
  // which the clearing below would show nothing.
  ASSERT_EQ(EmbeddedSignatureAt(image, 2), 0x482B);
  const std::string before = ReadFileBytes(image);

  DiskDevice device;
  device.InitImage(image.c_str());
  ASSERT_EQ(ClearPrimaryEmbeddedSignature(device), kNoErr);
  EXPECT_EQ(EmbeddedSignatureAt(image, 2), 0);
  EXPECT_EQ(EmbeddedSignatureAt(image, lastButOne), 0x482B) << "only the primary block is cleared";
  uint16_t wrapper = 0;
  uint32_t volume = 0;
  // The same device object is asked again, so the cleared signature must be visible through it and
  // not only in the file.
  ASSERT_EQ(GetVolumeAttributeWords(device, &wrapper, &volume), kNoErr);
  EXPECT_EQ(volume, 0xFFFFFFFFu) << "a wrapper with no embedded signature wraps nothing";

  ASSERT_EQ(RestoreEmbeddedSignatures(device), kNoErr);
  EXPECT_EQ(ReadFileBytes(image), before) << "restoring gives back the volume as it was made, byte for byte";

  // A volume that is no wrapper is left untouched by both.
  const std::string plain = MakeImage(dir, "plain.img", VolumeKind::Plain);
  const std::string plainBefore = ReadFileBytes(plain);
  DiskDevice plainDevice;
  plainDevice.InitImage(plain.c_str());
  // Both calls must refuse with the same code, and the comparison after them shows that neither
  // wrote anything before refusing.
  EXPECT_EQ(ClearPrimaryEmbeddedSignature(plainDevice), kVolumeVersionErr);
  EXPECT_EQ(RestoreEmbeddedSignatures(plainDevice), kVolumeVersionErr);
  EXPECT_EQ(ReadFileBytes(plain), plainBefore);
}

TEST(WrapperSignatures, TotalAllocationBlocksOfEachHeaderKind) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  for (VolumeKind kind : {VolumeKind::Plain, VolumeKind::ClassicHFS}) {
    const std::string image = MakeImage(dir, kind == VolumeKind::Plain ? "p.img" : "c.img", kind);
    VolumeInfoBlock block;
    DiskDevice device;
    device.InitImage(image.c_str());
    // The header is converted while it is read, whereas the raw sector below stays big-endian;
    // that is why only the expected value goes through a LoadBE call.
    ReadPrimaryVolumeHeader(device, &block, nullptr);  // host order either way
    const std::string raw = ReadRange(image, 1024, 512);
    // The count is 32 bits wide in an HFS Plus header but 16 bits in a classic master directory
    // block, at different offsets, so the kind picks both width and place.
    const uint32_t expected = kind == VolumeKind::Plain ? LoadBE32(raw.data() + vhdr::kTotalBlocks)
                                                        : LoadBE16(raw.data() + mdb::kNmAlBlks);
    // Without this, two zeros would compare equal and the test would pass on an empty header.
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(TotalAllocationBlocks(block), expected);
  }
}

TEST(WrapperSignatures, TheWrapperMountsInPlaceOfItsVolumeAndIsRestored) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_LOOP_DEVICES();
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << kSkipNeedsFuse << ": /dev/fuse cannot be opened";
  RuntimeDirScope runtime;
  TempDir dir;
  const std::string image = MakeImage(dir, "wrapped.img", VolumeKind::Wrapped);
  // Sector 2 is saved before mounting, since the attributes expected later are worked out from the
  // original word.
  const std::string made = ReadRange(image, 1024, 512);
  // Static, so the session outlives this test; Init runs only when no gDiskArb is set yet.
  static DiskArbClass session;
  if (!gDiskArb) {
    ASSERT_EQ(session.Init(), kNoErr);
  }
  {
    // Locals are destroyed in reverse order, so the guard declared after the loop device unmounts
    // while the device still exists. Keep that order.
    LoopDevice loop(image);
    const std::string name = loop.Name();
    // Unmounted again however the test ends, before the loop device goes.
    struct UnmountAtEnd {
      std::string name;
      ~UnmountAtEnd() {
        // Asks first, because on the normal path the test has already unmounted the device itself.
        if (IsDeviceMounted(name.c_str())) UnmountDisk(name.c_str(), 30, true, false);
      }
    } unmountAtEnd{name};
    const StatusCode status = MountWrapperVolume(name.c_str());
    // Both conditions are needed: a "not mounted" status for a device that is in fact mounted must
    // fall through and fail at the assertion below.
    if (status == kWrapperNotMounted && !IsDeviceMounted(name.c_str())) {
      // Without a mount program for it the wrapper must come back as it was made.
      EXPECT_EQ(ReadRange(image, 1024 + mdb::kEmbedSigWord, 2), "H+");
      GTEST_SKIP() << kSkipNeedsProgram << ": nothing mounts an HFS volume here";
    }
    ASSERT_EQ(status, kNoErr);
    EXPECT_TRUE(IsDeviceMounted(name.c_str()));
    // While the wrapper is mounted, "RL" stands in place of "H+", so the embedded volume is not
    // found behind it.
    EXPECT_EQ(ReadRange(image, 1024 + mdb::kEmbedSigWord, 2), "RL");
    const uint16_t attributes = LoadBE16(ReadRange(image, 1024 + mdb::kAtrb, 2).data());
    // The OR sets bits 15 and 8, the AND clears bits 14 and 11: 0x4900 becomes 0xC900 and then
    // 0x8100. The cast brings the promoted int back to 16 bits.
    EXPECT_EQ(attributes, static_cast<uint16_t>((LoadBE16(made.data() + mdb::kAtrb) | 0x8100) & 0xB7FF));
    EXPECT_EQ(MountWrapperVolume(name.c_str()), kNoErr) << "a mounted device is left as it is";

    DiskDevice device(name.c_str());
    ASSERT_EQ(UnmountAndRestoreWrapper(device, 600, false), kNoErr);
    EXPECT_FALSE(IsDeviceMounted(name.c_str()));
  }
  // Read after the block has closed, when the loop device is gone and the image file holds the
  // final state.
  EXPECT_EQ(ReadRange(image, 1024 + mdb::kEmbedSigWord, 2), "H+");

  // A volume that is no wrapper is refused untouched.
  const std::string plain = MakeImage(dir, "plain.img", VolumeKind::Plain);
  const std::string before = ReadFileBytes(plain);
  {
    LoopDevice loop(plain);
    EXPECT_EQ(MountWrapperVolume(loop.Name().c_str()), kWrapperNotMounted);
    EXPECT_FALSE(IsDeviceMounted(loop.Name().c_str()));
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings.
  EXPECT_TRUE(ReadFileBytes(plain) == before);
  EXPECT_EQ(MountWrapperVolume(""), kWrapperNotMounted);
}

}  // namespace
}  // namespace bwtest

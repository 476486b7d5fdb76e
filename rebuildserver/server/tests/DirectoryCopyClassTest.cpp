// The directory write-back engine on loop devices over volumes made by mkfs.hfsplus, hfsutils and
// hfsfixture populate, scavenged and built in memory, then written back safely or in place:
// fsck.hfsplus and The Sleuth Kit (hfsutils for HFS) read the same tree with the same bytes; the
// final header is never marked clean before the bitmap; a too-small final file, a cancel during
// the copies, hostile header values and failing writes leave the volume as it was (apart from
// free blocks) and give their status; the wrapped volume's alternate header goes to the end of
// the embedded volume; writes keep to the write limit. The same write-back through a handle on
// the image file itself reads the same to the judges.
#include <gtest/gtest.h>

#include <cstring>

#include "DirectoryCopyStatusCodes.h"
#include "FaultyDisk.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "RunLoopClock.h"
#include "WriteBackEngineSupport.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeHeaderSwap.h"

using bwtest::VolumeKind;
using wbtest::BuiltVolume;
using wbtest::WriteWay;

namespace {

// The run loop's one-second turns pass at once.
struct QuickClock {
  // Hands out the address of its own member, so the object must stay where it is for as long as
  // the clock is in use. The destructor takes the pointer back before the member is destroyed, and
  // the tests declare one ahead of the write-back it serves.
  QuickClock() { SetRunLoopClock(&clock); }
  ~QuickClock() { SetRunLoopClock(nullptr); }
  ManualRunLoopClock clock;
};

// One intact volume and the way it is written back. The safe way goes through copies of the trees
// before the final files are written; in place writes the final files directly.
struct IntactCase {
  const char* name;
  VolumeKind kind;
  WriteWay way;
  unsigned fragment = 0;
  // Written back through a handle on the image file itself, its loop device gone (the volume
  // is still scavenged and built on a loop device).
  bool throughImage = false;
};

TEST(DirectoryCopyClassTest, IntactVolumesWrittenBackReadTheSameToTheJudges) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const IntactCase cases[] = {
      {"plain, safe", VolumeKind::Plain, WriteWay::AsPlanned},
      {"plain fragmented, in place", VolumeKind::Plain, WriteWay::InPlace, 3},
      {"HFSX, safe", VolumeKind::CaseSensitive, WriteWay::AsPlanned},
      {"journaled, safe", VolumeKind::Journaled, WriteWay::AsPlanned},
      {"wrapped, safe", VolumeKind::Wrapped, WriteWay::AsPlanned},
      {"wrapped, in place", VolumeKind::Wrapped, WriteWay::InPlace},
      {"classic HFS, safe", VolumeKind::ClassicHFS, WriteWay::AsPlanned},
      {"classic HFS, in place", VolumeKind::ClassicHFS, WriteWay::InPlace},
      {"plain, safe, image file", VolumeKind::Plain, WriteWay::AsPlanned, 0, true},
      {"journaled, in place, image file", VolumeKind::Journaled, WriteWay::InPlace, 0, true},
      {"wrapped, safe, image file", VolumeKind::Wrapped, WriteWay::AsPlanned, 0, true},
  };
  for (const IntactCase& c : cases) {
    SCOPED_TRACE(c.name);
    bwtest::TempDir dir;
    const std::string image = wbtest::MakeFilledVolume(dir, c.kind, c.fragment);
    // Taken before scavenging, so the wrapper check further down covers the whole run and not just
    // the write-back.
    const std::string imageBefore = wbtest::ImageBytes(image);
    BuiltVolume built;
    wbtest::JudgedView before;
    // Takes an open handle, so the same run and the same checks serve both the loop device and the
    // image file.
    auto writeBack = [&](VolumeHandle& volume) {
      QuickClock clock;
      wbtest::EngineProgress progress;
      // Read limit of 1 MiB, write limit of 64 KiB.
      DirectoryCopyClass engine(1 << 20, 64 << 10);
      const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, volume, built, c.way);
      EXPECT_EQ(run.safe, c.way == WriteWay::AsPlanned);
      EXPECT_EQ(run.writeStatus, kNoErr);
      EXPECT_EQ(run.bitmapStatus, kNoErr);
      // The callback belongs to the safe way and runs once there; the in-place way does not call
      // it.
      EXPECT_EQ(run.callbacks, run.safe ? 1 : 0);
      EXPECT_GT(progress.steps, 2u);
      EXPECT_GT(progress.stepCount, 2u);
      // HFS Plus counts the chunks ahead; HFS estimates from the sizes alone.
      if (built.isHFSPlus) {
        // The count is made ahead of the work, and the steps taken may exceed it by one.
        EXPECT_LE(progress.steps, progress.stepCount + 1u);
        EXPECT_EQ(progress.phasesCompleted, 1);
      }
    };
    {
      // The device lives as long as this block. The image-file cases open the image after the
      // block has ended, when the loop device is gone.
      bwtest::LoopDevice loop(image);
      // A fatal failure inside a helper leaves just the helper. This wrapper ends the test as
      // well, so nothing goes on with a half-built volume.
      ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(loop.Name(), image, &built));
      // The files' bytes as they were: the host tree's (HFS Plus), or hfsutils' reading.
      before = wbtest::Judge(image, built.isHFSPlus, built.volumeOffset, !built.isHFSPlus);
      // For HFS Plus the bytes come from the host folder the volume was filled from, so the later
      // comparison does not rest on a reading of the volume before the write-back.
      if (built.isHFSPlus) before.contents = wbtest::TreeContents(dir);
      if (c.kind != VolumeKind::Wrapped) {
        // Two empty sets of contents would compare equal below and prove nothing. Wrapped volumes
        // are exempt from this check.
        ASSERT_FALSE(before.contents.empty());
      }
      if (!c.throughImage) {
        VolumeHandle volume;
        ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
        writeBack(volume);
      }
    }
    if (c.throughImage) {
      VolumeHandle volume;
      ASSERT_EQ(volume.OpenImage(image.c_str()), kNoErr);
      // Without this the case could pass while testing the device path a second time.
      ASSERT_TRUE(volume.IsImageFile());
      writeBack(volume);
    }
    // Until the completion update neither header copy says the volume is clean.
    for (uint32_t attributes : {wbtest::PrimaryAttributes(image, built), wbtest::AlternateAttributes(image, built)}) {
      // Must be looked at before MarkClean below, which changes the state being checked.
      EXPECT_EQ(attributes & 0x0100u, 0u);
      if (built.isHFSPlus) {
        // Compared with the whole mask, because both bits, 0x4000 and 0x0800, have to be set; a
        // nonzero test would accept either one.
        EXPECT_EQ(attributes & 0x4800u, 0x4800u);
      }
    }
    if (built.wrapper.wrapped) {
      // The wrapper's own alternate master directory block at the device's end is left alone.
      const size_t tail = imageBefore.size() - 1024;
      // A plain true or false check, so a failure does not print a kilobyte of binary data.
      EXPECT_TRUE(wbtest::ImageBytes(image).substr(tail) == imageBefore.substr(tail));
    }
    // The write-back leaves the volume marked as not clean, so the mark is set before fsck gives
    // its verdict.
    wbtest::MarkClean(image, built);
    const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    // Contents are read here for both formats, to be held against the bytes gathered before the
    // write-back.
    const wbtest::JudgedView after = wbtest::Judge(image, built.isHFSPlus, built.volumeOffset, true);
    EXPECT_EQ(after.items, before.items);
    EXPECT_EQ(after.contents, before.contents);
  }
}

TEST(DirectoryCopyClassTest, AWrappedVolumesAlternateHeaderGoesToTheEndOfTheEmbeddedVolume) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Wrapped);
  BuiltVolume built;
  bwtest::LoopDevice loop(image);
  ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(loop.Name(), image, &built));
  ASSERT_TRUE(built.wrapper.wrapped);
  // The start of the wrapper's blocks in bytes plus the embedded volume's end in wrapper blocks.
  // With first sector 20, start block 5, 100 blocks and a block size of 4096 that is 10240 + 105 *
  // 4096 = 440320. The cast makes the sum and product 64 bits wide, so a large wrapper does not
  // overflow.
  const uint64_t embeddedEnd = built.wrapper.firstSector * 512 + (uint64_t(built.wrapper.embeddedStartBlock) +
                                                                  built.wrapper.embeddedBlockCount) *
                                                                     built.wrapper.blockSize;
  const std::string before = wbtest::ImageBytes(image);
  // The embedded volume ends before the wrapper's own alternate master directory block.
  ASSERT_LE(embeddedEnd, before.size() - 1024);
  QuickClock clock;
  wbtest::EngineProgress progress;
  DirectoryCopyClass engine(1 << 20, 1 << 20);
  const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, loop.Name(), built, WriteWay::AsPlanned);
  ASSERT_EQ(run.writeStatus, kNoErr);
  const std::string after = wbtest::ImageBytes(image);
  alignas(8) uint8_t expected[512];
  std::memcpy(expected, built.header.bytes, 512);
  // The rebuilt header with the two 0x4800 bits set and 0x0100 cleared: attributes of 0x0100
  // become 0x4800. The edit is made in host order, so it has to come before the swap to disk
  // order.
  StoreU32(expected + vhdr::kAttributes, (LoadU32(expected + vhdr::kAttributes) | 0x4800u) & ~0x0100u);
  ASSERT_EQ(SwapVolumeHeader(expected, kSwapHostToDisk), kNoErr);
  // The alternate header lies 1024 bytes before the embedded volume's end and the primary 1024
  // bytes after its start. Both must hold the same 512 bytes.
  EXPECT_EQ(after.substr(embeddedEnd - 1024, 512), std::string(reinterpret_cast<char*>(expected), 512));
  EXPECT_EQ(after.substr(built.volumeOffset + 1024, 512), std::string(reinterpret_cast<char*>(expected), 512));
  // Nothing beyond the embedded volume changed.
  EXPECT_EQ(after.substr(embeddedEnd), before.substr(embeddedEnd));
}

// The header's catalog fork cut to one block: the tree cannot fit.
void ShrinkCatalogFork(BuiltVolume& built) {
  // Changes the rebuilt header alone. The tree in memory keeps its size, and that mismatch is what
  // the engine has to notice.
  uint8_t* h = built.header.bytes;
  if (built.isHFSPlus) {
    const uint32_t blockSize = LoadU32(h + vhdr::kBlockSize);
    StoreU64(h + vhdr::kCatalogFile + hfsplusfork::kLogicalSize, blockSize);
    StoreU32(h + vhdr::kCatalogFile + hfsplusfork::kTotalBlocks, 1);
    // The count of the first extent; its start, four bytes earlier, is kept, so the fork still
    // points at a valid block.
    StoreU32(h + vhdr::kCatalogFile + hfsplusfork::kExtents + 4, 1);
    // An extent here is 8 bytes, start then count. The other seven are cleared so that the fork's
    // capacity really is one block.
    for (size_t i = 1; i < 8; ++i) {
      StoreU32(h + vhdr::kCatalogFile + hfsplusfork::kExtents + 8 * i, 0);
      StoreU32(h + vhdr::kCatalogFile + hfsplusfork::kExtents + 8 * i + 4, 0);
    }
  } else {
    StoreU32(h + mdb::kCTFlSize, LoadU32(h + mdb::kAlBlkSiz));
    StoreU16(h + mdb::kCTExtRec + 2, 1);
    // HFS extents are 4 bytes, a 16-bit start and a 16-bit count, and there are three. One 32-bit
    // zero therefore clears a whole extent.
    for (size_t i = 1; i < 3; ++i) StoreU32(h + mdb::kCTExtRec + 4 * i, 0);
  }
}

TEST(DirectoryCopyClassTest, ATooSmallFinalFileGivesMinus34BeforeAnythingIsWritten) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  for (VolumeKind kind : {VolumeKind::Plain, VolumeKind::ClassicHFS}) {
    for (WriteWay way : {WriteWay::AsPlanned, WriteWay::InPlace}) {
      SCOPED_TRACE(std::string(kind == VolumeKind::Plain ? "HFS Plus" : "HFS") +
                   (way == WriteWay::InPlace ? ", in place" : ", safe"));
      bwtest::TempDir dir;
      const std::string image = wbtest::MakeFilledVolume(dir, kind);
      BuiltVolume built;
      bwtest::LoopDevice loop(image);
      ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(loop.Name(), image, &built));
      // After the build, since building fills in the header; before the snapshot, which is then
      // taken just ahead of the write-back.
      ShrinkCatalogFork(built);
      const std::string before = wbtest::ImageBytes(image);
      QuickClock clock;
      wbtest::EngineProgress progress;
      DirectoryCopyClass engine(1 << 20, 64 << 10);
      const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, loop.Name(), built, way);
      EXPECT_EQ(run.writeStatus, kDiskFullErr);
      EXPECT_EQ(run.callbacks, 0);
      // Compares the whole image, so in the safe way not even a copy into free blocks may have
      // been started.
      EXPECT_TRUE(wbtest::ImageBytes(image) == before);
    }
  }
}

TEST(DirectoryCopyClassTest, ACancelDuringTheCopiesChangesOnlyFreeBlocks) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  // Cancels at the first poll (in the catalog copy), and later (in the extents copy or at the
  // check after it).
  for (uint64_t cancelAfter : {1, 4}) {
    SCOPED_TRACE("cancel at poll " + std::to_string(cancelAfter));
    bwtest::TempDir dir;
    const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Plain);
    BuiltVolume built;
    bwtest::LoopDevice loop(image);
    ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(loop.Name(), image, &built));
    const std::string before = wbtest::ImageBytes(image);
    QuickClock clock;
    wbtest::EngineProgress progress;
    progress.cancelAfter = cancelAfter;
    // Limits of 4096 bytes break the copies into many small transfers, so that a cancel can fall
    // between them.
    DirectoryCopyClass engine(4096, 4096);
    const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, loop.Name(), built, WriteWay::AsPlanned);
    // Whether the safe way was possible is the run's own finding. In place, the promise about free
    // blocks checked below would not apply.
    ASSERT_TRUE(run.safe);
    EXPECT_EQ(run.writeStatus, kUserCanceledErr);
    EXPECT_EQ(run.callbacks, 0);
    const std::vector<int64_t> changed = wbtest::ChangedBlocks(before, wbtest::ImageBytes(image), built);
    // Shows that copying had begun when the cancel came. Without it the loop below would pass on
    // an empty list.
    EXPECT_FALSE(changed.empty());
    for (int64_t block : changed) {
      // A negative number stands for a change outside the allocation blocks, where the headers
      // lie. It is also ruled out before the cast to unsigned below.
      ASSERT_GE(block, 0) << "bytes outside the allocation blocks changed";
      EXPECT_FALSE(wbtest::BlockInUse(built.Bitmap(), uint64_t(block))) << "block " << block;
    }
  }
}

// Edits of the rebuilt header or the copies that a damaged disk could bring.
struct HostileCase {
  const char* name;
  // Gets the header in place and the plan and wrapper by reference; the test restores or renews
  // all three before the next case.
  std::function<void(BuiltVolume&, DirectoryCopyPlan&, WrapperGeometry&)> edit;
  StatusCode expected;
  enum Call { Both, SafeOnly, BitmapOnly } call = Both;  // the calls that meet the edit
};

// Sets the first extent of the fork at byte offset fork of the header. A caller reaches a later
// extent by moving the header pointer on by 8 bytes for each.
void SetForkExtent(uint8_t* h, size_t fork, uint32_t start, uint32_t count) {
  StoreU32(h + fork + hfsplusfork::kExtents, start);
  StoreU32(h + fork + hfsplusfork::kExtents + 4, count);
}

TEST(DirectoryCopyClassTest, HostileHeaderValuesAreRefusedBeforeAnythingIsWritten) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  const HostileCase cases[] = {
      {"catalog extent past the volume's end",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) {
         // Starts inside the volume and ends outside: two blocks before the end, 64 long, so it
         // reaches 62 blocks too far. A check of the start alone would let it through.
         SetForkExtent(b.header.bytes, vhdr::kCatalogFile, LoadU32(b.header.bytes + vhdr::kTotalBlocks) - 2, 64);
       },
       kParamErr},
      {"extents extent whose end wraps around",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) {
         // In 32 bits 0xFFFFFFF0 + 0x100 wraps to 0xF0, which looks like a block near the volume's
         // start. The case is refused when the end is worked out without wrapping.
         SetForkExtent(b.header.bytes, vhdr::kExtentsFile, 0xFFFFFFF0u, 0x100);
       },
       kParamErr},
      {"more blocks than the device holds",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) {
         // The header agrees with itself here; it is the device's size that contradicts it.
         StoreU32(b.header.bytes + vhdr::kTotalBlocks, LoadU32(b.header.bytes + vhdr::kTotalBlocks) * 4);
       },
       kParamErr},
      {"block size of no whole sectors",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) { StoreU32(b.header.bytes + vhdr::kBlockSize, 700); },
       kParamErr},
      {"a copy on blocks in use",
       [](BuiltVolume& b, DirectoryCopyPlan& plan, WrapperGeometry&) {
         // Puts the copy on the final catalog's own first block, where writing the copy would
         // overwrite a file the safe way must still be able to fall back on.
         plan.catalog[0].startBlock = LoadU32(b.header.bytes + vhdr::kCatalogFile + hfsplusfork::kExtents);
       },
       kParamErr, HostileCase::SafeOnly},
      {"two copies on the same blocks",
       [](BuiltVolume&, DirectoryCopyPlan& plan, WrapperGeometry&) {
         // Each copy fits by itself; the clash appears when the two are compared with each other.
         plan.extents[0].startBlock = plan.catalog[0].startBlock;
       },
       kParamErr, HostileCase::SafeOnly},
      {"a copy too small for its tree",
       [](BuiltVolume&, DirectoryCopyPlan& plan, WrapperGeometry&) {
         // One block, with the other extents emptied. The place is valid but too small, hence the
         // disk-full status where the cases before it expect a parameter error.
         plan.extents[0].blockCount = 1;
         for (size_t i = 1; i < 8; ++i) plan.extents[i] = {};
       },
       kDiskFullErr, HostileCase::SafeOnly},
      {"a wrapper reaching past the device",
       [](BuiltVolume&, DirectoryCopyPlan&, WrapperGeometry& w) {
         w = {true, 100, 4096, 0, 0xFFFF};
       },
       kParamErr},
      {"a wrapper in sectors whose end wraps around",
       [](BuiltVolume&, DirectoryCopyPlan&, WrapperGeometry& w) {
         w.wrapped = true;
         w.embeddedStart = 100;
         // UINT64_MAX - 50 sectors from sector 100 end at 49 once the sum wraps, below the start,
         // so a simple comparison of the end with the device's size would accept it.
         w.embeddedSectors = UINT64_MAX - 50;
       },
       kParamErr},
      {"a wrapper in sectors starting past the device",
       [](BuiltVolume&, DirectoryCopyPlan&, WrapperGeometry& w) {
         w.wrapped = true;
         // Here the start itself is out of reach, at 2 to the 40th sectors or 512 TiB, while the
         // length is a modest 64 sectors.
         w.embeddedStart = uint64_t(1) << 40;
         w.embeddedSectors = 64;
       },
       kParamErr},
      {"allocation file past the volume's end",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) {
         StoreU32(b.header.bytes + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks, 1);
         // Blocks are numbered from 0, so the block whose number equals the total is the first one
         // past the end.
         SetForkExtent(b.header.bytes, vhdr::kAllocationFile, LoadU32(b.header.bytes + vhdr::kTotalBlocks), 1);
       },
       kParamErr, HostileCase::BitmapOnly},
      {"a bitmap larger than the allocation file",
       [](BuiltVolume& b, DirectoryCopyPlan&, WrapperGeometry&) {
         StoreU32(b.header.bytes + vhdr::kAllocationFile + hfsplusfork::kTotalBlocks, 1);
         // Keeps the start the file already has and cuts its length to one block, so that size is
         // the one thing wrong.
         SetForkExtent(b.header.bytes, vhdr::kAllocationFile,
                       LoadU32(b.header.bytes + vhdr::kAllocationFile + hfsplusfork::kExtents), 1);
         // Moving the header pointer on by 8 * i makes the helper write extent i in place of
         // extent 0.
         for (size_t i = 1; i < 8; ++i) SetForkExtent(b.header.bytes + 8 * i, vhdr::kAllocationFile, 0, 0);
       },
       kDiskFullErr, HostileCase::BitmapOnly},
  };
  // One volume serves every case. That works because a refused call leaves the image alone, which
  // is checked at the end of each round.
  bwtest::TempDir dir;
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Plain);
  BuiltVolume built;
  bwtest::LoopDevice loop(image);
  ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(loop.Name(), image, &built));
  DirectoryCopyPlan plan;
  ASSERT_TRUE(PlanDirectorySpace(built.Catalog(), built.Extents(), built.Attributes(), built.Bitmap(),
                                 built.header.bytes, &plan));
  const std::string before = wbtest::ImageBytes(image);
  uint8_t pristine[512];
  std::memcpy(pristine, built.header.bytes, 512);
  QuickClock clock;
  wbtest::EngineProgress progress;
  DirectoryCopyClass engine(1 << 20, 1 << 20);
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The edits work directly on the built header, so the previous case's damage is undone first.
    std::memcpy(built.header.bytes, pristine, 512);
    // A fresh copy of the plan for each case, as the edit may change it.
    DirectoryCopyPlan copies = plan;
    WrapperGeometry wrapper;
    c.edit(built, copies, wrapper);
    VolumeHandle volume;
    volume.OpenDevice(loop.Name().c_str());
    if (c.call == HostileCase::BitmapOnly) {
      EXPECT_EQ(engine.WriteVolumeBitmap(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                         built.Bitmap(), built.header.bytes, wrapper),
                c.expected);
    } else {
      int callbacks = 0;
      // The status and the callback count belong together: a refusal must come before the point at
      // which the safe way calls back.
      EXPECT_EQ(engine.WriteDirectorySafely(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                            built.Bitmap(), built.header.bytes, wrapper, copies.catalog,
                                            copies.extents, copies.attributes, [&] { ++callbacks; }),
                c.expected);
      EXPECT_EQ(callbacks, 0);
      // The in-place call takes no plan, so the cases that damage the plan cannot be tried on it.
      if (c.call == HostileCase::Both) {
        EXPECT_EQ(engine.WriteDirectoryInPlace(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                               built.Bitmap(), built.header.bytes, wrapper),
                  c.expected)
            << "in place";
      }
    }
    // Fatal, because the cases that follow start from this image and compare with the same
    // snapshot.
    ASSERT_TRUE(wbtest::ImageBytes(image) == before);
  }
}

}  // namespace

namespace {

// Byte range of the first extent of a fork the rebuilt header gives.
std::pair<uint64_t, uint64_t> FirstExtentBytes(const BuiltVolume& built, size_t hfsPlusFork, size_t hfsRecord) {
  // Returns byte offset and length. HFS Plus counts blocks from the volume's start; HFS counts
  // them from the first allocation block, whose position is given in 512-byte sectors. With that
  // sector 10, start 3 and a block size of 1024, the offset is 5120 + 3072 = 8192. The argument
  // for the other format is not used, so callers pass 0 for it.
  const uint8_t* h = built.header.bytes;
  if (built.isHFSPlus) {
    const uint64_t blockSize = LoadU32(h + vhdr::kBlockSize);
    return {built.volumeOffset + LoadU32(h + hfsPlusFork + hfsplusfork::kExtents) * blockSize,
            LoadU32(h + hfsPlusFork + hfsplusfork::kExtents + 4) * blockSize};
  }
  const uint64_t blockSize = LoadU32(h + mdb::kAlBlkSiz);
  return {uint64_t(LoadU16(h + mdb::kAlBlSt)) * 512 + LoadU16(h + hfsRecord) * blockSize,
          LoadU16(h + hfsRecord + 2) * blockSize};
}

TEST(DirectoryCopyClassTest, TheHFSSwitchHeaderChangesOnlyTheUnmountedBitAndAFailingWriteGives2351) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_FAULTY_DISK();
  bwtest::TempDir dir;
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::ClassicHFS);
  BuiltVolume built;
  DirectoryCopyPlan plan;
  uint32_t extentsBytes = 0, catalogBytes = 0;  // the trees' sizes as copied
  {
    // The disk is gone at the end of this block, before the image file is read for the comparison.
    bwtest::FaultyDisk disk(image);
    ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(disk.Name(), image, &built));
    // Planned here and not in a helper, because the expected header below is made from the same
    // plan.
    ASSERT_TRUE(PlanDirectorySpace(built.Catalog(), built.Extents(), built.Attributes(), built.Bitmap(),
                                   built.header.bytes, &plan));
    // The final extents file cannot be written: the write-back stops after the switch header.
    const auto [offset, length] = FirstExtentBytes(built, 0, mdb::kXTExtRec);
    // A range of length 0 would make no write fail, and the test would not reach the state it is
    // about.
    ASSERT_GT(length, 0u);
    // Set after the build, so scavenging runs on a disk that works.
    disk.FailWrites(offset, length, -1);
    extentsBytes = built.Extents()->GetTotalNodes() * built.Extents()->GetNodeSize();
    catalogBytes = built.Catalog()->GetTotalNodes() * built.Catalog()->GetNodeSize();
    QuickClock clock;
    wbtest::EngineProgress progress;
    DirectoryCopyClass engine(1 << 20, 1 << 20);
    int callbacks = 0;
    VolumeHandle volume;
    volume.OpenDevice(disk.Name().c_str());
    // No attributes tree is passed, as HFS has no such file.
    EXPECT_EQ(engine.WriteDirectorySafely(volume, built.Catalog(), built.Extents(), nullptr,
                                          built.Bitmap(), built.header.bytes, built.wrapper, plan.catalog,
                                          plan.extents, plan.attributes, [&] { ++callbacks; }),
              kDirectoryWriteIOErr);
    // The callback has run although the call failed: it comes before the final files are written,
    // not at the end of the work.
    EXPECT_EQ(callbacks, 1);
  }
  // Both copies of the master directory block are the rebuilt one with the unmounted bit cleared
  // and the two special files pointed at their copies; nothing else differs.
  alignas(8) uint8_t expected[512];
  std::memcpy(expected, built.header.bytes, 512);
  StoreU16(expected + mdb::kAtrb, uint16_t(LoadU16(expected + mdb::kAtrb) & ~0x0100u));
  // The sizes must change along with the extents, because the copies are as long as the trees in
  // memory and not as long as the files the built header describes.
  StoreU32(expected + mdb::kXTFlSize, extentsBytes);
  StoreU32(expected + mdb::kCTFlSize, catalogBytes);
  // Three extents of 4 bytes per file. HFS block numbers are 16 bits wide, so the plan's wider
  // values are narrowed to fit.
  for (size_t i = 0; i < 3; ++i) {
    StoreU16(expected + mdb::kXTExtRec + 4 * i, uint16_t(plan.extents[i].startBlock));
    StoreU16(expected + mdb::kXTExtRec + 4 * i + 2, uint16_t(plan.extents[i].blockCount));
    StoreU16(expected + mdb::kCTExtRec + 4 * i, uint16_t(plan.catalog[i].startBlock));
    StoreU16(expected + mdb::kCTExtRec + 4 * i + 2, uint16_t(plan.catalog[i].blockCount));
  }
  // Makes sure the bit was set to begin with; otherwise clearing it in the expected header would
  // test nothing.
  EXPECT_NE(LoadU16(built.header.bytes + mdb::kAtrb) & 0x0100u, 0u);
  // Comes after the field edits, which are in host order, and before the comparison with bytes
  // from the disk.
  ASSERT_EQ(SwapMasterDirectoryBlock(expected, kSwapHostToDisk), kNoErr);
  const std::string after = wbtest::ImageBytes(image);
  const std::string wanted(reinterpret_cast<char*>(expected), 512);
  // The primary block at byte 1024 and the alternate 1024 bytes before the end of the image.
  for (uint64_t at : {uint64_t(1024), uint64_t(after.size() - 1024)}) {
    std::string differing;
    // Gathers the offsets that differ, so a failure names the fields at fault instead of dumping
    // 512 bytes twice.
    for (size_t i = 0; i < 512; ++i)
      if (after[at + i] != wanted[i]) differing += " " + std::to_string(i);
    EXPECT_EQ(differing, "") << "header at byte " << at << " differs at these offsets";
  }
}

TEST(DirectoryCopyClassTest, AFailingBitmapWriteGives2351) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_FAULTY_DISK();
  bwtest::TempDir dir;
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Plain);
  BuiltVolume built;
  bwtest::FaultyDisk disk(image);
  ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(disk.Name(), image, &built));
  QuickClock clock;
  wbtest::EngineProgress progress;
  DirectoryCopyClass engine(1 << 20, 1 << 20);
  VolumeHandle volume;
  volume.OpenDevice(disk.Name().c_str());
  // The trees go through while the disk still works, so the failure below can come from the bitmap
  // write alone.
  ASSERT_EQ(engine.WriteDirectoryInPlace(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                         built.Bitmap(), built.header.bytes, built.wrapper),
            kNoErr);
  // The first extent of the allocation file, where the bitmap is stored. The last argument is for
  // HFS and is not used here.
  const auto [offset, length] = FirstExtentBytes(built, vhdr::kAllocationFile, 0);
  disk.FailWrites(offset, length, -1);
  EXPECT_EQ(engine.WriteVolumeBitmap(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                     built.Bitmap(), built.header.bytes, built.wrapper),
            kDirectoryWriteIOErr);
}

// A catalog over dozens of nodes is kept in memory in several stretches, each far shorter than
// a transfer. The write gathers them: the device sees whole transfers, and fsck.hfsplus and The
// Sleuth Kit read the tree as it was.
TEST(DirectoryCopyClassTest, ATreeStoredInStretchesIsWrittenInWholeTransfers) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_FAULTY_DISK();
  bwtest::TempDir dir;
  // Asks for 400 more files than the other tests, so that the catalog grows to many nodes.
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Plain, 0, 400);
  BuiltVolume built;
  wbtest::JudgedView before;
  {
    bwtest::FaultyDisk disk(image);
    ASSERT_NO_FATAL_FAILURE(wbtest::ScavengeAndBuild(disk.Name(), image, &built));
    before = wbtest::Judge(image, true, built.volumeOffset, false);
    ASSERT_GT(before.items.size(), 400u);

    // The final catalog's stretches, as the write finds them.
    RAMBTreeClass* catalog = built.Catalog();
    ASSERT_EQ(catalog->Flush(), kNoErr);
    const uint64_t bytes = uint64_t(catalog->GetTotalNodes()) * catalog->GetNodeSize();
    uint64_t stretches = 0, longest = 0;
    // Steps from one stretch to the next by the length returned. Stretches of 8192, 8192 and 4096
    // bytes would be met at 0, 8192 and 16384, giving a count of 3 and a longest of 8192.
    for (uint64_t at = 0; at < bytes;) {
      uint64_t contiguous = 0;
      ASSERT_NE(catalog->GetStorageAt(at, &contiguous), nullptr);
      // A length of 0 would leave the position unchanged and the loop would not end.
      ASSERT_GT(contiguous, 0u);
      ++stretches;
      longest = std::max(longest, contiguous);
      at += contiguous;
    }
    ASSERT_GT(stretches, 2u) << "the catalog is too small to lie in stretches";

    QuickClock clock;
    wbtest::EngineProgress progress;
    DirectoryCopyClass engine(1 << 20, 1 << 20);
    // Drops the transfers of scavenging and building, so the largest write found below belongs to
    // the write-back.
    disk.ResetTransfers();
    const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, disk.Name(), built, WriteWay::AsPlanned);
    ASSERT_TRUE(run.safe);
    ASSERT_EQ(run.writeStatus, kNoErr);
    ASSERT_EQ(run.bitmapStatus, kNoErr);
    uint64_t largest = 0;
    for (const bwtest::DiskTransfer& t : disk.Transfers())
      if (t.kind == 'W') largest = std::max(largest, t.length);
    // A write longer than the longest stretch cannot have been filled from a single stretch of the
    // catalog.
    EXPECT_GT(largest, longest);
  }
  wbtest::MarkClean(image, built);
  const bwtest::FsckVerdict verdict = bwtest::Fsck(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // Only the trees were written: the listing shows whether the catalog's bytes came out whole.
  EXPECT_EQ(wbtest::Judge(image, true, built.volumeOffset, false).items, before.items);
}

// The largest write the device saw, with the given limits.
uint64_t LargestWrite(uint64_t maxRead, uint64_t maxWrite) {
  // A new volume for each call, so two calls with different limits start from the same state. The
  // checks are EXPECT because the function returns a value, which ASSERT does not allow.
  bwtest::TempDir dir;
  const std::string image = wbtest::MakeFilledVolume(dir, VolumeKind::Plain);
  BuiltVolume built;
  bwtest::FaultyDisk disk(image);
  wbtest::ScavengeAndBuild(disk.Name(), image, &built);
  QuickClock clock;
  wbtest::EngineProgress progress;
  DirectoryCopyClass engine(maxRead, maxWrite);
  // Without the reset, writes made before the engine ran could be counted as its own.
  disk.ResetTransfers();
  const wbtest::WriteBackRun run = wbtest::RunWriteBack(engine, disk.Name(), built, WriteWay::AsPlanned);
  EXPECT_EQ(run.writeStatus, kNoErr);
  EXPECT_EQ(run.bitmapStatus, kNoErr);
  uint64_t largest = 0;
  for (const bwtest::DiskTransfer& t : disk.Transfers())
    if (t.kind == 'W') largest = std::max(largest, t.length);
  return largest;
}

TEST(DirectoryCopyClassTest, WritesKeepToTheWriteLimitWhenTheReadLimitIsLarger) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  BW_REQUIRE_FAULTY_DISK();
  // The read limit is 64 times the write limit, so an engine that sized its writes by the read
  // limit would exceed 16384 bytes and be caught.
  const uint64_t limited = LargestWrite(1 << 20, 16 << 10);
  // Zero would also satisfy the limit below, so at least one write must have been seen.
  EXPECT_GT(limited, 0u);
  EXPECT_LE(limited, 16u << 10);
  // With the larger limit the same write-back moves larger pieces: the device shows them.
  EXPECT_GT(LargestWrite(1 << 20, 1 << 20), 16u << 10);
}

}  // namespace

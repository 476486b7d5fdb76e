// Sector transfers on real loop devices: geometry, alignment and widening on 512- and
// 4096-byte-sector devices, the device's end, refused names, and faults injected by the
// bwfaultydisk tool (I/O errors, garbled reads, slow transfers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "io/DiskDevice.h"
#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "LoopDevice.h"
#include "RawDevice.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {
namespace {

constexpr uint64_t kImageBytes = 1 << 20;  // 2048 sectors
constexpr uint64_t kImageSectors = kImageBytes / 512;

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string Fill(size_t bytes, char c) { return std::string(bytes, c); }

// What a pattern image of kImageBytes holds.
std::string WholePattern() {
  std::string whole;
  for (uint64_t s = 0; s < kImageSectors; ++s) whole += PatternSector(s);
  return whole;
}

std::string MakeImageIn(const TempDir& dir) {
  MakePatternImage(dir / "disk.img", kImageBytes);
  return dir / "disk.img";
}

LoopOptions SectorOptions(bool sector4096) {
  LoopOptions options;
  options.sector4096 = sector4096;
  return options;
}

// A pattern image attached as Disk (a LoopDevice or a FaultyDisk), and the device on it.
template <class Disk>
struct PatternDisk {
  explicit PatternDisk(bool sector4096 = false)
      : image(MakeImageIn(dir)), disk(image, SectorOptions(sector4096)), device(disk.Name().c_str()) {}
  std::string Name() const { return disk.Name(); }

  TempDir dir;
  std::string image;
  Disk disk;
  DiskDevice device;
};

// A pattern image on a faulty disk and the device on it, the disk layer's shared state reset
// around them; with watchSpeed, transfers are timed on a clock a hundred times fast.
struct FaultyPatternDevice {
  explicit FaultyPatternDevice(bool watchSpeed = false) {
    if (!watchSpeed) return;
    SetDiskDeviceClock(FastDiskClock);
    gWatchIOSpeed = true;
  }

  DiskStateReset reset;
  PatternDisk<FaultyDisk> pattern;
  FaultyDisk& disk = pattern.disk;
  DiskDevice& device = pattern.device;
};

TEST(DiskDevice, LearnsTheSizeAndNativeGeometryOfTheDevice) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (bool sector4096 : {false, true}) {
    SCOPED_TRACE(sector4096 ? "4096-byte sectors" : "512-byte sectors");
    PatternDisk<LoopDevice> d(sector4096);
    DiskDevice& device = d.device;
    const uint64_t blockSize = sector4096 ? 4096 : 512;

    uint64_t sectors = 0;
    EXPECT_EQ(device.GetSectorCount(&sectors), 0);
    EXPECT_EQ(sectors, kImageSectors);
    EXPECT_EQ(device.NativeBlockSize(), blockSize);
    EXPECT_EQ(device.NativeBlockCount(), kImageBytes / blockSize);
    EXPECT_EQ(device.GetSectorCount(nullptr), kInvalidArgumentErr);

    uint64_t count = 0, size = 0;
    EXPECT_EQ(GetDeviceBlockInfo(d.Name().c_str(), &count, &size), 0);
    EXPECT_EQ(count, kImageBytes / blockSize);
    EXPECT_EQ(size, blockSize);
  }
  DiskDevice empty;
  EXPECT_STREQ(empty.BSDName(), "");
  EXPECT_EQ(empty.NativeBlockSize(), 0u);
  EXPECT_EQ(empty.NativeBlockCount(), 0u);
  uint64_t count = 0, size = 0;
  EXPECT_NE(GetDeviceBlockInfo("nosuchdisk7", &count, &size), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(size, 512u);
}

struct TransferCase {
  bool sector4096;
  uint64_t first;
  uint64_t count;
  bool alignedSource = false;  // written from a buffer direct I/O takes as it lies
};

// A buffer aligned for direct I/O holding the bytes.
struct AlignedCopy {
  explicit AlignedCopy(const std::string& bytes) : p(static_cast<char*>(AllocateTransferBuffer(bytes.size()))) {
    if (p) memcpy(p, bytes.data(), bytes.size());
  }
  ~AlignedCopy() { FreeTransferBuffer(p); }
  AlignedCopy(const AlignedCopy&) = delete;
  AlignedCopy& operator=(const AlignedCopy&) = delete;
  char* p;
};

TEST(DiskDevice, WritesAndReadsBackRunsOfSectorsAtAnyAlignment) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  const TransferCase cases[] = {
      {false, 0, 1},   {false, 3, 5},   {false, 2047, 1}, {false, 100, 300},
      {true, 0, 8},    {true, 1, 1},    {true, 7, 2},     {true, 9, 14},
      {true, 2040, 8}, {true, 2047, 1}, {true, 5, 100},
      {false, 3, 5, true}, {false, 100, 300, true}, {true, 8, 16, true}, {true, 7, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.sector4096 ? "4096" : "512") << " first " << c.first << " count "
                                    << c.count << (c.alignedSource ? " aligned source" : ""));
    PatternDisk<LoopDevice> d(c.sector4096);
    DiskDevice& device = d.device;
    std::string data;
    for (uint64_t s = 0; s < c.count; ++s) data += PatternSector(s + 777);
    std::vector<char> scratch(data.size());
    AlignedCopy aligned(data);
    ASSERT_NE(aligned.p, nullptr);
    ASSERT_EQ(device.WriteSectors(c.alignedSource ? aligned.p : data.data(), c.first, c.count, scratch.data(), true),
              0);

    std::vector<char> back(data.size());
    ASSERT_EQ(device.ReadSectors(back.data(), c.first, c.count, nullptr, false), 0);
    EXPECT_EQ(Bytes(back.data(), back.size()), data);
    // The medium holds the new sectors and, around them, exactly what it held before.
    std::string expected;
    for (uint64_t s = 0; s < kImageSectors; ++s)
      expected += (s >= c.first && s < c.first + c.count) ? data.substr((s - c.first) * 512, 512) : PatternSector(s);
    EXPECT_TRUE(ReadFileBytes(d.image) == expected);
  }
}

TEST(DiskDevice, WidenedTransfersMoveWholeDeviceBlocks) {
  BW_REQUIRE_FAULTY_DISK();
  DiskStateReset reset;
  PatternDisk<FaultyDisk> d(true);
  FaultyDisk& disk = d.disk;
  DiskDevice& device = d.device;

  // Sectors 1-2 come out of the whole first block: bytes 512-1535 of it.
  char two[1024];
  ASSERT_EQ(device.ReadSectors(two, 1, 2, nullptr, false), 0);
  EXPECT_EQ(Bytes(two, sizeof two), PatternSector(1) + PatternSector(2));
  auto transfers = disk.Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].kind, 'R');
  EXPECT_EQ(transfers[0].offset, 0u);
  EXPECT_EQ(transfers[0].length, 4096u);

  // One sector written into the second block: the block is read, written whole, read back.
  disk.ResetTransfers();
  const std::string sector = Fill(512, 'w');
  ASSERT_EQ(device.WriteSectors(sector.data(), 10, 1, nullptr, false), 0);
  transfers = disk.Transfers();
  ASSERT_EQ(transfers.size(), 3u);
  const char kinds[] = {'R', 'W', 'R'};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(transfers[i].kind, kinds[i]);
    EXPECT_EQ(transfers[i].offset, 4096u);
    EXPECT_EQ(transfers[i].length, 4096u);
  }
  EXPECT_EQ(ReadRange(d.image, 4096, 4096),
            PatternSector(8) + PatternSector(9) + sector + PatternSector(11) + PatternSector(12) +
                PatternSector(13) + PatternSector(14) + PatternSector(15));
}

TEST(DiskDevice, ReadsAreCutAtTheDeviceEndAndWritesBeyondItAreRefused) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (bool sector4096 : {false, true}) {
    SCOPED_TRACE(sector4096 ? "4096-byte sectors" : "512-byte sectors");
    PatternDisk<LoopDevice> d(sector4096);
    DiskDevice& device = d.device;

    // Starts inside, runs 4 sectors past the end: the inside part, then zeros.
    std::vector<char> buffer(8 * 512, 'x');
    ASSERT_EQ(device.ReadSectors(buffer.data(), kImageSectors - 4, 8, nullptr, false), 0);
    std::string expected;
    for (uint64_t s = kImageSectors - 4; s < kImageSectors; ++s) expected += PatternSector(s);
    expected += std::string(4 * 512, '\0');
    EXPECT_EQ(Bytes(buffer.data(), buffer.size()), expected);

    struct Refused {
      uint64_t first, count;
    };
    for (Refused r : {Refused{kImageSectors, 1}, Refused{kImageSectors + 10, 1}, Refused{0, kImageSectors + 1},
                      Refused{0, 0}}) {
      SCOPED_TRACE(testing::Message() << "read " << r.first << "+" << r.count);
      std::vector<char> b(512, 'u');
      EXPECT_EQ(device.ReadSectors(b.data(), r.first, r.count, nullptr, false), kInvalidArgumentErr);
      EXPECT_EQ(b[0], 'u');
    }

    // A write that would run past the end writes nothing at all.
    const std::string data = Fill(8 * 512, 'e');
    for (Refused r : {Refused{kImageSectors - 4, 8}, Refused{kImageSectors - 1, 2}, Refused{kImageSectors, 1},
                      Refused{kImageSectors + 3, 1}}) {
      SCOPED_TRACE(testing::Message() << "write " << r.first << "+" << r.count);
      EXPECT_EQ(device.WriteSectors(data.data(), r.first, r.count, nullptr, false), kInvalidArgumentErr);
    }
    EXPECT_EQ(device.WriteSectors(data.data(), 5, 0, nullptr, false), 0);
    EXPECT_TRUE(ReadFileBytes(d.image) == WholePattern());
  }
}

TEST(DiskDevice, ReadsThroughTheCacheReadTheMediumAsItIsWhenOpened) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (bool sector4096 : {false, true}) {
    SCOPED_TRACE(sector4096 ? "4096-byte sectors" : "512-byte sectors");
    PatternDisk<LoopDevice> d(sector4096);
    DiskDevice cached;
    cached.SetReadsThroughCache(true);
    cached.Init(d.Name().c_str());
    ASSERT_EQ(DiskDevice(cached).ReadsThroughCache(), true);
    cached.ShareReadsWithCopies();
    // Made before the first read, it still reads through the descriptor that read opens.
    DiskDevice earlyCopy(cached);

    // The whole device, and a read that runs past its end: the inside part, then zeros.
    std::vector<char> whole(kImageBytes);
    ASSERT_EQ(cached.ReadSectors(whole.data(), 0, kImageSectors, nullptr, false), 0);
    EXPECT_TRUE(Bytes(whole.data(), whole.size()) == WholePattern());
    std::vector<char> tail(8 * 512, 'x');
    ASSERT_EQ(cached.ReadSectors(tail.data(), kImageSectors - 4, 8, nullptr, false), 0);
    std::string expected;
    for (uint64_t s = kImageSectors - 4; s < kImageSectors; ++s) expected += PatternSector(s);
    expected += std::string(4 * 512, '\0');
    EXPECT_EQ(Bytes(tail.data(), tail.size()), expected);

    // The image changed behind the loop device, whose cache still holds the old sectors: a
    // device opened afterwards reads the new bytes, never what the cache kept.
    const std::string changed = Fill(4096, 'n');
    {
      std::fstream image(d.image, std::ios::in | std::ios::out | std::ios::binary);
      image.seekp(8 * 512);
      image.write(changed.data(), static_cast<std::streamsize>(changed.size()));
      ASSERT_TRUE(image.good());
    }
    // Copies of a device that shares its reads open nothing: they read what the cache kept,
    // and leave it to the others. A copy given its name again opens it anew.
    std::string kept;
    for (uint64_t s = 8; s < 16; ++s) kept += PatternSector(s);
    std::vector<char> shared(4096);
    DiskDevice lateCopy;
    lateCopy = cached;
    for (DiskDevice* copy : {&earlyCopy, &lateCopy}) {
      ASSERT_EQ(copy->ReadSectors(shared.data(), 8, 8, nullptr, false), 0);
      EXPECT_EQ(Bytes(shared.data(), shared.size()), kept);
    }
    DiskDevice renamed(cached);
    renamed.Init(d.Name().c_str());
    ASSERT_EQ(renamed.ReadSectors(shared.data(), 8, 8, nullptr, false), 0);
    EXPECT_EQ(Bytes(shared.data(), shared.size()), changed);
    DiskDevice reopened;
    reopened.SetReadsThroughCache(true);
    reopened.Init(d.Name().c_str());
    std::vector<char> again(4096);
    ASSERT_EQ(reopened.ReadSectors(again.data(), 8, 8, nullptr, false), 0);
    EXPECT_EQ(Bytes(again.data(), again.size()), changed);

    // Writes stay direct, and what they wrote is what the cached reads then see.
    const std::string written = Fill(4096, 'w');
    ASSERT_EQ(reopened.WriteSectors(written.data(), 16, 8, nullptr, false), 0);
    ASSERT_EQ(reopened.ReadSectors(again.data(), 16, 8, nullptr, false), 0);
    EXPECT_EQ(Bytes(again.data(), again.size()), written);
    EXPECT_EQ(ReadFileBytes(d.image).substr(16 * 512, 4096), written);
  }
}

TEST(DiskDevice, ShortTransfersOnADeviceThatShrankAreErrors) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  PatternDisk<LoopDevice> d;  // the device keeps the size it learned: 2048 sectors
  DiskDevice& device = d.device;
  ASSERT_EQ(truncate(d.image.c_str(), kImageBytes / 2), 0);
  ASSERT_EQ(RunCommand({"losetup", "--set-capacity", d.disk.Path()}).exitCode, 0);

  std::vector<char> buffer(8 * 512, 'k');
  // Straddling the new end, the device gives half: an I/O error, counted as one.
  EXPECT_EQ(device.ReadSectors(buffer.data(), 1020, 8, nullptr, false), kIOErrno);
  EXPECT_EQ(device.ErrorCounts().reads, 1u);
  // Wholly past it, the kernel refuses the read; never a success either.
  EXPECT_NE(device.ReadSectors(buffer.data(), 1500, 8, nullptr, false), 0);
  EXPECT_EQ(buffer[0], 'k');
  const std::string data = Fill(8 * 512, 's');
  EXPECT_EQ(device.WriteSectors(data.data(), 1020, 8, nullptr, false), kIOErrno);
  EXPECT_EQ(device.ErrorCounts().writes, 3u);
}

TEST(DiskDevice, RefusesNamesThatAreNotKernelBlockDevices) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  PatternDisk<LoopDevice> d;
  const std::string real = d.Name();
  const std::string names[] = {
      "",       "..", ".", "../" + real, real + "/..", "/dev/" + real, "block/../" + real, real + "/",
      "null",   "nosuchdisk9", real + " ", std::string(200, 'a'), "loop-control",
  };
  const std::string data = Fill(512, 'n');
  for (const auto& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    EXPECT_EQ(CheckKernelDeviceName(name.c_str(), nullptr), kInvalidArgumentErr);
    DiskDevice device(name.c_str());
    std::vector<char> buffer(512);
    EXPECT_EQ(device.ReadSectors(buffer.data(), 0, 1, nullptr, false), kInvalidArgumentErr);
    EXPECT_EQ(device.WriteSectors(data.data(), 0, 1, nullptr, false), kInvalidArgumentErr);
    uint64_t sectors = 99;
    EXPECT_EQ(device.GetSectorCount(&sectors), kInvalidArgumentErr);
    EXPECT_EQ(sectors, 0u);
  }
  EXPECT_EQ(CheckKernelDeviceName(real.c_str(), nullptr), 0);
  EXPECT_TRUE(ReadFileBytes(d.image) == WholePattern());
}

TEST(DiskDevice, ADeviceWithoutAKnownBlockSizeTransfersNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = dir / "disk.img";
  MakePatternImage(image, kImageBytes);
  // A loop device without a medium has no geometry; the medium arrives afterwards. Other
  // tests attach loop devices at the same time, so a free device may be taken under our feet:
  // try again on another one.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0) usleep(20000 + 10000 * (attempt % 5));
    CommandResult free = RunCommand({"losetup", "--find"});
    ASSERT_EQ(free.exitCode, 0);
    const std::string path = free.out.substr(0, free.out.find('\n'));
    const std::string name = path.substr(path.rfind('/') + 1);
    DiskDevice device(name.c_str());
    if (device.NativeBlockSize() != 0) continue;  // someone attached it meanwhile
    if (RunCommand({"losetup", path, image}).exitCode != 0) continue;
    std::vector<char> buffer(512, 'z');
    const std::string data = Fill(512, 'q');
    StatusCode readStatus = device.ReadSectors(buffer.data(), 0, 1, nullptr, false);
    StatusCode writeStatus = device.WriteSectors(data.data(), 0, 1, nullptr, false);
    RunCommand({"losetup", "--detach", path});
    EXPECT_EQ(readStatus, kNoDeviceErrno);
    EXPECT_EQ(writeStatus, kNoDeviceErrno);
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(ReadRange(image, 0, 512), PatternSector(0));
    return;
  }
  FAIL() << "no free loop device stayed free long enough";
}

struct GarbleCase {
  const char* what;
  bool verify;
  bool alwaysVerify;
  bool secondBuffer;
  StatusCode status;
  int reads;  // raw reads of the range that reached the disk
};

TEST(DiskDevice, VerifiedReadsOfAnUnstableDiskFailAfterThreeAttempts) {
  BW_REQUIRE_FAULTY_DISK();
  const GarbleCase cases[] = {
      {"unverified", false, false, false, 0, 1},
      {"verified", true, false, false, kIOErrno, 6},
      {"verified with a second buffer", true, false, true, kIOErrno, 6},
      {"always verify", false, true, false, kIOErrno, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyPatternDevice f;
    f.disk.GarbleReads(8 * 512, 4 * 512, -1);  // every reading differs from the last
    f.disk.ResetTransfers();
    gAlwaysVerify = c.alwaysVerify;
    std::vector<char> buffer(4 * 512, 'b'), second(4 * 512);
    EXPECT_EQ(f.device.ReadSectors(buffer.data(), 8, 4, c.secondBuffer ? second.data() : nullptr, c.verify), c.status);
    EXPECT_EQ(f.disk.CountTransfers('R', 8 * 512, 4 * 512), c.reads);
    if (c.status != 0) {
      EXPECT_EQ(buffer[0], 'b');
    }
    EXPECT_EQ(f.device.ErrorCounts().reads, 0u);  // a mismatch is no I/O error
  }
}

TEST(DiskDevice, AVerifiedReadSucceedsWhenTheDiskSettles) {
  BW_REQUIRE_FAULTY_DISK();
  FaultyPatternDevice f;
  f.disk.GarbleReads(300 * 512, 512, 1);  // only the very first reading is wrong
  std::vector<char> buffer(512), second(512);
  EXPECT_EQ(f.device.ReadSectors(buffer.data(), 300, 1, second.data(), true), 0);
  EXPECT_EQ(f.disk.CountTransfers('R', 300 * 512, 512), 6);  // the first attempt failed
  EXPECT_EQ(Bytes(buffer.data(), 512), PatternSector(300));
  EXPECT_EQ(Bytes(second.data(), 512), PatternSector(300));
}

TEST(DiskDevice, IOErrorsAreCountedAndLeaveTheBufferAlone) {
  BW_REQUIRE_FAULTY_DISK();
  SharedLogCapture log;
  FaultyPatternDevice f;
  f.disk.FailReads(16 * 512, 512, -1);
  std::vector<char> buffer(2 * 512, 'i');
  EXPECT_EQ(f.device.ReadSectors(buffer.data(), 16, 2, nullptr, false), kIOErrno);
  EXPECT_EQ(buffer[0], 'i');
  EXPECT_EQ(f.device.ErrorCounts().reads, 1u);
  EXPECT_EQ(f.device.ReadSectors(buffer.data(), 16, 2, nullptr, true), kIOErrno);
  EXPECT_EQ(f.device.ErrorCounts().reads, 4u);  // three attempts
  EXPECT_TRUE(LogHas(log, "I/O error reading sectors 16 to 17.")) << log.Text();

  f.disk.FailWrites(32 * 512, 512, -1);
  const std::string data = Fill(512, 'd');
  EXPECT_EQ(f.device.WriteSectors(data.data(), 32, 1, nullptr, false), kIOErrno);
  EXPECT_EQ(f.device.ErrorCounts().writes, 3u);  // every write makes three attempts
  EXPECT_TRUE(LogHas(log, "I/O error writing sectors 32 to 32.")) << log.Text();
  EXPECT_EQ(ReadRange(f.pattern.image, 32 * 512, 512), PatternSector(32));
}

// The device keeps one transfer buffer from read to read. A read that fails or comes back
// short right after a good read of the same sectors must leave the caller's buffer as it was:
// never hand out what the earlier read left in the transfer buffer.
TEST(DiskDevice, AFailedReadAfterAGoodOneOfTheSameSectorsHandsOutNothing) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* what;
    bool sector4096;
    bool shrink;  // the device loses its second half (a short read); else the sectors fail
    uint64_t first, count;
    bool verify;
  };
  const Case cases[] = {
      {"an I/O error", false, false, 16, 2, false},
      {"an I/O error on a verified read", false, false, 16, 2, true},
      {"an I/O error on a widened read", true, false, 17, 2, false},
      {"a short read", false, true, 1020, 8, false},
      {"a short widened read", true, true, 1021, 6, false},
  };
  auto check = [](DiskDevice& device, const Case& c, auto&& breakSectors) {
    std::vector<char> good(c.count * 512);
    ASSERT_EQ(device.ReadSectors(good.data(), c.first, c.count, nullptr, c.verify), 0);
    std::string expected;
    for (uint64_t s = c.first; s < c.first + c.count; ++s) expected += PatternSector(s);
    ASSERT_TRUE(Bytes(good.data(), good.size()) == expected);
    breakSectors();
    std::vector<char> buffer(c.count * 512, 'k');
    EXPECT_EQ(device.ReadSectors(buffer.data(), c.first, c.count, nullptr, c.verify), kIOErrno);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'k'), std::ptrdiff_t(buffer.size()))
        << "the failed read changed the caller's buffer";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskStateReset reset;
    if (c.shrink) {
      PatternDisk<LoopDevice> d(c.sector4096);
      check(d.device, c, [&] {
        ASSERT_EQ(truncate(d.image.c_str(), kImageBytes / 2), 0);
        ASSERT_EQ(RunCommand({"losetup", "--set-capacity", d.disk.Path()}).exitCode, 0);
      });
    } else {
      PatternDisk<FaultyDisk> d(c.sector4096);
      check(d.device, c, [&] { d.disk.FailReads(c.first * 512, c.count * 512, -1); });
    }
  }
}

// Writes go through the same kept buffers as reads. A write right after a good read of its
// sectors must trust nothing that read left there: a read-back that fails does not pass on the
// earlier read's bytes, and a widened write whose block cannot be read writes nothing.
TEST(DiskDevice, AWriteAfterAGoodReadOfItsSectorsTrustsNothingTheReadLeft) {
  BW_REQUIRE_FAULTY_DISK();
  struct Case {
    const char* what;
    bool sector4096;
    uint64_t readFirst, readCount;    // the good read before the write
    uint64_t writeFirst, writeCount;  // the write: the sectors' own bytes, so a stale compare would match
    uint64_t failOffset, failLength;  // where reads fail once the good read is done
  };
  const Case cases[] = {
      {"a read-back that fails", false, 64, 2, 64, 2, 64 * 512, 1024},
      {"a widened write whose block cannot be read", true, 8, 8, 10, 1, 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskStateReset reset;
    PatternDisk<FaultyDisk> d(c.sector4096);
    std::vector<char> good(c.readCount * 512);
    ASSERT_EQ(d.device.ReadSectors(good.data(), c.readFirst, c.readCount, nullptr, true), 0);
    const std::string before = ReadFileBytes(d.image);
    d.disk.FailReads(c.failOffset, c.failLength, -1);
    d.disk.ResetTransfers();
    std::string data;
    for (uint64_t s = c.writeFirst; s < c.writeFirst + c.writeCount; ++s) data += PatternSector(s);
    EXPECT_EQ(d.device.WriteSectors(data.data(), c.writeFirst, c.writeCount, nullptr, false), kIOErrno);
    EXPECT_TRUE(ReadFileBytes(d.image) == before);
    if (c.sector4096) {
      for (const auto& t : d.disk.Transfers()) EXPECT_NE(t.kind, 'W') << "the block was written at " << t.offset;
    }
  }
}

TEST(DiskDevice, AWriteThatFailsOnceSucceedsAtTheSecondAttempt) {
  BW_REQUIRE_FAULTY_DISK();
  FaultyPatternDevice f;
  f.disk.FailWrites(40 * 512, 512, 1);
  const std::string data = Fill(2 * 512, 'a');
  std::vector<char> scratch(data.size());
  EXPECT_EQ(f.device.WriteSectors(data.data(), 40, 2, scratch.data(), true), 0);
  EXPECT_EQ(f.device.ErrorCounts().writes, 1u);
  EXPECT_EQ(f.disk.CountTransfers('w', 40 * 512, 1024), 1);
  EXPECT_EQ(f.disk.CountTransfers('W', 40 * 512, 1024), 1);
  EXPECT_EQ(ReadRange(f.pattern.image, 40 * 512, 1024), data);
}

TEST(DiskDevice, AWriteWhoseReadBackDiffersFailsAfterThreeAttempts) {
  BW_REQUIRE_FAULTY_DISK();
  for (bool alignedSource : {false, true}) {
    SCOPED_TRACE(alignedSource ? "aligned source" : "any source");
    FaultyPatternDevice f;
    f.disk.GarbleReads(64 * 512, 512, -1);
    const std::string data = Fill(512, 'm');
    AlignedCopy aligned(data);
    ASSERT_NE(aligned.p, nullptr);
    EXPECT_EQ(f.device.WriteSectors(alignedSource ? aligned.p : data.data(), 64, 1, nullptr, false), kIOErrno);
    EXPECT_EQ(f.disk.CountTransfers('W', 64 * 512, 512), 3);
    EXPECT_EQ(f.device.ErrorCounts().writes, 0u);
  }
}

struct SlowCase {
  const char* what;
  bool write;
  bool verify;
  int diskReads;  // readings of the range besides the transfer itself
};

TEST(DiskDevice, SlowTransfersAreCountedRecordedAndStillVerifiedWhenAsked) {
  BW_REQUIRE_FAULTY_DISK();
  const SlowCase cases[] = {
      {"slow read", false, false, 0},
      {"slow verified read", false, true, 1},
      {"slow write", true, false, 0},
      {"slow verified write", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedLogCapture log;
    // 400 ms on a clock a hundred times fast: 40 s, above 5 s per block for reads of four
    // blocks (20 s) and 10 s per block for writes of one (10 s).
    FaultyPatternDevice f(true);
    const uint64_t sectors = c.write ? 1 : 4;
    if (c.write) {
      f.disk.DelayWrites(128 * 512, 512, 400);
    } else {
      f.disk.DelayReads(128 * 512, 4 * 512, 400);
    }
    f.disk.ResetTransfers();
    std::vector<char> buffer(sectors * 512);
    if (c.write) {
      const std::string data = Fill(512, 'v');
      EXPECT_EQ(f.device.WriteSectors(data.data(), 128, 1, nullptr, c.verify), 0);
      EXPECT_EQ(f.device.ErrorCounts().writes, 1u);
      EXPECT_EQ(f.device.ErrorCounts().reads, 0u);
      EXPECT_TRUE(LogHas(log, "I/O is very slow and writing sectors 128 to 128 is difficult.")) << log.Text();
    } else {
      EXPECT_EQ(f.device.ReadSectors(buffer.data(), 128, 4, nullptr, c.verify), 0);
      EXPECT_EQ(f.device.ErrorCounts().reads, 1u);
      EXPECT_TRUE(LogHas(log, "I/O is very slow and reading sectors 128 to 131 is difficult.")) << log.Text();
    }
    EXPECT_TRUE(IsSlowDisk(f.disk.Name().c_str()));
    // Only transfers of exactly the range count: a probe of the machine's disks by another
    // test (reading whole pages around the superblock places) may touch the range meanwhile.
    int ownReads = 0;
    for (const DiskTransfer& t : f.disk.Transfers())
      if (t.kind == 'R' && t.offset == 128 * 512 && t.length == sectors * 512) ++ownReads;
    EXPECT_EQ(ownReads, (c.write ? 0 : 1) + c.diskReads);
  }
}

TEST(DiskDevice, TransfersWithinTheirDeadlineAreNotSlow) {
  BW_REQUIRE_FAULTY_DISK();
  FaultyPatternDevice f(true);
  std::vector<char> buffer(4 * 512);
  EXPECT_EQ(f.device.ReadSectors(buffer.data(), 200, 4, nullptr, false), 0);
  EXPECT_EQ(f.device.WriteSectors(buffer.data(), 200, 4, nullptr, false), 0);
  EXPECT_EQ(f.device.ErrorCounts().reads, 0u);
  EXPECT_EQ(f.device.ErrorCounts().writes, 0u);
  EXPECT_FALSE(IsSlowDisk(f.disk.Name().c_str()));
}

TEST(SlowDisks, TheTableHoldsTwentyFourDisks) {
  DiskStateReset reset;
  for (int i = 0; i < 24; ++i) {
    RecordSlowDisk(("disk" + std::to_string(i)).c_str());
    RecordSlowDisk(("disk" + std::to_string(i)).c_str());  // a second report takes no entry
  }
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(IsSlowDisk(("disk" + std::to_string(i)).c_str())) << i;
  RecordSlowDisk("disk24");
  EXPECT_FALSE(IsSlowDisk("disk24"));
  EXPECT_FALSE(IsSlowDisk("disk2s1"));
  ClearSlowDisks();
  EXPECT_FALSE(IsSlowDisk("disk0"));

  // Names longer than an entry are kept as their first 23 characters, once.
  const std::string longName = "averyveryverylongdiskname0p12";
  RecordSlowDisk(longName.c_str());
  RecordSlowDisk(longName.c_str());
  EXPECT_TRUE(IsSlowDisk(longName.c_str()));
  EXPECT_EQ(gSlowDisks[1][0], '\0');
  EXPECT_EQ(std::string(gSlowDisks[0]), longName.substr(0, 23));
}

TEST(SectorBuffers, CompareSectorBySectorAndFillWithAPattern) {
  std::string a = PatternSector(1) + PatternSector(2) + PatternSector(3);
  std::string b = a;
  EXPECT_TRUE(SectorsEqual(a.data(), b.data(), 3));
  b[3 * 512 - 1] ^= 1;  // the last byte of the last sector
  EXPECT_FALSE(SectorsEqual(a.data(), b.data(), 3));
  EXPECT_TRUE(SectorsEqual(a.data(), b.data(), 2));

  std::vector<uint32_t> words(2 * 128, 0);
  FillSectors(words.data(), 2, 0xDEADBEEF);
  for (uint32_t w : words) ASSERT_EQ(w, 0xDEADBEEFu);
}

}  // namespace
}  // namespace bwtest

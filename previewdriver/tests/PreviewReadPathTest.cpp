// Reads of a preview medium composed from a real file standing in for the original, zeros and
// this test's own memory (or a child's) as the sender's: long reads inside one extent, reads across
// sources and across many records, the byte patch of both media, and the failures a reader
// sees as an I/O error with one log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DirectDeviceReads.h"
#include "LoopDevice.h"
#include "PreviewReadPath.h"
#include "ProcessMemory.h"
#include "ReadOnlyMedia.h"
#include "SharedLogCapture.h"
#include "TempDir.h"

namespace {

constexpr uint64_t kOriginalSectors = 8192;  // 4 MiB
constexpr uint64_t kKiB = 1024;

// Bytes that differ from sector to sector and from byte to byte, so a byte delivered from the
// wrong place shows.
uint8_t OriginalByte(uint64_t position) { return static_cast<uint8_t>(position * 131 + (position >> 9) * 7 + 1); }
uint8_t MemoryByte(uint64_t i) { return static_cast<uint8_t>((i * 29 + 0x55) ^ (i >> 9)); }

class PreviewReadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes(kOriginalSectors * 512, '\0');
    for (uint64_t p = 0; p < bytes.size(); ++p) bytes[p] = static_cast<char>(OriginalByte(p));
    bwtest::WriteFileBytes(mDir / "original.img", bytes);
    ASSERT_EQ(mOriginal.OpenFile((mDir / "original.img").c_str()), 0);
    ASSERT_EQ(mSender.Open(static_cast<int32_t>(getpid())), 0);
    mMemory.resize(512 * kKiB);
    for (uint64_t i = 0; i < mMemory.size(); ++i) mMemory[i] = MemoryByte(i);
  }

  uint64_t MemoryAt(uint64_t offset) const { return reinterpret_cast<uintptr_t>(mMemory.data()) + offset; }
  PreviewReadSources Sources() const { return {&mOriginal, &mSender}; }

  static PreviewStartCommand Start(std::vector<PreviewExtentRecord64> map, uint32_t flags = kPreviewPublishPreview) {
    PreviewStartCommand start;
    start.flags = flags;
    start.bsdName = "loop0";
    start.map = std::move(map);
    return start;
  }

  bwtest::TempDir mDir;
  bwtest::SharedLogCapture mLog{"PreviewTests"};
  ReadOnlyMedia mOriginal;
  ProcessMemory mSender;
  std::vector<uint8_t> mMemory;
};

TEST_F(PreviewReadPathTest, LongReadInsideOneOriginalExtent) {
  PreviewReadPath path(Start({{0, kOriginalSectors, kPreviewSourceOriginal}}), PreviewMediaKind::kPreview, Sources());
  EXPECT_EQ(path.SizeBytes(), kOriginalSectors * 512);
  // 2300 KiB from an odd offset: three chunks (1024 + 1024 + 252 KiB), each at its own place.
  const uint64_t offset = 1000;
  std::vector<uint8_t> got(2300 * kKiB, 0xEE);
  ASSERT_EQ(path.Read(offset, got.data(), got.size()), kNoErr);
  for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], OriginalByte(offset + i)) << "byte " << i;
  EXPECT_TRUE(mLog.Messages().empty());
}

TEST_F(PreviewReadPathTest, ReadsAcrossSourcesGetEachPartAtItsOffset) {
  // Sectors 0..15 original, 16..143 memory (64 KiB), 144..151 zeros, the rest original.
  PreviewReadPath path(Start({{0, 16, kPreviewSourceOriginal},
                              {16, 128, MemoryAt(4096)},
                              {144, 8, kPreviewSourceZeros},
                              {152, kOriginalSectors - 152, kPreviewSourceOriginal}}),
                       PreviewMediaKind::kPreview, Sources());
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
  };
  const Case cases[] = {
      {"original then memory", 10 * 512 + 3, 40 * kKiB},
      {"memory then zeros then original", 16 * 512 + 777, 70 * kKiB},
      {"inside memory, past one memory chunk", 20 * 512, 48 * kKiB},
      {"zeros alone", 145 * 512, 1024},
      {"the whole medium", 0, kOriginalSectors * 512},
      {"last byte", kOriginalSectors * 512 - 1, 1},
  };
  const auto expected = [&](uint64_t p) -> uint8_t {
    if (p < 16 * 512 || p >= 152 * 512) return OriginalByte(p);
    if (p >= 144 * 512) return 0;
    return MemoryByte(4096 + p - 16 * 512);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> got(c.length, 0xEE);
    ASSERT_EQ(path.Read(c.offset, got.data(), got.size()), kNoErr);
    for (uint64_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected(c.offset + i)) << "byte " << c.offset + i;
  }
  EXPECT_TRUE(mLog.Messages().empty());
}

TEST_F(PreviewReadPathTest, OriginalOnADeviceReadDirectWhereItFitsServesTheSameBytes) {
  // The original as a loop device over the test's file, with logical blocks of 512 and of 4096
  // bytes, open for direct reads too: the chunks that fit the blocks are read direct, the rest
  // buffered, and every byte lands at its place whatever the buffer's alignment. Sectors 0..15
  // original, 16..143 memory, 144..151 zeros, the rest original.
  BW_REQUIRE_LOOP_DEVICES();
  const std::vector<PreviewExtentRecord64> map = {{0, 16, kPreviewSourceOriginal},
                                                  {16, 128, MemoryAt(4096)},
                                                  {144, 8, kPreviewSourceZeros},
                                                  {152, kOriginalSectors - 152, kPreviewSourceOriginal}};
  const auto expected = [&](uint64_t p) -> uint8_t {
    if (p < 16 * 512 || p >= 152 * 512) return OriginalByte(p);
    if (p >= 144 * 512) return 0;
    return MemoryByte(4096 + p - 16 * 512);
  };
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    size_t bufferShift;  // from a page-aligned address
  };
  const Case cases[] = {
      {"the whole medium", 0, kOriginalSectors * 512, 0},
      {"original then memory, block-aligned", 0, 12 * kKiB, 0},
      {"past the zeros into the original, from a sector", 150 * 512, 1100 * kKiB, 0},
      {"original only, blocks", 160 * 512, 2 * 1024 * kKiB, 0},
      {"original only, a buffer one sector off", 160 * 512, 64 * kKiB, 512},
      {"original only, odd offset and buffer", 200 * 512 + 7, 300 * kKiB, 3},
      {"the last sector", (kOriginalSectors - 1) * 512, 512, 0},
  };
  struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "4096-byte blocks" : "512-byte blocks");
    bwtest::LoopDevice loop(mDir / "original.img", {.readOnly = true, .sector4096 = large});
    ReadOnlyMedia buffered;
    DirectDeviceReads direct;
    ASSERT_EQ(buffered.OpenDevice(loop.Name().c_str()), 0);
    ASSERT_EQ(direct.Open(loop.Name().c_str(), buffered.SizeBytes()), 0);
    PreviewReadPath path(Start(map), PreviewMediaKind::kPreview, {&buffered, &mSender, &direct});
    ASSERT_EQ(path.SizeBytes(), kOriginalSectors * 512);
    std::unique_ptr<uint8_t, FreeBytes> memory(
        static_cast<uint8_t*>(std::aligned_alloc(4096, kOriginalSectors * 512 + 4096)));
    ASSERT_TRUE(memory);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      uint8_t* got = memory.get() + c.bufferShift;
      std::memset(got, 0xEE, c.length);
      ASSERT_EQ(path.Read(c.offset, got, c.length), kNoErr);
      for (uint64_t i = 0; i < c.length; ++i) ASSERT_EQ(got[i], expected(c.offset + i)) << "byte " << c.offset + i;
    }
  }
  EXPECT_TRUE(mLog.Messages().empty());
}

TEST_F(PreviewReadPathTest, ReadsWalkManySmallRecordsFromTheOneFound) {
  // 199,999 one-sector records (the longest map), cycling through the three sources; the read
  // path finds a read's first record without walking the map from its start.
  std::vector<PreviewExtentRecord64> map;
  for (uint64_t i = 0; i < kPreviewMaxExtentRecords; ++i) {
    const uint64_t kind = i % 3;
    map.push_back({i, 1,
                   kind == 0   ? kPreviewSourceOriginal
                   : kind == 1 ? kPreviewSourceZeros
                               : MemoryAt((i % 1000) * 512)});
  }
  ReadOnlyMedia bigger;
  bwtest::CreateSparseFile(mDir / "big.img", kPreviewMaxExtentRecords * 512);
  ASSERT_EQ(bigger.OpenFile((mDir / "big.img").c_str()), 0);
  PreviewReadPath path(Start(map), PreviewMediaKind::kPreview, {&bigger, &mSender});
  EXPECT_EQ(path.SizeBytes(), kPreviewMaxExtentRecords * 512);
  for (uint64_t first : {uint64_t(0), uint64_t(100000), kPreviewMaxExtentRecords - 12}) {
    SCOPED_TRACE(first);
    std::vector<uint8_t> got(12 * 512 - 100, 0xEE);
    const uint64_t offset = first * 512 + 100;
    ASSERT_EQ(path.Read(offset, got.data(), got.size()), kNoErr);
    for (uint64_t i = 0; i < got.size(); ++i) {
      const uint64_t p = offset + i;
      const uint64_t record = p / 512;
      const uint8_t want =
          record % 3 == 2 ? MemoryByte((record % 1000) * 512 + p % 512) : 0;  // the sparse file reads 0
      ASSERT_EQ(got[i], want) << "byte " << p;
    }
  }
}

TEST_F(PreviewReadPathTest, ZeroLengthReadSucceedsAnywhere) {
  PreviewReadPath path(Start({{0, 64, kPreviewSourceOriginal}}), PreviewMediaKind::kPreview, Sources());
  uint8_t byte = 0xEE;
  for (uint64_t offset : {uint64_t(0), uint64_t(64 * 512), ~uint64_t(0)})
    EXPECT_EQ(path.Read(offset, &byte, 0), kNoErr);
  EXPECT_EQ(byte, 0xEE);
  EXPECT_TRUE(mLog.Messages().empty());
}

TEST_F(PreviewReadPathTest, ReadsPastTheMapFailWithOneLogLine) {
  // The map covers 64 sectors of a longer original.
  PreviewReadPath path(Start({{0, 64, kPreviewSourceOriginal}}), PreviewMediaKind::kPreview, Sources());
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    const char* logged;
  };
  const Case cases[] = {
      {"runs one byte past", 63 * 512, 513, "sector 63, count 2"},
      {"starts at the end", 64 * 512, 512, "sector 64, count 1"},
      {"starts far past", 1000 * 512 + 5, 4096, "sector 1000, count 9"},
      {"offset + length wraps", ~uint64_t(0) - 10, 100, "count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = mLog.Messages().size();
    std::vector<uint8_t> got(c.length);
    EXPECT_EQ(path.Read(c.offset, got.data(), got.size()), kIOErrno);
    const std::vector<std::string> lines = mLog.Messages();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
  }
  // The path stays usable.
  std::vector<uint8_t> got(512);
  EXPECT_EQ(path.Read(63 * 512, got.data(), got.size()), kNoErr);
  EXPECT_EQ(got[5], OriginalByte(63 * 512 + 5));
}

TEST_F(PreviewReadPathTest, MemoryUnmappedAfterStartFailsTheRead) {
  const size_t length = 64 * kKiB;
  uint8_t* window =
      static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(window, MAP_FAILED);
  memset(window, 0x3C, length);
  PreviewReadPath path(Start({{0, 8, kPreviewSourceOriginal},
                              {8, length / 512, reinterpret_cast<uintptr_t>(window)},
                              {8 + length / 512, 64, kPreviewSourceOriginal}}),
                       PreviewMediaKind::kPreview, Sources());
  std::vector<uint8_t> got(8 * 512 + length);
  ASSERT_EQ(path.Read(0, got.data(), got.size()), kNoErr);
  EXPECT_EQ(got[8 * 512 + 100], 0x3C);

  // The second half goes away: reads of it fail, reads of the first half and of the
  // original still succeed.
  ASSERT_EQ(munmap(window + length / 2, length / 2), 0);
  EXPECT_EQ(path.Read(8 * 512 + length / 2, got.data(), 512), kIOErrno);
  EXPECT_EQ(path.Read(0, got.data(), 8 * 512 + length), kIOErrno);
  std::vector<std::string> lines = mLog.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("sector 72, count 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("sector 72, count 64"), std::string::npos) << lines[1];  // the failing chunk
  EXPECT_EQ(path.Read(8 * 512, got.data(), length / 2), kNoErr);
  EXPECT_EQ(path.Read(8 * 512 + length, got.data(), 64 * 512), kNoErr);
  ASSERT_EQ(munmap(window, length / 2), 0);
}

TEST_F(PreviewReadPathTest, SenderThatEndsFailsItsMemoryReads) {
  // A child stands in for the rebuild server: it fills its copy of a buffer and waits. Once it
  // is killed its memory reads fail, also before it is reaped; the original still reads.
  std::vector<uint8_t> shared(16 * 512, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    for (size_t i = 0; i < shared.size(); ++i) shared[i] = static_cast<uint8_t>(0xC0 ^ i);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ProcessMemory sender;
  ASSERT_EQ(sender.Open(static_cast<int32_t>(child)), 0);
  PreviewReadPath path(Start({{0, 8, kPreviewSourceOriginal},
                              {8, 16, reinterpret_cast<uintptr_t>(shared.data())},
                              {24, 8, kPreviewSourceOriginal}}),
                       PreviewMediaKind::kPreview, {&mOriginal, &sender});
  std::vector<uint8_t> got(32 * 512);
  ASSERT_EQ(path.Read(0, got.data(), got.size()), kNoErr);
  EXPECT_EQ(got[8 * 512 + 5], 0xC5);
  EXPECT_EQ(got[7 * 512], OriginalByte(7 * 512));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  for (int i = 0; i < 500 && !sender.HasExited(); ++i) usleep(10000);
  EXPECT_EQ(path.Read(0, got.data(), got.size()), kIOErrno);
  EXPECT_EQ(path.Read(24 * 512, got.data(), 8 * 512), kNoErr);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(path.Read(8 * 512, got.data(), 512), kIOErrno);
  const std::vector<std::string> lines = mLog.Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("sector 8, count 16"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("sector 8, count 1"), std::string::npos) << lines[1];
}

TEST_F(PreviewReadPathTest, OriginalThatFailsUnderTheReadGivesAnIOError) {
  // The original shrinks after the preview started: what is left still reads.
  const std::string path = mDir / "shrinking.img";
  bwtest::WriteFileBytes(path, std::string(64 * 512, '\x11'));
  ReadOnlyMedia original;
  ASSERT_EQ(original.OpenFile(path.c_str()), 0);
  PreviewReadPath preview(Start({{0, 64, kPreviewSourceOriginal}}), PreviewMediaKind::kPreview, {&original, &mSender});
  ASSERT_EQ(truncate(path.c_str(), 32 * 512), 0);
  std::vector<uint8_t> got(64 * 512);
  EXPECT_EQ(preview.Read(0, got.data(), got.size()), kIOErrno);
  EXPECT_EQ(preview.Read(0, got.data(), 32 * 512), kNoErr);
  EXPECT_EQ(got[32 * 512 - 1], 0x11);
  ASSERT_EQ(mLog.Messages().size(), 1u);
  EXPECT_NE(mLog.Messages()[0].find("sector 0, count 64"), std::string::npos) << mLog.Messages()[0];
}

TEST_F(PreviewReadPathTest, BytePatchOfBothMedia) {
  // The patched byte lies at 1224 KiB, in the second 1 MiB chunk of a read from 0, inside a
  // two-sector extent of the case's source; there it holds 0x04 (in the original and in
  // memory) or 0 (zeros).
  const uint64_t patchAt = 1224 * kKiB;
  {
    std::fstream file(mDir / "original.img", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(patchAt));
    file.put('\x04');
    ASSERT_TRUE(file.good());
  }
  memset(mMemory.data(), 0x04, 1024);
  enum class Source { kOriginal, kMemory, kZeros };
  struct Case {
    const char* what;
    PreviewMediaKind kind;
    Source source;
    uint32_t flags;
    uint64_t previewPatch;
    uint64_t originalPatch;
    uint8_t patched;
  };
  const auto kPreview = PreviewMediaKind::kPreview;
  const auto kLocked = PreviewMediaKind::kLockedOriginal;
  const Case cases[] = {
      {"preview OR", kPreview, Source::kOriginal, 0x10, patchAt, 0, 0x44},
      {"preview AND", kPreview, Source::kMemory, 0x40, patchAt, 0, 0x00},
      {"preview OR then AND", kPreview, Source::kMemory, 0x50, patchAt, 0, 0x40},
      {"preview OR then AND on the original", kPreview, Source::kOriginal, 0x50, patchAt, 0, 0x40},
      {"preview OR in zeros", kPreview, Source::kZeros, 0x10, patchAt, 0, 0x40},
      {"preview offset 0 never patches", kPreview, Source::kOriginal, 0x70, 0, patchAt, 0x04},
      {"preview ignores the original's flag", kPreview, Source::kOriginal, 0x20, patchAt, patchAt, 0x04},
      {"locked original OR", kLocked, Source::kZeros, 0x20, 0, patchAt, 0x44},
      {"locked original has no AND", kLocked, Source::kMemory, 0x60, patchAt, patchAt, 0x44},
      {"locked original without 0x20", kLocked, Source::kOriginal, 0x50, patchAt, patchAt, 0x04},
      {"locked original offset 0", kLocked, Source::kOriginal, 0x20, patchAt, 0, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t first = patchAt / 512 - 1;  // patchAt is byte 512 of the extent
    const uint64_t source = c.source == Source::kOriginal ? kPreviewSourceOriginal
                            : c.source == Source::kZeros  ? kPreviewSourceZeros
                                                          : MemoryAt(0);
    PreviewStartCommand start = Start({{0, first, kPreviewSourceOriginal},
                                       {first, 2, source},
                                       {first + 2, kOriginalSectors - first - 2, kPreviewSourceOriginal}},
                                      kPreviewPublishPreview | kPreviewPublishLockedOriginal | c.flags);
    start.previewPatchOffset = c.previewPatch;
    start.originalPatchOffset = c.originalPatch;
    PreviewReadPath path(start, c.kind, Sources());
    // The byte before the patched one is never changed.
    const uint8_t before = c.kind == kLocked || c.source == Source::kOriginal ? OriginalByte(patchAt - 1)
                           : c.source == Source::kMemory                      ? 0x04
                                                                              : 0x00;
    // Reads from 0 across the byte, starting on it, ending on it, and ending just before it.
    std::vector<uint8_t> got(1400 * kKiB);
    ASSERT_EQ(path.Read(0, got.data(), got.size()), kNoErr);
    EXPECT_EQ(got[patchAt], c.patched);
    EXPECT_EQ(got[patchAt - 1], before);
    ASSERT_EQ(path.Read(patchAt, got.data(), 1), kNoErr);
    EXPECT_EQ(got[0], c.patched);
    ASSERT_EQ(path.Read(patchAt - 99, got.data(), 100), kNoErr);
    EXPECT_EQ(got[99], c.patched);
    ASSERT_EQ(path.Read(patchAt - 100, got.data(), 100), kNoErr);
    EXPECT_EQ(got[99], before);
  }
}

TEST_F(PreviewReadPathTest, MapThatWasNotCheckedServesOnlyItsContiguousStart) {
  // The decoder refuses such maps; the read path still never reads outside what it serves.
  struct Case {
    const char* what;
    std::vector<PreviewExtentRecord64> map;
    uint64_t servedSectors;
  };
  const uint64_t kMax = ~uint64_t(0);
  const Case cases[] = {
      {"gap after the first record", {{0, 8, 0}, {9, 8, 0}}, 8},
      {"not from sector 0", {{1, 8, 0}}, 0},
      {"overlap", {{0, 8, 0}, {4, 8, 0}}, 8},
      {"empty record inside", {{0, 8, 0}, {8, 0, 0}, {8, 8, 0}}, 8},
      {"byte end overflows", {{0, 8, 0}, {8, kMax / 512, kPreviewSourceZeros}}, 8},
      {"memory address wraps", {{0, 8, 0}, {8, 8, kMax - 100}}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewReadPath path(Start(c.map), PreviewMediaKind::kPreview, Sources());
    EXPECT_EQ(path.SizeBytes(), c.servedSectors * 512);
    std::vector<uint8_t> got(512);
    EXPECT_EQ(path.Read(c.servedSectors * 512, got.data(), got.size()), kIOErrno);
    if (c.servedSectors > 0) {
      ASSERT_EQ(path.Read((c.servedSectors - 1) * 512, got.data(), got.size()), kNoErr);
      EXPECT_EQ(got[1], OriginalByte((c.servedSectors - 1) * 512 + 1));
    }
  }
}

TEST_F(PreviewReadPathTest, LockedOriginalServesTheWholeOriginal) {
  // Whatever the preview's map holds, the locked original reads the original itself.
  PreviewReadPath path(Start({{0, 8, kPreviewSourceZeros}}, kPreviewPublishPreview | kPreviewPublishLockedOriginal),
                       PreviewMediaKind::kLockedOriginal, Sources());
  EXPECT_EQ(path.SizeBytes(), kOriginalSectors * 512);
  std::vector<uint8_t> got(4096);
  ASSERT_EQ(path.Read(kOriginalSectors * 512 - 4096, got.data(), got.size()), kNoErr);
  EXPECT_EQ(got[0], OriginalByte(kOriginalSectors * 512 - 4096));
  EXPECT_EQ(got[4095], OriginalByte(kOriginalSectors * 512 - 1));
  EXPECT_EQ(path.Read(kOriginalSectors * 512 - 4096, got.data(), got.size() + 1), kIOErrno);
}

}  // namespace

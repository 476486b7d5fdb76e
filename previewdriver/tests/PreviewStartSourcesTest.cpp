// A decoded 'STRP' against the system: the original's device on a real loop device, this
// test's memory as the sender's, and the refusals that need them, as one table; then a whole
// start from either byte order, read back through the read path.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LoopDevice.h"
#include "PreviewReadPath.h"
#include "PreviewStartSources.h"
#include "SharedLogCapture.h"
#include "TempDir.h"

namespace {

constexpr uint64_t kDeviceSectors = 2048;  // 1 MiB

class PreviewStartSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    std::string bytes(kDeviceSectors * 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 512 + i % 251);
    bwtest::WriteFileBytes(mDir / "original.img", bytes);
    bwtest::LoopOptions options;
    options.readOnly = true;
    mLoop = std::make_unique<bwtest::LoopDevice>(mDir / "original.img", options);
    mMemory.assign(64 * 1024, 0x24);
  }

  PreviewStartCommand Start(std::vector<PreviewExtentRecord64> map) const {
    PreviewStartCommand start;
    start.flags = kPreviewPublishPreview | kPreviewPublishLockedOriginal;
    start.bsdName = mLoop->Name();
    start.map = std::move(map);
    return start;
  }
  uint64_t MemoryAt(uint64_t offset) const { return reinterpret_cast<uintptr_t>(mMemory.data()) + offset; }

  bwtest::TempDir mDir;
  std::unique_ptr<bwtest::LoopDevice> mLoop;
  std::vector<uint8_t> mMemory;
};

TEST_F(PreviewStartSourcesTest, RefusalsTable) {
  const int32_t self = static_cast<int32_t>(getpid());
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two pages of which only the first stays mapped.
  uint8_t* halfMapped = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(halfMapped, MAP_FAILED);
  ASSERT_EQ(munmap(halfMapped + page, page), 0);
  const uint64_t mappedPage = reinterpret_cast<uintptr_t>(halfMapped);

  struct Case {
    const char* what;
    std::vector<PreviewExtentRecord64> map;
    std::string name;  // empty: the loop device
    int32_t sender;
    PreviewResult result;
  };
  const Case cases[] = {
      {"the whole device", {{0, kDeviceSectors, 0}}, "", self, kIOReturnSuccess},
      {"shorter than the device, with memory and zeros",
       {{0, 16, 0}, {16, 128, MemoryAt(0)}, {144, 10, kPreviewSourceZeros}},
       "",
       self,
       kIOReturnSuccess},
      {"one sector past the device", {{0, kDeviceSectors + 1, 0}}, "", self, kIOReturnBadArgument},
      {"zeros past the device", {{0, 8, 0}, {8, kDeviceSectors, kPreviewSourceZeros}}, "", self, kIOReturnBadArgument},
      {"no such device", {{0, 8, 0}}, "nosuchdisk9", self, kIOReturnError},
      {"memory inside one mapped page", {{0, 8, 0}, {8, page / 512, mappedPage}}, "", self, kIOReturnSuccess},
      {"memory running past its mapping", {{0, 8, 0}, {8, 2 * page / 512, mappedPage}}, "", self, kIOReturnBadArgument},
      {"memory no longer mapped", {{0, 8, 0}, {8, 1, mappedPage + page}}, "", self, kIOReturnBadArgument},
      {"memory at address 4096", {{0, 8, 4096}}, "", self, kIOReturnBadArgument},
      {"sender gone", {{0, 8, 0}, {8, 8, MemoryAt(0)}}, "", gone, kIOReturnError},
      {"sender gone, no memory records", {{0, 8, 0}}, "", gone, kIOReturnError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewStartCommand start = Start(c.map);
    if (!c.name.empty()) start.bsdName = c.name;
    PreviewStartSources sources;
    EXPECT_EQ(OpenPreviewStartSources(start, c.sender, &sources), c.result);
    const bool accepted = c.result == kIOReturnSuccess;
    EXPECT_EQ(sources.original.IsOpen(), accepted);
    EXPECT_EQ(sources.sender.IsOpen(), accepted);
    if (accepted) {
      EXPECT_EQ(sources.original.SizeBytes(), kDeviceSectors * 512);
      EXPECT_EQ(sources.sender.Pid(), self);
    }
  }
  munmap(halfMapped, page);
}

TEST_F(PreviewStartSourcesTest, StartFromEitherByteOrderReadsTheSame) {
  bwtest::SharedLogCapture log("PreviewTests");
  PreviewStartCommand start =
      Start({{0, 100, 0}, {100, 64, MemoryAt(1024)}, {164, 36, kPreviewSourceZeros}, {200, kDeviceSectors - 200, 0}});
  start.flags |= kPreviewPatchOrPreview | kPreviewPatchAndPreview | kPreviewPatchOrOriginal;
  start.previewPatchOffset = 100 * 512 + 3;
  start.originalPatchOffset = 7;
  std::vector<std::vector<uint8_t>> previews;
  std::vector<std::vector<uint8_t>> originals;
  for (PreviewByteOrder order : {PreviewByteOrder::kLittleEndian, PreviewByteOrder::kBigEndian}) {
    const std::vector<uint8_t> sent = EncodePreviewStart(start, order);
    DecodedPreviewCommand decoded;
    ASSERT_EQ(DecodePreviewCommand(sent.data(), sent.size(), &decoded), kIOReturnSuccess);
    ASSERT_EQ(decoded.kind, PreviewCommandKind::kStart);
    PreviewStartSources sources;
    ASSERT_EQ(OpenPreviewStartSources(decoded.start, static_cast<int32_t>(getpid()), &sources), kIOReturnSuccess);
    PreviewReadPath preview(decoded.start, PreviewMediaKind::kPreview, {&sources.original, &sources.sender});
    PreviewReadPath original(decoded.start, PreviewMediaKind::kLockedOriginal, {&sources.original, &sources.sender});
    ASSERT_EQ(preview.SizeBytes(), kDeviceSectors * 512);
    previews.emplace_back(kDeviceSectors * 512);
    originals.emplace_back(kDeviceSectors * 512);
    ASSERT_EQ(preview.Read(0, previews.back().data(), previews.back().size()), kNoErr);
    ASSERT_EQ(original.Read(0, originals.back().data(), originals.back().size()), kNoErr);
  }
  EXPECT_EQ(previews[0], previews[1]);
  EXPECT_EQ(originals[0], originals[1]);
  // What the device and the memory hold, with the patches.
  const std::string device = bwtest::ReadFileBytes(mDir / "original.img");
  const std::vector<uint8_t>& p = previews[0];
  EXPECT_EQ(p[99 * 512 + 5], static_cast<uint8_t>(device[99 * 512 + 5]));
  EXPECT_EQ(p[100 * 512 + 3], 0x60);  // 0x24 | 0x40, then & 0xFB
  EXPECT_EQ(p[100 * 512 + 4], 0x24);
  EXPECT_EQ(p[170 * 512], 0);
  EXPECT_EQ(p[300 * 512 + 9], static_cast<uint8_t>(device[300 * 512 + 9]));
  EXPECT_EQ(originals[0][7], static_cast<uint8_t>(device[7]) | 0x40);
  EXPECT_EQ(originals[0][100 * 512 + 3], static_cast<uint8_t>(device[100 * 512 + 3]));
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace

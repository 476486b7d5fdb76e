// The preview disk as the user meets it, with the real preview driver: `bwclient rebuild IMAGE
// --preview` through the test server program, the whole preview device read while the client
// waits for Enter, then the write-back. The preview must be the volume the write-back then
// writes, sector for sector, but for what is the preview's own: HFS Plus sectors 0 and 1
// (zeros there), the HFS Plus header pair's dates, mount and journal fields and write count
// (an HFS master directory block pair is written as the preview shows it), the sectors of
// blocks the rebuilt bitmap leaves free, and the one byte of the root folder's record the
// preview patches. fsck.hfsplus -fn accepts the preview, and the same items are on it as on
// the written volume: The Sleuth Kit lists them on HFS Plus, hfsutils reads every file's bytes
// on classic HFS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Judges.h"
#include "RebuildRunSupport.h"
#include "ServerTestSupport.h"
#include "Fixtures.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "WriteBackSupport.h"

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint64_t BE(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | uint8_t(bytes.at(at + size_t(i)));
  return v;
}

// Where a volume's allocation blocks lie and which of them its bitmap marks in use, read from
// its header (HFS Plus: the allocation file's extents; HFS: the bitmap at drVBMSt, blocks from
// drAlBlSt on). Empty `used` when the bitmap cannot be read.
struct Allocation {
  bool plus = true;
  uint64_t blockSize = 0;
  uint64_t firstBlockSector = 0;
  std::vector<bool> used;
};

Allocation AllocationOf(const std::string& volume) {
  Allocation a;
  const std::string header = volume.substr(1024, 512);
  std::string bitmap;
  uint64_t totalBlocks = 0;
  a.plus = BE(header, 0, 2) != 0x4244;  // 'BD': classic HFS
  if (a.plus) {
    a.blockSize = BE(header, 40, 4);
    totalBlocks = BE(header, 44, 4);
    for (int i = 0; i < 8; ++i) {
      const uint64_t start = BE(header, 112 + 16 + 8 * size_t(i), 4), count = BE(header, 112 + 20 + 8 * size_t(i), 4);
      if (count == 0) break;
      if ((start + count) * a.blockSize > volume.size()) return a;
      bitmap += volume.substr(start * a.blockSize, count * a.blockSize);
    }
  } else {
    a.blockSize = BE(header, 20, 4);
    totalBlocks = BE(header, 18, 2);
    a.firstBlockSector = BE(header, 28, 2);
    const uint64_t bitmapAt = BE(header, 14, 2) * 512, bitmapBytes = (totalBlocks + 7) / 8;
    if (bitmapAt + bitmapBytes > volume.size()) return a;
    bitmap = volume.substr(bitmapAt, bitmapBytes);
  }
  if (a.blockSize < 512 || a.blockSize % 512 != 0) return a;
  a.used.assign(totalBlocks, true);
  for (uint64_t b = 0; b < totalBlocks && b / 8 < bitmap.size(); ++b)
    a.used[b] = (uint8_t(bitmap[b / 8]) >> (7 - b % 8)) & 1;
  return a;
}

// Whether byte i of a header sector is the preview's own: what a write of the volume changes
// and the preview does not. HFS Plus: signature, version, attributes, last-mounted version,
// journal block, dates and the write count. The master directory block of an HFS volume is
// written as the preview shows it: nothing of it is the preview's own.
bool OwnHeaderByte(bool plus, size_t i) { return plus && (i < 32 || (i >= 68 && i < 72)); }

// The differences between the preview and the written volume outside what is the preview's
// own, one a line.
std::vector<std::string> PreviewDifferences(const std::string& preview, const std::string& written) {
  if (preview.size() != written.size()) return {"sizes differ: " + std::to_string(preview.size()) + " and " + std::to_string(written.size())};
  std::vector<std::string> problems;
  const Allocation allocation = AllocationOf(written);
  const std::vector<bool>& used = allocation.used;
  if (std::find(used.begin(), used.end(), true) == used.end()) return {"the written volume's bitmap cannot be read"};
  const uint64_t sectors = written.size() / 512;
  // The header pair: all but the fields a write changes.
  for (uint64_t sector : {uint64_t(2), sectors - 2}) {
    for (size_t i = 0; i < 512; ++i) {
      const size_t at = size_t(sector * 512 + i);
      if (!OwnHeaderByte(allocation.plus, i) && preview[at] != written[at])
        problems.push_back("header sector " + std::to_string(sector) + " byte " + std::to_string(i));
    }
  }
  size_t patched = 0;
  // HFS Plus sectors 0 and 1 are zeros on the preview (checked by the caller); an HFS
  // volume's boot blocks are the original's.
  for (uint64_t sector = allocation.plus ? 2 : 0; sector < sectors && problems.size() < 20; ++sector) {
    if (sector == 2 || sector == sectors - 2) continue;
    if (sector >= allocation.firstBlockSector) {
      const uint64_t block = (sector - allocation.firstBlockSector) * 512 / allocation.blockSize;
      if (block < used.size() && !used[block]) continue;
    }
    const size_t at = size_t(sector * 512);
    if (preview.compare(at, 512, written, at, 512) == 0) continue;
    for (size_t i = 0; i < 512; ++i) patched += preview[at + i] != written[at + i];
    if (patched > 1) problems.push_back("sector " + std::to_string(sector));
  }
  return problems;
}

class PreviewDiskOracle : public bwtest::ServerProgramTest {};

TEST_F(PreviewDiskOracle, ThePreviewIsTheVolumeTheWriteBackWrites) {
  struct Case {
    const char* what;
    std::function<std::string(const bwtest::TempDir&)> make;
    bool classic = false;
  };
  const Case cases[] = {
      {"a Mac-made volume",
       [](const bwtest::TempDir& here) { return bwtest::UnpackImage(bwtest::MacMadeImage("hfsp-small.img"), here); }},
      {"a populated volume with attributes and overflow extents",
       [](const bwtest::TempDir& here) {
         return rebuildrun::PopulatedImage(here, bwtest::VolumeKind::Plain, 1, rebuildrun::AttributeTree);
       }},
      {"a classic HFS volume",
       [](const bwtest::TempDir& here) {
         const std::string image = here / "classic.img";
         std::vector<bwtest::HfsItem> items = {{"Letters", true, ""}, {"Letters:Old", true, ""}};
         for (int i = 0; i < 4; ++i)
           items.push_back({(i % 2 ? "Letters:Old:note " : "Letters:note ") + std::to_string(i), false,
                            std::string(size_t(i) * 5000 + 10, char('a' + i))});
         bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
         return image;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir here;
    const std::string image = c.make(here);
    ASSERT_FALSE(HasFailure());
    const std::string out = here / "out.txt", copy = here / "preview.img";
    std::vector<std::string> client = bwtest::HurriedClient(bwtest::ClientMode::Rebuild);
    client.push_back(image);
    client.push_back("--preview");
    // Enter is pressed once the preview device has been read whole.
    const bwtest::CommandResult run = bwtest::RunPreviewClient(
        client, out, "[ -n \"$dev\" ] && dd if=\"$dev\" of='" + copy + "' bs=1M status=none");
    const std::string printed = FileBytes(out);
    ASSERT_EQ(run.exitCode, 0) << printed;
    ASSERT_NE(printed.find("Preview disk: /dev/loop"), std::string::npos) << printed;
    ASSERT_NE(printed.find("CpyD: 0"), std::string::npos) << printed;
    const std::string preview = FileBytes(copy), written = FileBytes(image);
    ASSERT_EQ(preview.size(), written.size());
    if (!c.classic) {
      EXPECT_EQ(preview.find_first_not_of('\0'), 1024u) << "sectors 0 and 1 of the preview are not zeros";
    }
    const std::vector<std::string> problems = PreviewDifferences(preview, written);
    std::string listed;
    for (const std::string& p : problems) listed += p + "\n";
    EXPECT_TRUE(problems.empty()) << listed << printed;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(copy);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    if (c.classic) {
      // The Sleuth Kit has no classic HFS: hfsutils reads every folder and file's bytes.
      const bwtest::VolumeContents shown = bwtest::ReadContents(copy, true), wrote = bwtest::ReadContents(image, true);
      EXPECT_EQ(shown.problem, "");
      EXPECT_EQ(wrote.problem, "");
      EXPECT_FALSE(wrote.files.empty());
      EXPECT_EQ(shown.folders, wrote.folders);
      EXPECT_TRUE(shown.files == wrote.files) << "the files' bytes differ";
    } else {
      auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      EXPECT_EQ(sorted(bwtest::FlsLines(copy)), sorted(bwtest::FlsLines(image)));
    }
  }
}

}  // namespace

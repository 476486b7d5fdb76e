// The preview disk as the user meets it, with the real preview driver: `bwclient rebuild IMAGE
// --preview` through the test server program, the whole preview device read while the client
// waits for Enter, then the write-back. The preview must be the volume the write-back then
// writes, sector for sector, but for what is the preview's own: sectors 0 and 1 (zeros there),
// the header pair's dates, mount and journal fields and write count, the sectors of blocks the
// rebuilt bitmap leaves free, and the one byte of the root folder's record the preview patches.
// fsck.hfsplus -fn accepts the preview and The Sleuth Kit lists the same items on it as on the
// written volume.
#include <gtest/gtest.h>

#include <unistd.h>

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

// Whether each allocation block of an HFS Plus volume is in use, from its allocation file.
std::vector<bool> BlocksInUse(const std::string& volume) {
  const std::string header = volume.substr(1024, 512);
  const uint64_t blockSize = BE(header, 40, 4), totalBlocks = BE(header, 44, 4);
  std::string bitmap;
  for (int i = 0; i < 8; ++i) {
    const uint64_t start = BE(header, 112 + 16 + 8 * size_t(i), 4), count = BE(header, 112 + 20 + 8 * size_t(i), 4);
    if (count == 0) break;
    if ((start + count) * blockSize > volume.size()) return {};
    bitmap += volume.substr(start * blockSize, count * blockSize);
  }
  std::vector<bool> used(totalBlocks, true);
  for (uint64_t b = 0; b < totalBlocks && b / 8 < bitmap.size(); ++b) used[b] = (uint8_t(bitmap[b / 8]) >> (7 - b % 8)) & 1;
  return used;
}

// The differences between the preview and the written volume outside what is the preview's
// own, one a line.
std::vector<std::string> PreviewDifferences(const std::string& preview, const std::string& written) {
  if (preview.size() != written.size()) return {"sizes differ: " + std::to_string(preview.size()) + " and " + std::to_string(written.size())};
  std::vector<std::string> problems;
  const std::vector<bool> used = BlocksInUse(written);
  if (used.empty()) return {"the written volume's bitmap cannot be read"};
  const uint64_t blockSize = BE(written.substr(1024, 512), 40, 4);
  const uint64_t sectors = written.size() / 512;
  // The header pair: all but attributes, last-mounted version, journal block, dates and the
  // write count.
  for (uint64_t sector : {uint64_t(2), sectors - 2}) {
    for (size_t i = 0; i < 512; ++i) {
      const bool own = i < 32 || (i >= 68 && i < 72);
      const size_t at = size_t(sector * 512 + i);
      if (!own && preview[at] != written[at])
        problems.push_back("header sector " + std::to_string(sector) + " byte " + std::to_string(i));
    }
  }
  size_t patched = 0;
  for (uint64_t sector = 2; sector < sectors && problems.size() < 20; ++sector) {
    if (sector == 2 || sector == sectors - 2) continue;
    const uint64_t block = sector * 512 / blockSize;
    if (block < used.size() && !used[block]) continue;
    const size_t at = size_t(sector * 512);
    if (preview.compare(at, 512, written, at, 512) == 0) continue;
    for (size_t i = 0; i < 512; ++i) patched += preview[at + i] != written[at + i];
    if (patched > 1) problems.push_back("sector " + std::to_string(sector) + " (block " + std::to_string(block) + ")");
  }
  return problems;
}

class PreviewDiskOracle : public bwtest::ServerProgramTest {};

TEST_F(PreviewDiskOracle, ThePreviewIsTheVolumeTheWriteBackWrites) {
  struct Case {
    const char* what;
    std::function<std::string(const bwtest::TempDir&)> make;
  };
  const Case cases[] = {
      {"a Mac-made volume",
       [](const bwtest::TempDir& here) { return bwtest::UnpackImage(bwtest::MacMadeImage("hfsp-small.img"), here); }},
      {"a populated volume with attributes and overflow extents",
       [](const bwtest::TempDir& here) {
         return rebuildrun::PopulatedImage(here, bwtest::VolumeKind::Plain, 1, rebuildrun::AttributeTree);
       }},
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
    EXPECT_EQ(preview.find_first_not_of('\0'), 1024u) << "sectors 0 and 1 of the preview are not zeros";
    const std::vector<std::string> problems = PreviewDifferences(preview, written);
    std::string listed;
    for (const std::string& p : problems) listed += p + "\n";
    EXPECT_TRUE(problems.empty()) << listed << printed;
    const bwtest::FsckVerdict verdict = bwtest::Fsck(copy);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(bwtest::FlsLines(copy)), sorted(bwtest::FlsLines(image)));
  }
}

}  // namespace

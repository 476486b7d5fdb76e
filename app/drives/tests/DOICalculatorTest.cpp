// The Directory Optimization Index calculator on volumes mounted through the real server, every
// sector read through it: intact catalogs, a catalog with two leaves swapped in place, HFSX,
// wrapped and classic volumes, damaged catalogs, a failing disk, cancelling; and the stride.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "DOICalculator.h"
#include "DamageTool.h"
#include "DiskArbitration.h"
#include "FaultyDisk.h"
#include "HfsFixtureTool.h"
#include "RealServerSuite.h"
#include "ServerDiskDevice.h"
#include "ServerMountService.h"
#include "SharedLogCapture.h"
#include "VolumeImages.h"

namespace {

using bwtest::LoopDevice;

TEST(DOISamplingStride, GrowsWithTheLeafRecords) {
  const struct {
    uint32_t records, stride;
  } rows[] = {{0, 2}, {49999, 2}, {50000, 4}, {199999, 4}, {200000, 8}, {749999, 8}, {750000, 16},
              {2999999, 16}, {3000000, 32}, {11999999, 32}, {12000000, 64}, {UINT32_MAX, 64}};
  for (const auto& row : rows) EXPECT_EQ(DOISamplingStride(row.records), row.stride) << row.records;
}

uint16_t BE16(const std::string& b, size_t at) { return uint16_t((uint8_t(b.at(at)) << 8) | uint8_t(b.at(at + 1))); }
uint32_t BE32(const std::string& b, size_t at) { return (uint32_t(BE16(b, at)) << 16) | BE16(b, at + 2); }
void PutBE32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

struct Counts {
  StatusCode status = -1;
  uint32_t outOfOrder = 0, total = 0, all = 0;
};

// The catalog of a plain HFS Plus or classic HFS image whose catalog lies in the extents its
// volume header names, read straight from the file: where its nodes lie and what each node
// descriptor says.
struct CatalogImage {
  std::string bytes;  // the whole image
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // byte offset and length in the image
  uint64_t start = 0;
  uint32_t nodeSize = 0, totalNodes = 0, leafRecords = 0, firstLeaf = 0;
  size_t At(uint32_t node) const {
    uint64_t at = uint64_t(node) * nodeSize;
    for (const auto& [offset, length] : extents) {
      if (at < length) return size_t(offset + at);
      at -= length;
    }
    throw std::out_of_range("node past the catalog's extents");
  }
  int8_t Kind(uint32_t node) const { return int8_t(bytes[At(node) + 8]); }
  uint8_t Height(uint32_t node) const { return uint8_t(bytes[At(node) + 9]); }
  uint16_t Records(uint32_t node) const { return BE16(bytes, At(node) + 10); }
  uint32_t Forward(uint32_t node) const { return BE32(bytes, At(node)); }

  explicit CatalogImage(const std::string& path) {
    bytes = bwtest::ReadFileBytes(path);
    if (BE16(bytes, 1024) == 0x4244) {  // HFS: drAlBlSt, drAlBlkSiz, drCTExtRec
      const uint64_t first = uint64_t(BE16(bytes, 1024 + 28)) * 512;
      const uint32_t blockSize = BE32(bytes, 1024 + 20);
      for (int i = 0; i < 3; ++i)
        if (const uint16_t count = BE16(bytes, 1024 + 150 + 4 * i + 2))
          extents.push_back({first + uint64_t(BE16(bytes, 1024 + 150 + 4 * i)) * blockSize, uint64_t(count) * blockSize});
    } else {
      const uint32_t blockSize = BE32(bytes, 1024 + 40);
      for (int i = 0; i < 8; ++i)
        if (const uint32_t count = BE32(bytes, 1024 + 288 + 8 * i + 4))
          extents.push_back({uint64_t(BE32(bytes, 1024 + 288 + 8 * i)) * blockSize, uint64_t(count) * blockSize});
    }
    start = extents.at(0).first;
    nodeSize = BE16(bytes, start + 32);
    totalNodes = BE32(bytes, start + 36);
    leafRecords = BE32(bytes, start + 20);
    firstLeaf = BE32(bytes, start + 24);
  }

  // What the calculator must find, worked out another way: the leaf chain gives each leaf's
  // place in key order, the header's map the last node in use; the walk reads node 1, then
  // after each leaf the next multiple of the stride (2 for these small catalogs).
  Counts Expected() const {
    std::map<uint32_t, uint32_t> rank;
    for (uint32_t n = firstLeaf, i = 0; n != 0 && i < totalNodes && !rank.count(n); n = Forward(n), ++i) rank[n] = i;
    const uint16_t mapOffset = BE16(bytes, At(0) + nodeSize - 6);  // the header node's third record
    uint32_t last = 0;
    for (uint32_t n = 0; n < totalNodes && mapOffset + n / 8 < nodeSize; ++n)
      if (uint8_t(bytes[At(0) + mapOffset + n / 8]) & (0x80 >> (n % 8))) last = n;
    Counts c;
    c.status = 0;
    c.all = leafRecords;
    std::vector<uint32_t> samples;
    uint64_t sampled = 0;
    for (uint32_t n = 1; n <= last;) {
      if (Kind(n) == -1 && Height(n) == 1) {
        samples.push_back(n);
        sampled += Records(n);
        n = (n + 2) / 2 * 2;
      } else {
        ++n;
      }
      if (sampled >= leafRecords) break;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      c.total += Records(samples[i]);
      if (i + 1 < samples.size() && rank.at(samples[i]) > rank.at(samples[i + 1])) c.outOfOrder += Records(samples[i]);
    }
    return c;
  }

  // Node b takes node a's place and a takes b's; every link to either (sibling links,
  // index records, the header's first and last leaf) is turned with them, so the tree stays
  // sound and only the leaves' order on disk changes. HFS Plus only.
  void SwapNodes(uint32_t a, uint32_t b) {
    const auto turn = [&](size_t at) {
      const uint32_t v = BE32(bytes, at);
      if (v == a) PutBE32(bytes, at, b);
      else if (v == b) PutBE32(bytes, at, a);
    };
    for (uint32_t n = 1; n < totalNodes; ++n) {
      const size_t base = At(n);
      if (Kind(n) == -1) {
        turn(base);
        turn(base + 4);
      } else if (Kind(n) == 0 && Height(n) > 1) {  // index node: each record is a key, then the child
        for (uint16_t r = 0; r < Records(n); ++r) {
          const uint16_t offset = BE16(bytes, base + nodeSize - 2 * (r + 1));
          turn(base + offset + 2 + BE16(bytes, base + offset));
        }
      }
    }
    turn(start + 24);
    turn(start + 28);
    std::string node = bytes.substr(At(a), nodeSize);
    bytes.replace(At(a), nodeSize, bytes, At(b), nodeSize);
    bytes.replace(At(b), nodeSize, node);
  }
};

class DOICalculatorTest : public bwtest::RealServerSuite {
 protected:
  // The device's volume mounted read-only through the server for the scope's life.
  struct Mount {
    std::string point;
    ~Mount() {
      if (!point.empty()) UnmountMountPoint(point, true);
    }
  };
  static void MountVolume(const std::string& name, Mount* mount) {
    ASSERT_EQ(RequestVolumeMount(link, name.c_str(), true, &mount->point), 0) << name;
  }
  static Counts Measure(const std::string& name, bool cancelFirst = false) {
    DOICalculatorClass calculator(name.c_str(), ServerDiskDevice(link, name.c_str(), nullptr));
    if (cancelFirst) calculator.Cancel();
    Counts c;
    c.status = calculator.Compute(&c.outOfOrder, &c.total, &c.all);
    return c;
  }
  // A populated HFS Plus image of many leaves.
  static std::string Populated(const std::string& imageName, bwtest::VolumeKind kind) {
    const std::string image = *dir / imageName;
    bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 16ull << 20, .name = "Measured"});
    const std::string tree = *dir / (imageName + ".tree");
    std::filesystem::create_directories(tree + "/Folder");
    for (int i = 0; i < 400; ++i)
      std::ofstream(tree + (i % 2 ? "/Folder/" : "/") + "a file with a long name number " + std::to_string(i)) << i;
    const bwtest::CommandResult filled = bwtest::RunHfsFixture({"populate", image, tree});
    EXPECT_EQ(filled.exitCode, 0) << filled.err;
    return image;
  }
};

TEST_F(DOICalculatorTest, AnIntactCatalogHasNoInversionAndTwoSwappedLeavesCountTheFirst) {
  const std::string image = Populated("plain.img", bwtest::VolumeKind::Plain);
  CatalogImage catalog(image);
  ASSERT_LT(catalog.leafRecords, 50000u);
  const Counts intact = catalog.Expected();
  ASSERT_EQ(intact.outOfOrder, 0u);
  ASSERT_GT(intact.total, 0u);
  {
    LoopDevice loop(image);
    Mount mount;
    MountVolume(loop.Name(), &mount);
    const Counts c = Measure(loop.Name());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.outOfOrder, 0u);
    EXPECT_EQ(c.total, intact.total);
    EXPECT_EQ(c.all, catalog.leafRecords);
  }

  // Two leaves that the walk reads one after the other trade places: the first now holds the
  // later keys, and only its records count.
  ASSERT_TRUE(catalog.Kind(4) == -1 && catalog.Kind(5) == -1 && catalog.Kind(6) == -1);
  catalog.SwapNodes(4, 6);
  const std::string swapped = *dir / "swapped.img";
  bwtest::WriteFileBytes(swapped, catalog.bytes);
  const bwtest::CommandResult fsck = bwtest::RunCommand({"fsck.hfsplus", "-fn", swapped});
  ASSERT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  const Counts expected = catalog.Expected();
  EXPECT_EQ(expected.outOfOrder, catalog.Records(4));
  LoopDevice loop(swapped);
  Mount mount;
  MountVolume(loop.Name(), &mount);
  const Counts c = Measure(loop.Name());
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.outOfOrder, catalog.Records(4));
  EXPECT_EQ(c.total, expected.total);
  EXPECT_EQ(c.all, catalog.leafRecords);
}

TEST_F(DOICalculatorTest, HFSXWrappedAndClassicVolumesAreMeasuredInTheirOwnFormats) {
  const struct {
    const char* what;
    bwtest::VolumeKind kind;
    bool populate;
  } cases[] = {
      {"HFSX", bwtest::VolumeKind::CaseSensitive, true},
      {"wrapped", bwtest::VolumeKind::Wrapped, false},
      {"classic", bwtest::VolumeKind::ClassicHFS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image;
    if (c.populate) {
      image = Populated(std::string(c.what) + ".img", c.kind);
    } else if (c.kind == bwtest::VolumeKind::ClassicHFS) {
      image = *dir / "classic.img";
      std::vector<bwtest::HfsItem> items;
      for (int i = 0; i < 60; ++i) items.push_back({"file " + std::to_string(i), false, "x"});
      bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
    } else {
      image = *dir / "wrapped.img";
      bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = 16ull << 20, .name = "Wrapped"});
    }
    LoopDevice loop(image);
    Mount mount;
    MountVolume(loop.Name(), &mount);
    if (HasFailure()) continue;
    const Counts counts = Measure(loop.Name());
    EXPECT_EQ(counts.status, 0);
    EXPECT_GT(counts.total, 0u);
    if (c.kind == bwtest::VolumeKind::Wrapped) {
      EXPECT_EQ(counts.outOfOrder, 0u);
      EXPECT_LE(counts.total, counts.all);
    } else {
      // hfsutils splits leaves into new nodes at the end: its catalogs are scattered.
      const Counts expected = CatalogImage(image).Expected();
      EXPECT_EQ(counts.outOfOrder, expected.outOfOrder);
      EXPECT_EQ(counts.total, expected.total);
      EXPECT_EQ(counts.all, expected.all);
      if (c.kind == bwtest::VolumeKind::ClassicHFS) {
        EXPECT_GT(counts.outOfOrder, 0u);
      }
    }
  }
}

TEST_F(DOICalculatorTest, CancellingEndsTheWalkUnlogged) {
  bwtest::SharedLogCapture log("DOITests");
  const std::string image = Populated("cancel.img", bwtest::VolumeKind::Plain);
  LoopDevice loop(image);
  Mount mount;
  MountVolume(loop.Name(), &mount);
  const Counts c = Measure(loop.Name(), true);
  EXPECT_EQ(c.status, kUserCanceledErr);
  EXPECT_EQ(log.Text().find("DOI error"), std::string::npos);
  // A device that is not mounted answers the mount query's status, unmapped.
  LoopDevice idle(Populated("idle.img", bwtest::VolumeKind::Plain));
  EXPECT_EQ(Measure(idle.Name()).status, kNoSuchEntryErr);
}

TEST_F(DOICalculatorTest, DamagedCatalogsEndAsDamagedDirectories) {
  const std::string clean = Populated("clean.img", bwtest::VolumeKind::Plain);
  const std::string cleanBytes = bwtest::ReadFileBytes(clean);
  // Damage kinds that reach the nodes the walk reads, each on a fresh copy written under the
  // mounted volume.
  // Node 4 is a leaf the walk reads (see the first test).
  const struct {
    const char* kind;
    uint32_t node;  // 0: the tool's choice
    StatusCode status;
  } rows[] = {
      {"offsets-out-of-order", 4, kDOIDamagedDirectoryErr}, {"bad-key-length", 4, kDOIDamagedDirectoryErr},
      {"garbage-nodes", 4, kDOIDamagedDirectoryErr},        {"bad-node-height", 4, kDOIDamagedDirectoryErr},
      {"bad-record-count", 4, kDOIDamagedDirectoryErr},     {"bad-node-links", 4, kDOIDamagedDirectoryErr},
      {"zero-header-node", 0, kDOIDamagedDirectoryErr},     {"bad-node-size", 0, kDOIDamagedDirectoryErr},
      {"zero-all-nodes", 0, kDOIDamagedDirectoryErr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string image = *dir / "damaged.img";
    bwtest::WriteFileBytes(image, cleanBytes);
    LoopDevice loop(image);
    Mount mount;
    MountVolume(loop.Name(), &mount);
    if (HasFailure()) return;
    const std::string copy = *dir / "damage-copy.img";
    bwtest::WriteFileBytes(copy, cleanBytes);
    bwtest::DamageOptions options;
    options.seed = 7;
    if (row.node != 0) options.node = row.node;
    const bwtest::DamageReport damage = bwtest::DamageImage(copy, row.kind, options);
    ASSERT_EQ(damage.exitCode, 0) << damage.err;
    // The changed bytes go to the device underneath the mount.
    const std::string damaged = bwtest::ReadFileBytes(copy);
    const int fd = open(loop.Path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const bwtest::DamageChange& change : damage.changes) {
      const size_t length = change.imageLast - change.imageFirst + 1;
      ASSERT_EQ(pwrite(fd, damaged.data() + change.imageFirst, length, off_t(change.imageFirst)), ssize_t(length));
    }
    fsync(fd);
    close(fd);
    EXPECT_EQ(Measure(loop.Name()).status, row.status);
  }
}

TEST_F(DOICalculatorTest, AFailingReadIsADiskMalfunctionAndIsLogged) {
  std::string why;
  if (!bwtest::FaultyDisk::Available(&why)) GTEST_SKIP() << why;
  bwtest::SharedLogCapture log("DOITests");
  const std::string image = Populated("faulty.img", bwtest::VolumeKind::Plain);
  const CatalogImage catalog(image);
  bwtest::FaultyDisk disk(image);
  Mount mount;
  MountVolume(disk.Name(), &mount);
  disk.FailReads(catalog.At(2), catalog.nodeSize, -1);
  EXPECT_EQ(Measure(disk.Name()).status, kDOIDiskMalfunctionErr);
  EXPECT_NE(log.Text().find("DOI error 5 for " + disk.Name()), std::string::npos) << log.Text();
}

}  // namespace

// The Directory Optimization Index calculator on volumes mounted through the real server, every
// sector read through it: intact catalogs, a catalog with two leaves swapped in place, HFSX,
// wrapped and classic volumes, damaged catalogs, a failing disk, cancelling; and the stride.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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

uint16_t BE16(const std::string& b, size_t at) { return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1])); }
uint32_t BE32(const std::string& b, size_t at) { return (uint32_t(BE16(b, at)) << 16) | BE16(b, at + 2); }
void PutBE32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

// The catalog of a plain HFS Plus image whose catalog is one extent, read straight from the
// file: where its nodes lie and what each node descriptor says.
struct CatalogImage {
  std::string bytes;  // the whole image
  uint64_t start = 0;
  uint32_t nodeSize = 0, totalNodes = 0, leafRecords = 0;
  size_t At(uint32_t node) const { return start + size_t(node) * nodeSize; }
  int8_t Kind(uint32_t node) const { return int8_t(bytes[At(node) + 8]); }
  uint16_t Records(uint32_t node) const { return BE16(bytes, At(node) + 10); }

  explicit CatalogImage(const std::string& path) {
    bytes = bwtest::ReadFileBytes(path);
    const uint32_t blockSize = BE32(bytes, 1024 + 40);
    start = uint64_t(BE32(bytes, 1024 + 288)) * blockSize;
    nodeSize = BE16(bytes, start + 32);
    totalNodes = BE32(bytes, start + 36);
    leafRecords = BE32(bytes, start + 20);
  }

  // Node b takes node a's place and a takes b's; every link to either (sibling links,
  // index records, the header's first and last leaf) is turned with them, so the tree stays
  // sound and only the leaves' order on disk changes.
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
      } else if (Kind(n) == 0) {  // index node: each record is a key, then the child's number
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

struct Counts {
  StatusCode status = -1;
  uint32_t outOfOrder = 0, total = 0, all = 0;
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
  // The builder lays the leaves out first, in key order: nodes 1 .. L. With stride 2 the walk
  // reads node 1, then every even node.
  uint32_t lastLeaf = 0;
  while (lastLeaf + 1 < catalog.totalNodes && catalog.Kind(lastLeaf + 1) == -1) ++lastLeaf;
  ASSERT_GE(lastLeaf, 8u) << "too few leaves to measure";
  ASSERT_LT(catalog.leafRecords, 50000u);
  uint32_t sampled = catalog.Records(1);
  for (uint32_t n = 2; n <= lastLeaf; n += 2) sampled += catalog.Records(n);
  {
    LoopDevice loop(image);
    Mount mount;
    MountVolume(loop.Name(), &mount);
    const Counts c = Measure(loop.Name());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.outOfOrder, 0u);
    EXPECT_EQ(c.total, sampled);
    EXPECT_EQ(c.all, catalog.leafRecords);
  }

  // Leaves 4 and 6 trade places: the sample at node 4 now holds the later keys.
  catalog.SwapNodes(4, 6);
  const std::string swapped = *dir / "swapped.img";
  bwtest::WriteFileBytes(swapped, catalog.bytes);
  const bwtest::CommandResult fsck = bwtest::RunCommand({"fsck.hfsplus", "-fn", swapped});
  ASSERT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  LoopDevice loop(swapped);
  Mount mount;
  MountVolume(loop.Name(), &mount);
  const Counts c = Measure(loop.Name());
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.outOfOrder, catalog.Records(4));
  EXPECT_EQ(c.total, sampled);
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
    EXPECT_EQ(counts.outOfOrder, 0u);
    EXPECT_GT(counts.total, 0u);
    EXPECT_LE(counts.total, counts.all);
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
  EXPECT_EQ(Measure("loop-none-here").status, kNoSuchEntryErr);
}

TEST_F(DOICalculatorTest, DamagedCatalogsEndAsDamagedDirectories) {
  const std::string clean = Populated("clean.img", bwtest::VolumeKind::Plain);
  const std::string cleanBytes = bwtest::ReadFileBytes(clean);
  // Damage kinds that reach the nodes the walk reads, each on a fresh copy written under the
  // mounted volume.
  const struct {
    const char* kind;
    StatusCode status;
  } rows[] = {
      {"offsets-out-of-order", kDOIDamagedDirectoryErr}, {"bad-key-length", kDOIDamagedDirectoryErr},
      {"zero-header-node", kDOIDamagedDirectoryErr},     {"bad-node-size", kDOIDamagedDirectoryErr},
      {"garbage-nodes", kDOIDamagedDirectoryErr},        {"bad-node-height", kDOIDamagedDirectoryErr},
      {"bad-record-count", kDOIDamagedDirectoryErr},     {"bad-node-links", kDOIDamagedDirectoryErr},
      {"zero-all-nodes", kDOIDamagedDirectoryErr},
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

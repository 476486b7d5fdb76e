// Trees on volumes through the block cache and the file block I/O, on real loop devices: every
// tree of every Mac-made volume read whole through a loop device and as a partition of a disk
// image file, the catalog records checked against The Sleuth Kit's listing;
// writes through the tree judged by fsck.hfsplus; nodes failing their conversion dropped from
// the cache; write and read errors of the disk reaching the caller (bwfaultydisk); a tree
// created on a device, its growth zeroing new sectors and stopping at the file's allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "btree/BTreeControlBlock.h"
#include "core/ByteOrder.h"
#include "volume/DiskFileBTreeClass.h"
#include "DiskTestSupport.h"
#include "FaultyDisk.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"
#include "Judges.h"
#include "names/KeyOrder.h"
#include "LoopDevice.h"
#include "RAMTreeSupport.h"
#include "SpecialFileTrees.h"
#include "VolumeForks.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

struct TreeFile {
  const char* name;
  SpecialFile VolumeLayout::*file;
  uint32_t fileID;
  TreeKind kind;
  NodeCheckProc check;
};

const TreeFile kTreeFiles[] = {
    {"extents", &VolumeLayout::extentsFile, hfsid::kExtentsFileID, TreeKind::Extents, HFSNodeCheckExtents},
    {"catalog", &VolumeLayout::catalogFile, hfsid::kCatalogFileID, TreeKind::Catalog, HFSNodeCheckCatalog},
    {"attributes", &VolumeLayout::attributesFile, hfsid::kAttributesFileID, TreeKind::Attributes,
     HFSNodeCheckAttributes},
};
const TreeFile& CatalogFile() { return kTreeFiles[1]; }

KeyCompareProc OrderOf(uint32_t fileID, uint8_t keyCompareType) {
  switch (fileID) {
    case hfsid::kCatalogFileID: return keyCompareType == 0xBC ? CompareBinaryCatalogKeys : CompareCatalogKeys;
    case hfsid::kExtentsFileID: return CompareHFSPlusExtentKeys;
    default: return CompareAttributeKeys;
  }
}

// A special file's tree on a device. The file outlives the tree that uses it.
struct DiskTree {
  DiskFileIOClass file;
  DiskFileBTreeClass tree;
};

// Opens the tree as the volume readers do: first without a key order, then with the order
// its header names. With ownFile the tree opens its one extent itself.
StatusCode OpenDiskTree(DiskTree& t, const std::string& device, const VolumeLayout& layout, const TreeFile& kind,
                        NodeCheckProc check = nullptr, bool ownFile = false) {
  const std::vector<DiskExtent> extents = SpecialFileExtents(layout, layout.*kind.file);
  StatusCode err = kNoErr;
  if (ownFile && extents.size() == 1) {
    err = t.tree.OpenOnDevice(DiskDevice(device.c_str()), extents[0]);
  } else {
    err = OpenWith(t.file, device, extents);
    if (err == kNoErr) err = t.tree.AttachFileIO(&t.file);
  }
  if (check == nullptr) check = kind.check;
  if (err == kNoErr) err = t.tree.Open(nullptr, check);
  uint8_t type = 0;
  if (err == kNoErr) err = t.tree.GetKeyCompareType(&type);
  if (err == kNoErr) err = t.tree.Open(OrderOf(kind.fileID, type), check);
  return err;
}

// ---- The Sleuth Kit's view of a catalog ----

// A name as fls prints it: UTF-8 of the stored UTF-16 (host order), '/' shown as ':', control
// characters as '^'.
std::string ListedName(const uint8_t* units, uint32_t count) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t c = LoadU16(units + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
      const uint32_t low = LoadU16(units + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c == '/') c = ':';
    if (c < 0x20) c = '^';
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

constexpr uint32_t kTypeHardLink = 0x686C6E6B;     // 'hlnk'
constexpr uint32_t kCreatorHFSPlus = 0x6866732B;   // 'hfs+'
constexpr uint32_t kTypeSymlink = 0x736C6E6B;      // 'slnk'
constexpr uint32_t kCreatorSymlink = 0x72686170;   // 'rhap'

// fls -r -p lines for the folders and files of host-order catalog leaf records: hard links
// show their inode's number, symbolic links as l/l.
std::vector<std::string> ListingOf(const std::vector<TreeRecord>& records) {
  struct Item {
    uint32_t parent = 0;
    std::string name;
    std::string type;
    uint32_t shownID = 0;
  };
  std::map<uint32_t, Item> items;
  for (const TreeRecord& r : records) {
    const auto* key = reinterpret_cast<const uint8_t*>(r.key.data());
    const auto* data = reinterpret_cast<const uint8_t*>(r.data.data());
    if (r.data.size() < 2 || r.key.size() < hfskey::kPlusCatName) continue;
    const int16_t type = int16_t(LoadU16(data));
    Item item;
    item.parent = LoadU32(key + hfskey::kPlusCatParentID);
    item.name = ListedName(key + hfskey::kPlusCatName, LoadU16(key + hfskey::kPlusCatNameLength));
    if (type == hfspluscat::kFolderRecord && r.data.size() >= hfspluscat::kFolderRecordSize) {
      item.type = "d/d";
      item.shownID = LoadU32(data + hfspluscat::kFolderID);
    } else if (type == hfspluscat::kFileRecord && r.data.size() >= hfspluscat::kFileRecordSize) {
      item.shownID = LoadU32(data + hfspluscat::kFileID);
      const uint32_t fileType = LoadU32(data + hfspluscat::kUserInfo + finderinfo::kFileType);
      const uint32_t creator = LoadU32(data + hfspluscat::kUserInfo + finderinfo::kFileCreator);
      item.type = fileType == kTypeSymlink && creator == kCreatorSymlink ? "l/l" : "r/r";
      if (fileType == kTypeHardLink && creator == kCreatorHFSPlus) {
        items[item.shownID] = item;  // the link itself, reached by its own number
        items[item.shownID].shownID = LoadU32(data + hfspluscat::kSpecial);
        continue;
      }
    } else {
      continue;
    }
    items[item.shownID] = item;
  }
  std::vector<std::string> lines;
  for (const auto& [id, item] : items) {
    if (id == hfsid::kRootFolderID) continue;
    std::string path = item.name;
    uint32_t parent = item.parent;
    for (int depth = 0; parent != hfsid::kRootFolderID && depth < 100; ++depth) {
      auto it = items.find(parent);
      if (it == items.end()) {
        path = "(orphan)/" + path;
        break;
      }
      path = it->second.name + "/" + path;
      parent = it->second.parent;
    }
    lines.push_back(item.type + " " + std::to_string(item.shownID) + ":\t" + path);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The stored listing without the special files that fls shows at the root ($CatalogFile, ...).
std::vector<std::string> ListedItems(const MacImage& image) {
  std::vector<std::string> lines;
  for (const std::string& line : StoredListing(image)) {
    const FlsEntry entry = ParseFlsLine(line);
    if (entry.inode <= hfsid::kAttributesFileID && !entry.path.empty() && entry.path[0] == '$') continue;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- Reading whole ----

::testing::AssertionResult WalkEndedCleanly(const std::vector<TreeRecord>& records) {
  if (!records.empty() && records.back().key.rfind("walk ended", 0) == 0)
    return ::testing::AssertionFailure() << records.back().key;
  return ::testing::AssertionSuccess();
}

TEST(DiskFileBTree, EveryTreeOfTheMacMadeVolumesReadsWholeOnALoopDeviceAndInADiskImage) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  for (const MacImage& mac : MacMadeImages()) {
    SCOPED_TRACE(mac.name);
    TempDir dir;
    const std::string image = UnpackImage(mac, dir);
    const std::string bytes = ReadFileBytes(image);
    const VolumeLayout layout = ReadVolumeLayout(bytes);

    // What each tree holds, read straight from the image: keys in host order and data sizes.
    struct Expected {
      const TreeFile* kind;
      BTreeHeader header;
      std::vector<std::vector<uint8_t>> keys;
      std::vector<size_t> dataSizes;
    };
    std::vector<Expected> trees;
    for (const TreeFile& kind : kTreeFiles) {
      const SpecialFile& file = layout.*kind.file;
      if (file.logicalSize == 0) continue;
      Expected e{&kind, ParseBTreeHeader(ReadSpecialFile(bytes, layout, file)), {}, {}};
      for (const std::string& r : LeafRecords(ReadSpecialFile(bytes, layout, file), e.header)) {
        e.keys.push_back(HostKey(r, kind.kind, true));
        e.dataSizes.push_back(r.size() - ((e.keys.back().size() + 1) & ~size_t(1)));
      }
      trees.push_back(std::move(e));
    }
    const std::vector<std::string> listed = ListedItems(mac);
    if (mac.name == "hfsp-many2.img") {
      ASSERT_EQ(SpecialFileExtents(layout, layout.catalogFile).size(), 5u);
      ASSERT_EQ(trees[1].header.depth, 3);
      ASSERT_EQ(trees[1].header.leafRecords, 31178u);
    }

    // The volume image on a loop device, and the volume inside a disk image file. (Devices with
    // 4096-byte sectors are the block I/O's concern; its own tests read the forks that way.)
    for (const RouteCase& route : kRoutes) {
      SCOPED_TRACE(route.name);
      if (route.route == Route::Sector4096) continue;
      VolumeDevice device(image, route.route, dir);
      for (const Expected& e : trees) {
        SCOPED_TRACE(e.kind->name);
        DiskTree t;
        ASSERT_EQ(OpenDiskTree(t, device.Name(), layout, *e.kind, nullptr, route.route == Route::LoopDevice), kNoErr);
        const std::vector<TreeRecord> records = WalkForward(t.tree);
        ASSERT_TRUE(WalkEndedCleanly(records));
        ASSERT_EQ(records.size(), e.header.leafRecords);
        for (size_t i = 0; i < records.size(); ++i) {
          ASSERT_EQ(records[i].key, std::string(e.keys[i].begin(), e.keys[i].end())) << i;
          ASSERT_EQ(records[i].data.size(), e.dataSizes[i]) << i;
        }
        if (route.route == Route::LoopDevice) {
          const std::vector<TreeRecord> backward = WalkBackward(t.tree);
          ASSERT_TRUE(WalkEndedCleanly(backward));
          ASSERT_EQ(backward.size(), records.size());
          for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(backward[records.size() - 1 - i].key, records[i].key);
        }
        for (size_t i = 0; i < records.size(); i += 101) {
          std::string found(kBTreeMaxKeyBufferSize, '\0');
          std::string data(records[i].data.size(), '\0');
          uint16_t size = 0;
          uint32_t node = 0;
          ASSERT_EQ(t.tree.SearchRecord(records[i].key.data(), 0, found.data(), data.data(), uint16_t(data.size()),
                                        &size, &node, nullptr),
                    kNoErr);
          EXPECT_EQ(data, records[i].data);
          EXPECT_EQ(found.substr(0, records[i].key.size()), records[i].key);
          EXPECT_GT(node, 0u);
        }
        if (e.kind->fileID == hfsid::kCatalogFileID) {
          EXPECT_EQ(ListingOf(records), listed);
        }
        uint32_t last = 0;
        EXPECT_EQ(t.tree.FindLastUsedNode(&last), kNoErr);
        EXPECT_LT(last, e.header.totalNodes);
        EXPECT_EQ(t.tree.Close(), kNoErr);
      }
    }
  }
}

// ---- Writing ----

// The byte offset in the volume image of byte offset of a special file.
uint64_t ImageOffset(const VolumeLayout& layout, const SpecialFile& file, uint64_t offset) {
  for (const DiskExtent& e : SpecialFileExtents(layout, file)) {
    if (offset < e.sectorCount * 512) return e.startSector * 512 + offset;
    offset -= e.sectorCount * 512;
  }
  throw std::runtime_error("offset beyond the file");
}

// A copy of a Mac-made volume that a test may change.
struct VolumeCopy {
  explicit VolumeCopy(const std::string& name) : mac(MacMadeImage(name)), path(UnpackImage(mac, dir)) {
    layout = ReadVolumeLayout(ReadFileBytes(path));
  }
  std::string Catalog() const { return ReadSpecialFile(ReadFileBytes(path), layout, layout.catalogFile); }
  uint64_t CatalogNodeOffset(uint32_t node, uint32_t nodeSize) const {
    return ImageOffset(layout, layout.catalogFile, uint64_t(node) * nodeSize);
  }
  TempDir dir;
  MacImage mac;
  std::string path;
  VolumeLayout layout;
};

TEST(DiskFileBTree, RecordsRewrittenThroughTheTreeLeaveAVolumeFsckAccepts) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  DiskStateReset reset;
  for (const char* name : {"hfsp-small.img", "hfsplus_zlib.partition4.hfs", "test-disk-image-hfsp-c.partition4.hfsx"}) {
    SCOPED_TRACE(name);
    VolumeCopy volume(name);
    {
      LoopDevice loop(volume.path);
      for (const TreeFile& kind : kTreeFiles) {
        if (kind.fileID == hfsid::kExtentsFileID || (volume.layout.*kind.file).logicalSize == 0) continue;
        SCOPED_TRACE(kind.name);
        DiskTree t;
        ASSERT_EQ(OpenDiskTree(t, loop.Name(), volume.layout, kind), kNoErr);
        const std::vector<TreeRecord> records = WalkForward(t.tree);
        ASSERT_TRUE(WalkEndedCleanly(records));
        if (records.empty()) continue;
        // Every record deleted and inserted again, in random order: nodes are emptied, freed,
        // split and allocated, each change written through to the disk.
        std::vector<size_t> order(records.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(records.size())));
        for (size_t i : order) {
          const TreeRecord& r = records[i];
          ASSERT_EQ(t.tree.DeleteRecord(r.key.data()), kNoErr) << i;
          ASSERT_EQ(t.tree.InsertRecord(r.key.data(), r.data.data(), uint16_t(r.data.size()), nullptr), kNoErr) << i;
          if (i % 3 == 0) {
            uint32_t node = 0;
            ASSERT_EQ(t.tree.ReplaceRecord(r.key.data(), 0, r.data.data(), uint16_t(r.data.size()), &node), kNoErr);
            EXPECT_GT(node, 0u);
          }
        }
        const std::vector<TreeRecord> after = WalkForward(t.tree);
        ASSERT_EQ(after.size(), records.size());
        for (size_t i = 0; i < after.size(); ++i) {
          ASSERT_EQ(after[i].key, records[i].key);
          ASSERT_EQ(after[i].data, records[i].data);
        }
        ASSERT_EQ(t.tree.Close(), kNoErr);
      }
    }
    const FsckVerdict verdict = Fsck(volume.path);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(FlsLines(volume.path), StoredListing(volume.mac));
  }
}

// A catalog node check that fails on one node in one direction, a number of times (-1: always).
struct ConversionFault {
  uint64_t node = ~uint64_t(0);
  int32_t direction = -1;
  int remaining = 0;
  int seen = 0;
};
ConversionFault gConversionFault;

StatusCode CatalogCheckWithFault(BTreeAbstractClass* tree, BlockDescriptor* block, int32_t direction) {
  ConversionFault& f = gConversionFault;
  if (block->blockNumber == f.node && direction == f.direction && f.remaining != 0) {
    if (f.remaining > 0) --f.remaining;
    ++f.seen;
    return kBTInvalidNodeErr;
  }
  return HFSNodeCheckCatalog(tree, block, direction);
}

// A file record of the volume's catalog and the leaf holding it.
struct LeafRecord {
  TreeRecord record;
  uint32_t node = 0;
};

LeafRecord AFileRecord(DiskFileBTreeClass& tree) {
  for (const TreeRecord& r : WalkForward(tree)) {
    const auto* data = reinterpret_cast<const uint8_t*>(r.data.data());
    if (r.data.size() < hfspluscat::kFileRecordSize || int16_t(LoadU16(data)) != hfspluscat::kFileRecord) continue;
    LeafRecord found{r, 0};
    if (tree.SearchRecord(r.key.data(), 0, nullptr, nullptr, 0, nullptr, &found.node, nullptr) != kNoErr) break;
    return found;
  }
  return {};
}

// The record with one bit of its content-modification date changed.
std::string Changed(const std::string& data) {
  std::string changed = data;
  changed[hfspluscat::kCreateDate + 4] ^= 1;
  return changed;
}

StatusCode Replace(DiskFileBTreeClass& tree, const TreeRecord& r, const std::string& data) {
  return tree.ReplaceRecord(r.key.data(), 0, data.data(), uint16_t(data.size()), nullptr);
}

// The record's data as the tree finds it now (the status when it cannot).
std::string Lookup(DiskFileBTreeClass& tree, const TreeRecord& r) {
  std::string data(r.data.size(), '\0');
  uint16_t size = 0;
  const StatusCode err = tree.SearchRecord(r.key.data(), 0, nullptr, data.data(), uint16_t(data.size()), &size,
                                           nullptr, nullptr);
  if (err != kNoErr) return "status " + std::to_string(err);
  return data.substr(0, size);
}

TEST(DiskFileBTree, ANodeThatFailsItsConversionIsDroppedFromTheCache) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  VolumeCopy volume("hfsp-small.img");
  const std::string before = volume.Catalog();
  {
    LoopDevice loop(volume.path);
    DiskTree t;
    ASSERT_EQ(OpenDiskTree(t, loop.Name(), volume.layout, CatalogFile(), CatalogCheckWithFault), kNoErr);
    const LeafRecord target = AFileRecord(t.tree);
    ASSERT_GT(target.node, 0u);
    const std::string changed = Changed(target.record.data);

    // The changed node cannot be converted for writing: each attempt fails, and each leaves the
    // node out of the cache, so more attempts than the cache has buffers never find it full.
    gConversionFault = {target.node, kNodeCheckToDisk, -1, 0};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Replace(t.tree, target.record, changed), kBTInvalidNodeErr) << i;
    EXPECT_EQ(gConversionFault.seen, 40);
    EXPECT_EQ(Lookup(t.tree, target.record), target.record.data);
    EXPECT_TRUE(volume.Catalog() == before);
    gConversionFault = {};
    ASSERT_EQ(t.tree.Close(), kNoErr);

    // A node that fails its conversion after a read is not found in the cache afterwards: the
    // next search reads it again from the disk.
    gConversionFault = {target.node, kNodeCheckToHost, 1, 0};
    DiskTree u;
    ASSERT_EQ(OpenDiskTree(u, loop.Name(), volume.layout, CatalogFile(), CatalogCheckWithFault), kNoErr);
    EXPECT_EQ(Lookup(u.tree, target.record), "status " + std::to_string(kBTInvalidNodeErr));
    EXPECT_EQ(Lookup(u.tree, target.record), target.record.data);
    EXPECT_EQ(gConversionFault.seen, 1);
    ASSERT_EQ(Replace(u.tree, target.record, changed), kNoErr);
    EXPECT_EQ(Lookup(u.tree, target.record), changed);
    ASSERT_EQ(u.tree.Close(), kNoErr);
    gConversionFault = {};
  }
  EXPECT_FALSE(volume.Catalog() == before);
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  const FsckVerdict verdict = Fsck(volume.path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

TEST(DiskFileBTree, DiskErrorsReachTheCaller) {
  BW_REQUIRE_FAULTY_DISK();
  DiskStateReset reset;
  VolumeCopy volume("hfsp-small.img");
  const uint32_t nodeSize = ParseBTreeHeader(volume.Catalog()).nodeSize;
  LeafRecord target;
  {
    FaultyDisk disk(volume.path);
    DiskTree t;
    ASSERT_EQ(OpenDiskTree(t, disk.Name(), volume.layout, CatalogFile()), kNoErr);
    target = AFileRecord(t.tree);
    ASSERT_GT(target.node, 0u);
    const std::string changed = Changed(target.record.data);

    // The leaf cannot be written: the change fails with the disk's error and is not kept.
    disk.FailWrites(volume.CatalogNodeOffset(target.node, nodeSize), nodeSize, -1);
    EXPECT_EQ(Replace(t.tree, target.record, changed), kIOErrno);
    EXPECT_EQ(Lookup(t.tree, target.record), target.record.data);
    disk.ClearFaults();
    ASSERT_EQ(Replace(t.tree, target.record, changed), kNoErr);
    EXPECT_EQ(Lookup(t.tree, target.record), changed);

    // The header cannot be written: flushing and closing say so until the disk takes it.
    disk.FailWrites(volume.CatalogNodeOffset(0, nodeSize), nodeSize, -1);
    ASSERT_EQ(t.tree.DeleteRecord(target.record.key.data()), kNoErr);
    ASSERT_EQ(t.tree.InsertRecord(target.record.key.data(), target.record.data.data(),
                                  uint16_t(target.record.data.size()), nullptr),
              kNoErr);
    EXPECT_EQ(t.tree.Flush(), kIOErrno);
    EXPECT_EQ(t.tree.CloseTree(), kIOErrno);
    disk.ClearFaults();
    EXPECT_EQ(t.tree.Close(), kNoErr);

    // Reading: one unreadable sector of the leaf fails the read; the node is never handed out
    // with that sector zero-filled.
    disk.FailReads(volume.CatalogNodeOffset(target.node, nodeSize) + 1024, 512, -1);
    DiskTree u;
    ASSERT_EQ(OpenDiskTree(u, disk.Name(), volume.layout, CatalogFile()), kNoErr);
    EXPECT_EQ(Lookup(u.tree, target.record), "status 5");
    EXPECT_EQ(Lookup(u.tree, target.record), "status 5");
    disk.ClearFaults();
    EXPECT_EQ(Lookup(u.tree, target.record), target.record.data);
    EXPECT_EQ(u.tree.Close(), kNoErr);
  }
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  const FsckVerdict verdict = Fsck(volume.path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(FlsLines(volume.path), StoredListing(volume.mac));
}

TEST(DiskFileBTree, ATreeCreatedOnADeviceGrowsWithinItsAllocation) {
  BW_REQUIRE_LOOP_DEVICES();
  DiskStateReset reset;
  TempDir dir;
  const std::string image = dir / "disk.img";
  MakePatternImage(image, 1 << 20);
  LoopDevice loop(image);
  DiskFileBTreeClass tree;
  ASSERT_EQ(tree.OpenOnDevice(DiskDevice(loop.Name().c_str()), {100, 16}), kNoErr);
  EXPECT_EQ(tree.GetFCB()->fcbPLen, 8192u);
  EXPECT_EQ(tree.SetEndOfFork(8704), kDiskFullErr);
  ASSERT_EQ(tree.Create(512, 40, kBTBigKeysMask | kBTVariableIndexKeysMask, 0, 4, 0, 0, CompareIDKeysBig,
                        NodeCheckWithoutRecords),
            kNoErr);
  // Node 0 is on the disk in disk order; the file grew to four nodes, whose new sectors are zeros.
  EXPECT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(ReadRange(image, 100 * 512, 512).data()) + bthdr::kNodeSize),
            512u);
  EXPECT_EQ(ReadRange(image, 101 * 512, 3 * 512), std::string(3 * 512, '\0'));
  EXPECT_EQ(ReadRange(image, 104 * 512, 512), PatternSector(104));

  // Records until the allocation is full: the insert that needs more nodes is refused.
  std::map<uint32_t, std::string> expected;
  StatusCode err = kNoErr;
  for (uint32_t id = 0; err == kNoErr; ++id) {
    err = InsertID(tree, id, RecordData(id, 0, 40));
    if (err == kNoErr) expected[id] = RecordData(id, 0, 40);
  }
  EXPECT_EQ(err, kDiskFullErr);
  EXPECT_GT(expected.size(), 20u);
  EXPECT_EQ(tree.GetFCB()->fcbEOF, 8192u);
  ASSERT_EQ(tree.CloseTree(), kNoErr);
  ASSERT_EQ(tree.Open(CompareIDKeysBig, NodeCheckWithoutRecords), kNoErr);
  const std::vector<TreeRecord> records = WalkForward(tree);
  ASSERT_EQ(records.size(), expected.size());
  auto e = expected.begin();
  for (const TreeRecord& r : records) {
    EXPECT_EQ(r.key, IDKeyBytes(true, e->first));
    EXPECT_EQ(r.data, e->second);
    ++e;
  }
  EXPECT_EQ(ReadRange(image, 116 * 512, 512), PatternSector(116));
  EXPECT_EQ(ReadRange(image, 99 * 512, 512), PatternSector(99));
  EXPECT_EQ(tree.Close(), kNoErr);
  EXPECT_EQ(tree.GetFCB()->fcbEOF, 0u);
}

}  // namespace
}  // namespace bwtest

// Volumes and edits for the overlap repair tests.
#include "OverlapRepairSupport.h"
#include <algorithm>
#include <tuple>
#include "DirectoryBuilderClass.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "HfsFixtureTool.h"
#include "OfflineVolume.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace overlaptest {

namespace {

// Builds small HFS Plus volumes on loop devices and edits them into the states the overlap repairs
// must handle: files sharing blocks, full or fragmented free space, chosen Finder types. The
// helpers take a device path, open the volume for one job and finish with it before returning, so
// a test can chain them, and each sees what the one before wrote. Edits to a file go through
// RootRecord, which reads a catalog record into memory and writes it back on Save(). Failed steps
// throw through Check, which names the step and its status, so a broken fixture is not mistaken
// for a failed repair.
void Check(StatusCode status, const char* what) {
  if (status != kNoErr) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
}

// Opens the volume on the device as the repairs do, through a volume handle's device.
void OpenOffline(OfflineVolumeClass& volume, const std::string& device) {
  VolumeHandle handle;
  Check(handle.OpenDevice(device.c_str()), "opening the device");
  Check(volume.Open(handle.Device()), "opening the volume");
}

// Builds the key in host byte order for an item directly in the root folder. The length counts the
// parent ID (4), the name length (2) and two bytes per character, but not the length field itself:
// "alpha" gives 6 + 10 = 16. Each byte of the name becomes one UTF-16 unit, which suits ASCII
// names only.
std::vector<uint8_t> RootKey(const std::string& name) {
  std::vector<uint8_t> key(kBTreeMaxKeyBufferSize, 0);
  StoreU16(key.data(), uint16_t(6 + 2 * name.size()));
  StoreU32(key.data() + hfskey::kPlusCatParentID, hfsid::kRootFolderID);
  StoreU16(key.data() + hfskey::kPlusCatNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + hfskey::kPlusCatName + 2 * i, uint8_t(name[i]));
  return key;
}

// Reads a root item's record; the volume stays open for edits.
void ReadRoot(OfflineVolumeClass& volume, const std::string& name, std::vector<uint8_t>* key, uint8_t* record,
              uint16_t* size) {
  *key = RootKey(name);
  // A missing name also ends here as an exception, so callers can rely on a filled record.
  Check(volume.Catalog()->SearchRecord(key->data(), 0, nullptr, record, kCatalogRecordBufferSize, size, nullptr,
                                       nullptr),
        ("looking up " + name).c_str());
}

// A root item's catalog record on the volume, which stays open for edits.
struct RootRecord {
  RootRecord(const std::string& device, const std::string& name) {
    OpenOffline(volume, device);
    // From here on record is a copy in memory: changes to it reach the volume only through Save(),
    // and callers that just read leave Save() out.
    ReadRoot(volume, name, &key, record, &size);
  }
  // Writes the edited record back and closes the volume.
  void Save() {
    // The key and size from the lookup are used again, so edits must keep the record's length and
    // may change only fields inside it.
    Check(volume.Catalog()->ReplaceRecord(key.data(), 0, record, size, nullptr), "rewriting the record");
    Check(volume.Close(), "closing the volume");
  }

  OfflineVolumeClass volume;
  std::vector<uint8_t> key;
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
};

// The volume's header as it stands on the device.
VolumeInfoBlock ReadHeader(const std::string& device) {
  VolumeInfoBlock header{};
  Check(ReadVolumeHeaderAndLocations(device.c_str(), &header, nullptr, nullptr, nullptr), "reading the header");
  return header;
}

}  // namespace

// Items are created in the order given, and mkdir makes one level only, so a folder must be listed
// before what lies in it ("a" before "a/b"). The image is filled while it is still a plain file
// and attached to the loop device last, so the device starts out with the finished contents.
Volume::Volume(const bwtest::TempDir& dir, const std::vector<HostItem>& items) {
  const std::string root = dir / "tree";
  mkdir(root.c_str(), 0755);
  for (const HostItem& item : items) {
    const std::string path = root + "/" + item.path;
    if (item.kind == HostItem::Folder) {
      mkdir(path.c_str(), 0755);
    } else if (item.kind == HostItem::Symlink) {
      // For a symlink, data is the target text; it is stored as it stands and need not exist.
      if (symlink(item.data.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
    } else {
      bwtest::WriteFileBytes(path, item.data);
    }
  }
  image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 16ull << 20, .blockSize = 4096,
                             .name = "Overlap"});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture({"populate", image, root});
  if (populate.exitCode != 0) throw std::runtime_error("populate: " + populate.err);
  loop = std::make_unique<bwtest::LoopDevice>(image);
}

RootItem FindRootItem(const std::string& device, const std::string& name) {
  const RootRecord root(device, name);
  const uint8_t* record = root.record;
  RootItem item;
  // A folder has no data fork, so only its CNID is filled in and the other fields keep their
  // initial values.
  if (int16_t(LoadU16(record)) == hfspluscat::kFolderRecord) {
    item.cnid = LoadU32(record + hfspluscat::kFolderID);
    return item;
  }
  item.cnid = LoadU32(record + hfspluscat::kFileID);
  // This is the first extent only; dataBlocks covers the whole fork and is larger when the file is
  // fragmented.
  item.first = {LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kExtents),
                LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kExtents + 4)};
  item.dataBlocks = LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks);
  return item;
}

// Points the file "changed" at blocks inside the first extent of "other" and frees the blocks it
// had. With "changed" at 100 to 103, "other" starting at 200 with 10 blocks and offset 2,
// "changed" ends up at 202 to 205 and 100 to 103 become free.
void ShareBlocks(const std::string& device, const std::string& changed, const std::string& other, uint32_t offset) {
  const RootItem target = FindRootItem(device, other);
  std::vector<BuilderExtent> released;
  {
    RootRecord root(device, changed);
    uint8_t* record = root.record;
    uint8_t* extents = record + hfspluscat::kDataFork + hfsplusfork::kExtents;
    const uint32_t blocks = LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks);
    // Offset 12 is the block count of the second extent, so the file must lie in one extent that
    // holds all its blocks, and the shifted range must end within the other file's first extent.
    // The check stands before any write, so a refusal leaves the volume as it was.
    if (LoadU32(extents + 12) != 0 || LoadU32(extents + 4) != blocks || offset + blocks > target.first.blockCount)
      throw std::runtime_error("the files do not fit the shared layout");
    // The old start has to be noted before the next line overwrites it.
    released.push_back({LoadU32(extents), blocks});
    StoreU32(extents, target.first.startBlock + offset);
    root.Save();
  }
  // Runs after the block above so that the catalog edit is saved and its volume closed before the
  // bitmap is changed.
  Check(MarkVolumeClean(DiskDevice(device.c_str()), 0, released), "freeing the old blocks");
}

// The array references accept only four characters plus the terminating zero, checked at compile
// time. The name must be a file's, since a folder record keeps other Finder data in these bytes.
void SetFinderType(const std::string& device, const std::string& name, const char (&type)[5],
                   const char (&creator)[5]) {
  RootRecord root(device, name);
  StoreU32(root.record + hfspluscat::kUserInfo + finderinfo::kFileType, FourCC(type));
  StoreU32(root.record + hfspluscat::kUserInfo + finderinfo::kFileCreator, FourCC(creator));
  root.Save();
}

std::vector<BuilderExtent> UseAllFreeSpace(const std::string& device) {
  OfflineVolumeClass volume;
  OpenOffline(volume, device);
  std::vector<BuilderExtent> all;
  Check(volume.FindSpace(volume.CountFreeBlocks(), &all), "taking the free space");
  Check(volume.CommitAllocation(all), "writing the bitmap");
  Check(volume.Close(), "closing the volume");
  return all;
}

// Frees the 1st, 3rd, 5th block and so on of each extent: start 100 with 5 blocks frees 100, 102
// and 104. Given the result of UseAllFreeSpace, this leaves the free space in single blocks, as
// long as the extents do not touch one another.
void FreeEveryOtherBlock(const std::string& device, const std::vector<BuilderExtent>& extents) {
  std::vector<BuilderExtent> released;
  for (const BuilderExtent& e : extents)
    for (uint32_t i = 0; i < e.blockCount; i += 2) released.push_back({e.startBlock + i, 1});
  Check(MarkVolumeClean(DiskDevice(device.c_str()), 0, released), "freeing blocks");
}

std::vector<BuilderExtent> DataExtents(const std::string& device, const std::string& name) {
  RootRecord root(device, name);
  const uint8_t* record = root.record;
  BuilderExtent first[8] = {};
  LoadBuilderExtents(true, record + hfspluscat::kDataFork + hfsplusfork::kExtents, first);
  std::vector<BuilderExtent> extents;
  // The record has room for eight extents only, so the file ID and total block count go along to
  // let the open volume supply the rest of a more fragmented fork.
  Check(root.volume.ForkExtents(LoadU32(record + hfspluscat::kFileID), 0, first,
                                LoadU32(record + hfspluscat::kDataFork + hfsplusfork::kTotalBlocks), &extents,
                                nullptr),
        "reading the extents");
  return extents;
}

uint32_t HeaderAttributes(const std::string& device) {
  return LoadU32(ReadHeader(device).bytes + vhdr::kAttributes);
}

// This is the count stored in the header, not one taken from the bitmap.
uint32_t HeaderFreeBlocks(const std::string& device) {
  return LoadU32(ReadHeader(device).bytes + vhdr::kFreeBlocks);
}

BuildFindings::Contents HFSPlusFindings() {
  BuildFindings::Contents contents;
  contents.isHFSPlus = true;
  // The names as a build finds them.
  DirectoryBuilderClass names;
  for (uint32_t index = findingsname::kFirst; index <= findingsname::kLast; ++index)
    names.GetSpecialName(index, contents.specialNames[index - findingsname::kFirst], nullptr);
  return contents;
}

RepairsOn::RepairsOn(const std::string& device, const std::vector<OverlapPair>& pairs) {
  // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed open is
  // recorded and construction goes on.
  EXPECT_EQ(volume.OpenDevice(device.c_str()), kNoErr);
  BuildFindings::Contents contents = HFSPlusFindings();
  contents.hasOverlapMap = true;
  contents.overlapPairs = pairs;
  // The map's order: by duplicate size, then kept CNID, then duplicate CNID.
  std::sort(contents.overlapPairs.begin(), contents.overlapPairs.end(), [](const OverlapPair& a, const OverlapPair& b) {
    // For (size, kept, duplicate), the pairs (8, 20, 31), (4, 25, 30), (8, 20, 22) become (4, 25,
    // 30), (8, 20, 22), (8, 20, 31).
    return std::tie(a.duplicateSize, a.keptCNID, a.duplicateCNID) < std::tie(b.duplicateSize, b.keptCNID, b.duplicateCNID);
  });
  for (const OverlapPair& pair : pairs)
    if (pair.duplicateSize != 0 && pair.keptSize != 0) {
      // Pairs with an empty side add no CNIDs though they stay in the map. The list follows the
      // caller's order and keeps repeats: 20 with 31 and 20 with 22 give 20, 31, 20, 22.
      contents.overlapCNIDs.push_back(pair.keptCNID);
      contents.overlapCNIDs.push_back(pair.duplicateCNID);
    }
  findings = std::make_unique<BuildFindings>(std::move(contents));
  // Built last, because it is handed the opened volume and the finished findings.
  repairs = std::make_unique<AfterWriteRepairs>(volume, rebuilt, *findings);
}

size_t RepairsOn::PairsLeft() const {
  std::vector<OverlapPair> left;
  // The largest possible limit is passed so that the count takes in the pairs of every size.
  repairs->ListOverlapPairs(UINT64_MAX, &left);
  return left.size();
}

}  // namespace overlaptest

// Running the scavenging stage over volume images, and the independent views of the volumes.
#include "StageVolumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "HfsFixtureTool.h"
#include "Judges.h"
#include "LoopDevice.h"
#include "SalvagedRecords.h"
#include "SessionScavenge.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace scavtest {
// The defaulted headerDevice and editHeader of the call below mean the header comes from the
// image's own device, unedited. The loop device is a local, so the image stays attached until the
// stage has returned.
void RunStage(const std::string& image, StageRun* run, bool force, uint64_t cancelAfterIdles) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  RunStageOnDevice(loop.Name(), run, force, cancelAfterIdles);
}

void RunStageOnDevice(const std::string& device, StageRun* run, bool force, uint64_t cancelAfterIdles,
                      const std::string& headerDevice, const std::function<void(VolumeInfoBlock*)>& editHeader) {
  VolumeInfoBlock header{};
  uint64_t primarySector = 0;
  const std::string& headerFrom = headerDevice.empty() ? device : headerDevice;
  // A failed ASSERT returns from this function only, not from the calling test. A fresh StageRun
  // then still has status -1, so callers check the status before they use the results.
  ASSERT_EQ(ReadVolumeHeaderAndLocations(headerFrom.c_str(), &header, nullptr, &primarySector, nullptr), kNoErr);
  // The base sector is worked out before editHeader runs, so an edit changes the header the stage
  // is given but not where the volume is taken to start.
  const uint64_t baseSector = VolumeBaseSector(header, primarySector);
  if (editHeader) editHeader(&header);
  TestProgress progress(cancelAfterIdles);
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(device.c_str()), kNoErr) << device;
  DirectoryScavengerClass stage;
  // The sender writes into run->report and has to be set before the stage runs for the report to
  // be gathered.
  RecordingSender sender(&run->report);
  stage.SetReportSender(&sender);
  run->status = stage.ScavengeDirectory(force, volume, &header, baseSector, 1 << 20, &run->results,
                                        &run->privateCode, true, false);
  // These values live in the stage object, which ends with this function, so they are copied out
  // here. The harvested lists are in run->results, which StageRun releases.
  run->ioError = stage.HadIOError();
  run->trust = stage.LowestTrustLevel();
  run->idles = progress.Idles();
  run->attributesDamaged = stage.AttributesSeverelyDamaged();
}

// Returns the entries from head to tail. The pointers are borrowed from the list, so they are good
// only as long as its entries are.
std::vector<const void*> Entries(const QFList* list) {
  std::vector<const void*> out;
  if (list == nullptr) return out;
  for (QFListNode* node = list->Head(); node != nullptr; node = node->mNextPtr) out.push_back(node->mItemPtr);
  return out;
}

size_t CountOf(const QFList* list) { return list ? list->Count() : 0; }

// A CNID found in both a harvested and a salvaged list appears once in items, while levels and
// salvaged count both entries.
CatalogHarvest ReadCatalogHarvest(const ScavengeResults& results, bool hfsPlus) {
  CatalogHarvest harvest;
  for (const QFList* list : {results.mCatalogFileRecords, results.mCatalogFolderRecords,
                             results.mSalvagedCatalogFileRecords, results.mSalvagedCatalogFolderRecords}) {
    // A null list can match a null salvage list here, which does no harm, since Entries gives
    // nothing for it.
    const bool salvageList = list == results.mSalvagedCatalogFileRecords || list == results.mSalvagedCatalogFolderRecords;
    for (const void* entry : Entries(list)) {
      ScavengedRecordView view;
      EXPECT_TRUE(ReadScavengedEntry(entry, &view));
      if (salvageList) ++harvest.salvaged;
      harvest.levels.insert(view.level);
      const uint16_t type = LoadU16(view.data);
      // The parent ID is at offset 2 in both key formats: after a two-byte length in HFS Plus,
      // after a length byte and a reserved byte in HFS. In a thread's key it is the item's own
      // CNID.
      const uint32_t keyParent = LoadU32(view.key + 2);
      if (hfsPlus) {
        // Folder (1) and file (2) records both hold their CNID at offset 8. File threads (4) match
        // neither branch and are left out.
        if (type == 1 || type == 2) harvest.items.insert(LoadU32(view.data + 8));
        else if (type == 3) harvest.folderThreads.insert(keyParent);
      } else {
        if (type == hfscat::kFolderRecord) harvest.items.insert(LoadU32(view.data + hfscat::kFolderID));
        else if (type == hfscat::kFileRecord) harvest.items.insert(LoadU32(view.data + hfscat::kFileNumber));
        else harvest.folderThreads.insert(keyParent);
      }
    }
  }
  return harvest;
}

std::set<std::tuple<uint32_t, uint8_t, uint32_t>> ExtentKeys(const ScavengeResults& results) {
  std::set<std::tuple<uint32_t, uint8_t, uint32_t>> keys;
  for (const QFList* list : {results.mExtentRecords, results.mSalvagedExtentRecords})
    for (const void* entry : Entries(list)) {
      ScavengedRecordView view;
      EXPECT_TRUE(ReadScavengedEntry(entry, &view));
      // Only the 12-byte HFS Plus key has these offsets; an 8-byte HFS key is passed over.
      if (view.keyLength >= 12) keys.emplace(LoadU32(view.key + 4), view.key[2], LoadU32(view.key + 8));
    }
  return keys;
}

std::set<std::tuple<uint32_t, uint32_t, std::u16string>> AttributeKeys(const ScavengeResults& results) {
  std::set<std::tuple<uint32_t, uint32_t, std::u16string>> keys;
  for (const QFList* list : {results.mAttributeDataRecords, results.mAttributeExtentRecords,
                             results.mSalvagedAttributeDataRecords, results.mSalvagedAttributeExtentRecords})
    for (const void* entry : Entries(list)) {
      ScavengedRecordView view;
      EXPECT_TRUE(ReadScavengedEntry(entry, &view));
      // The fixed part of the key, up to and including the name length, takes 14 bytes. Without
      // this check the subtraction below could go negative and become a huge unit count.
      if (view.keyLength < 14) continue;
      std::u16string name;
      // The stored name length is capped by the bytes the key really has: a 20-byte key yields at
      // most (20 - 14) / 2 = 3 units, even if it claims 200.
      const uint32_t units = std::min<uint32_t>(LoadU16(view.key + 12), (view.keyLength - 14) / 2);
      for (uint32_t i = 0; i < units; ++i) name += char16_t(LoadU16(view.key + 14 + 2 * i));
      keys.emplace(LoadU32(view.key + 4), LoadU32(view.key + 8), name);
    }
  return keys;
}

std::set<uint32_t> ListedCNIDs(const std::string& image) {
  const bwtest::CommandResult r = bwtest::RunHfsFixture({"list", image});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<uint32_t> cnids;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, cnid;
    std::getline(fields, kind, '\t');
    // The CNID is the second tab-separated field; a line without one is skipped.
    std::getline(fields, cnid, '\t');
    if (!cnid.empty()) cnids.insert(uint32_t(std::stoul(cnid)));
  }
  return cnids;
}

std::set<uint32_t> FlsCNIDs(const std::string& image) {
  std::set<uint32_t> cnids;
  for (const bwtest::FlsEntry& e : bwtest::Fls(image))
    if (!e.deleted && !e.path.empty() && e.path[0] != '$') cnids.insert(uint32_t(e.inode));
  return cnids;
}

namespace {

// The buffer starts as zeros and keeps its full size on a short or failed read, so callers can
// decode at fixed offsets without checking the length.
std::string ReadAt(const std::string& image, uint64_t offset, size_t size) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), std::streamsize(size));
  return bytes;
}

size_t ForkOffset(uint32_t fileID) {
  // Any ID other than 3 or 4 selects the attributes file.
  return fileID == 3 ? vhdr::kExtentsFile : fileID == 4 ? vhdr::kCatalogFile : vhdr::kAttributesFile;
}

}  // namespace

// Covers only the eight extents in the volume header, so parts of the file in overflow extents are
// not in the result.
std::vector<std::pair<uint64_t, uint64_t>> SpecialFileBytes(const std::string& image, uint32_t fileID) {
  const std::string header = ReadAt(image, 1024, 512);
  const uint32_t blockSize = LoadBE32(header.data() + vhdr::kBlockSize);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < 8; ++i) {
    const char* extent = header.data() + ForkOffset(fileID) + hfsplusfork::kExtents + 8 * i;
    const uint32_t start = LoadBE32(extent), count = LoadBE32(extent + 4);
    // Widened before multiplying, as byte offsets can pass 32 bits: block 1048576 of 4096 bytes
    // starts at 4294967296. Unused extents have a zero count.
    if (count != 0) ranges.emplace_back(uint64_t(start) * blockSize, uint64_t(count) * blockSize);
  }
  return ranges;
}

int64_t HeaderLeafRecords(const std::string& image, uint32_t fileID) {
  const auto ranges = SpecialFileBytes(image, fileID);
  if (ranges.empty()) return -1;
  // The header node is the tree's first node, so it starts at the first extent, and its header
  // record lies within the first 512 bytes whatever the node size.
  const std::string node = ReadAt(image, ranges[0].first, 512);
  return LoadBE32(node.data() + bthdr::kLeafRecords);
}

}  // namespace scavtest

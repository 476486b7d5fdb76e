// Test-only look-up of the forks of a volume image's files.
#include "VolumeForks.h"

#include <stdexcept>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

// Converts extents from allocation blocks to 512-byte sectors and sets up the loop devices through
// which a volume or a journal is reached. With 4096-byte blocks, block 10 becomes sector 80.
// Sectors count from the start of the volume, so they suit the device VolumeDevice names, not the
// whole partitioned disk. MakePartitionedImage and JournalPartition both create the partition
// table first and then copy their contents into the partition.
std::vector<DiskExtent> SpecialFileExtents(const VolumeLayout& layout, const SpecialFile& file) {
  std::vector<DiskExtent> extents;
  const uint64_t perBlock = layout.blockSize / 512;
  for (const FileExtent& e : file.extents)
    extents.push_back({layout.firstBlockOffset / 512 + uint64_t(e.startBlock) * perBlock, uint64_t(e.blockCount) * perBlock});
  return extents;
}

std::vector<VolumeFork> DataForks(const std::string& image) {
  const VolumeLayout layout = ReadVolumeLayout(image);
  if (!layout.hfsPlus) throw std::runtime_error("not an HFS Plus volume");
  const std::string catalog = ReadSpecialFile(image, layout, layout.catalogFile);
  const BTreeHeader header = ParseBTreeHeader(catalog);
  std::vector<VolumeFork> forks;
  const uint64_t perBlock = layout.blockSize / 512;
  for (const std::string& record : LeafRecords(catalog, header)) {
    // The data follows the two-byte length field and the key: a three-unit name gives key length 6
    // + 2 * 3 = 12 and data at byte 14.
    const size_t dataStart = 2 + size_t(LoadBE16(record.data()));
    // Records too short for a file are skipped before their type is read, which keeps the loads
    // below inside the record. The type test is still needed, because a thread record with a long
    // name can pass this one.
    if (record.size() < dataStart + hfspluscat::kFileRecordSize) continue;
    const char* data = record.data() + dataStart;
    if (int16_t(LoadBE16(data)) != hfspluscat::kFileRecord) continue;
    VolumeFork fork;
    fork.fileID = LoadBE32(data + hfspluscat::kFileID);
    const char* f = data + hfspluscat::kDataFork;
    fork.logicalSize = LoadBE64(f + hfsplusfork::kLogicalSize);
    for (size_t i = 0; i < hfsplusext::kExtentsPerRecord; ++i) {
      const char* e = f + hfsplusfork::kExtents + i * hfsplusext::kDescriptorSize;
      const uint32_t count = LoadBE32(e + hfsplusext::kBlockCount);
      // The first empty slot ends the list. A file without data still gets an entry, with no
      // extents.
      if (count == 0) break;
      fork.extents.push_back({uint64_t(LoadBE32(e + hfsplusext::kStartBlock)) * perBlock, uint64_t(count) * perBlock});
    }
    forks.push_back(fork);
  }
  return forks;
}

uint64_t MakePartitionedImage(const std::string& diskPath, const std::string& volumePath) {
  constexpr uint64_t kStart = 2048;
  const std::string volume = ReadFileBytes(volumePath);
  if (volume.size() % 512) throw std::runtime_error("volume image is not whole sectors");
  const uint64_t sectors = volume.size() / 512;
  // The spare sectors after the volume leave room for the backup partition table at the end of the
  // disk.
  CreateSparseFile(diskPath, (kStart + sectors + 2048) * 512);
  const std::string script = "label: gpt\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(sectors) +
                             ", type=48465300-0000-11AA-AA11-00306543ECAC\n";
  CommandResult r = RunCommand({"sfdisk", "--quiet", diskPath}, script);
  if (r.exitCode != 0) throw std::runtime_error("sfdisk failed: " + r.err);
  std::string disk = ReadFileBytes(diskPath);
  // Replacing exactly as many bytes as are inserted keeps the disk's length, so the backup table
  // stays at the end.
  disk.replace(kStart * 512, volume.size(), volume);
  WriteFileBytes(diskPath, disk);
  return kStart;
}

JournalPartition::JournalPartition(const std::string& diskImage, const std::string& uuid, const std::string& journal) {
  constexpr uint64_t kStart = 2048, kSectors = 2048;
  if (journal.size() > kSectors * 512) throw std::runtime_error("journal larger than its partition");
  CreateSparseFile(diskImage, (kStart + kSectors + 2048) * 512);
  const CommandResult r = RunCommand({"sfdisk", "--quiet", diskImage},
                                     "label: gpt\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kSectors) +
                                         ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=" + uuid + "\n");
  if (r.exitCode != 0) throw std::runtime_error("sfdisk failed: " + r.err);
  std::string disk = ReadFileBytes(diskImage);
  disk.replace(kStart * 512, journal.size(), journal);
  WriteFileBytes(diskImage, disk);
  // Attaching comes after the table and journal are written, so the partitions are looked for on
  // the finished image.
  LoopOptions options;
  options.partitions = true;
  mDisk = std::make_unique<LoopDevice>(diskImage, options);
  mName = mDisk->PartitionName(1);
}

StatusCode OpenWith(DiskFileIOClass& file, const std::string& device, const std::vector<DiskExtent>& extents) {
  // An empty extent list throws from at(0) instead of returning a status; later extents are added
  // in order until one fails.
  StatusCode status = file.Open(DiskDevice(device.c_str()), extents.at(0), false);
  for (size_t i = 1; i < extents.size() && status == 0; ++i) status = file.AppendExtent(extents[i]);
  return status;
}

VolumeDevice::VolumeDevice(const std::string& volume, Route route, const TempDir& dir) {
  LoopOptions options;
  options.readOnly = true;
  // This route attaches a copy of the volume, written as disk.img in dir, so two devices made with
  // the same dir would share that file.
  if (route == Route::DiskImagePartition) {
    const std::string disk = dir / "disk.img";
    MakePartitionedImage(disk, volume);
    options.partitions = true;
    mLoop = std::make_unique<LoopDevice>(disk, options);
    mName = mLoop->PartitionName(1);
  } else {
    options.sector4096 = route == Route::Sector4096;
    mLoop = std::make_unique<LoopDevice>(volume, options);
    mName = mLoop->Name();
  }
}

}  // namespace bwtest

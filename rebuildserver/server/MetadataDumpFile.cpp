// The metadata dump file: learning the volume through the header validator, creating the
// output file safely for the requesting user, and writing each section with its label blocks.
#include "MetadataDumpFile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "IORegistry.h"
#include "ServerControl.h"
#include "protocol/ServerStatusCodes.h"
#include "protocol/ValidatorStatusCodes.h"
#include "BuilderReportChannel.h"
#include "VolumeInfoValidatorClass.h"
#include "volume/DiskFileBTreeClass.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "hfs/JournalFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeSignatures.h"
#include "host/DiskArbClass.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "io/DiskDevice.h"
#include "volume/DiskFileIOClass.h"
#include "volume/JournalAccess.h"
#include "volume/SpecialFileIO.h"
#include "volume/VolumeHandle.h"
#include "volume/WrapperRestore.h"

namespace {

// Timeout passed both to the unmount before the dump and to the mount after it, so the two waits
// stay the same.
constexpr uint32_t kDumpTicks = 3600;
constexpr uint64_t kPartitionMapSectors = 20;
constexpr uint32_t kJournalMagic = 0x4A4E4C78;     // 'JNLx'
constexpr uint32_t kOldJournalMagic = 0x4A484452;  // 'JHDR'
// Longest accepted identifier, without its terminator; buffers that hold it are one byte larger.
constexpr size_t kMaxJournalDeviceText = 128;

// Tells a sector that could not be read from every other failure. Several sections write a
// substitute for such a sector and go on, where another status ends the section.
bool IsReadFault(StatusCode status) { return status == kIOErrno || status == kIOErr; }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 1023 characters, which is ample for labels because a label block holds 512
// bytes. The attribute on the declaration makes the compiler check the arguments against the
// format.
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

DiskDumpClass::DiskDumpClass(VolumeHandle& volume) : mVolume(volume) {}

// Covers the ways out of Dump that do not mount the volume themselves, above all a failure in
// LearnVolume after the unmount has already happened. The output is closed first, as in Dump.
DiskDumpClass::~DiskDumpClass() {
  mOutput.Close();
  MountAgainIfWasMounted();
}

// Acts on the state recorded before the unmount, so a volume that was not mounted at the start
// stays that way. The flag is not cleared, so the request can be made once by Dump and again by
// the destructor.
void DiskDumpClass::MountAgainIfWasMounted() {
  if (mWasMounted) MountIfNotMounted(mVolume.DeviceName(), kDumpTicks);
}

// Runs the requested sections in a fixed order, which is also their order in the output. A failing
// section does not stop the later ones; the caller gets the first failure, or the result of
// closing the file if no section failed. The volume has to be learned before the output is
// created, since the choice of sections and their positions depend on it.
StatusCode DiskDumpClass::Dump(uint32_t flags, const char* outputPath, uint32_t bufferSize, uint32_t owner,
                               uint32_t group) {
  mSectionFlags = flags;
  if (flags == 0 || !outputPath || bufferSize < 512) return kInvalidArgumentErr;
  // Rounded down to whole sectors, since the copy loops divide it by 512 to get their step: 5000
  // becomes 4608, or 9 sectors. The check above keeps it from becoming 0, which would leave those
  // loops without progress.
  mMaxBytesPerWrite = bufferSize / 512 * 512;
  StatusCode status = LearnVolume();
  if (status != 0) return status;
  status = CreateOutput(outputPath, owner, group);
  if (status != 0) {
    MountAgainIfWasMounted();
    return status;
  }
  StatusCode first = 0;
  // Runs a section only if its bit was asked for and it applies to this kind of volume. Only the
  // first nonzero status is kept, so a later failure cannot hide the earlier one.
  auto section = [&](uint32_t bit, bool when, auto run) {
    if (!(flags & bit) || !when) return;
    const StatusCode s = run();
    if (first == 0) first = s;
  };
  // A wrapped volume gets both sets of sections: the HFS ones for the wrapper and the HFS+ ones
  // for the volume inside. A volume on which no header was recognised counts as HFS here, so its
  // sectors at the usual HFS places can still be dumped.
  const bool hfs = !mIsHFSPlus || mIsWrapper;
  const bool plus = mIsHFSPlus;
  uint64_t sectors = 0;
  DiskDevice device(mVolume.Device());
  // A failure here is not fatal; it matters only to the alternate master directory block, which is
  // located from the end of the device.
  const StatusCode sizeStatus = device.GetSectorCount(&sectors);
  section(dumpsection::kPartitionMap, true, [&] { return DumpPartitionMap(); });
  section(dumpsection::kBootBlocks, true, [&] { return DumpBootBlocks(); });
  section(dumpsection::kMasterDirectoryBlock, hfs, [&] { return DumpOneSector("HFSMasterDirectoryBlock", 2, false); });
  section(dumpsection::kAlternateMasterDirectoryBlock, hfs, [&] {
    if (sizeStatus != 0 || sectors < 4) {
      if (WriteLabel("HFSAlternateMasterDirectoryBlock") != 0) return kIOErrno;
      return ErrorBlock(sizeStatus != 0 ? sizeStatus : kParamErr);
    }
    // The alternate block is the second sector from the end: on a device of 2880 sectors that is
    // sector 2878. The minimum of 4 sectors keeps this from falling before sector 2, where the
    // primary block lies.
    return DumpOneSector("HFSAlternateMasterDirectoryBlock", sectors - 2, false);
  });
  section(dumpsection::kHFSBitmap, hfs, [&] { return DumpHFSBitmap(); });
  // The file numbers are the reserved HFS ones: 3 for the extents tree, 4 for the catalog and 6
  // for the allocation file.
  section(dumpsection::kHFSExtentsTree, hfs, [&] { return DumpSpecialFile("HFSExtentsTree", 3, false, false); });
  section(dumpsection::kHFSCatalogTree, hfs, [&] { return DumpSpecialFile("HFSCatalogTree", 4, false, true); });
  section(dumpsection::kPlusVolumeHeader, plus,
          [&] { return DumpOneSector("HFS+VolumeHeader", mVolumeStart + 2, true); });
  section(dumpsection::kPlusAlternateHeader, plus, [&] { return DumpAlternateHeader(); });
  section(dumpsection::kPlusAllocationFile, plus,
          [&] { return DumpSpecialFile("HFS+AllocationFile", 6, true, false); });
  section(dumpsection::kPlusExtentsTree, plus, [&] { return DumpSpecialFile("HFS+ExtentsTree", 3, true, false); });
  section(dumpsection::kPlusCatalogTree, plus, [&] { return DumpSpecialFile("HFS+CatalogTree", 4, true, false); });
  // Kept outside the section helper because it returns no status: journal trouble shows only as
  // label blocks in the output and does not change the result of the dump.
  if ((flags & dumpsection::kJournal) && plus) DumpJournal();
  const StatusCode closed = mOutput.Close();
  MountAgainIfWasMounted();
  if (first != 0) return first;
  return closed;
}

// Unmounts the volume, finds its layout and fills the headers that the sections read. On return
// the sections know whether the volume is HFS, HFS+ or HFS+ inside a wrapper, and for a wrapped
// volume at which sector the inner one starts.
StatusCode DiskDumpClass::LearnVolume() {
  // An image file is mounted by nobody: only a kernel device can be.
  mWasMounted = !mVolume.IsImageFile() && IsVolumeMounted(mVolume.DeviceName()) != 0 ? 1 : 0;
  // Has to come after the mount state is recorded, or the volume would look as if it had never
  // been mounted.
  StatusCode status = UnmountAndRestoreWrapper(mVolume.Device(), kDumpTicks, false);
  if (status != 0) return status;
  // The restore may have rewritten the wrapper: the volume is found anew.
  VolumeHandle& volume = mVolume;
  volume.LocateVolume();
  volume.ResetErrorCounts();
  // The validators report through the current session, as every report of a dump does; the
  // volume's own sink is given back afterwards.
  struct SinkScope {
    VolumeHandle& volume;
    BuilderReportSink* saved;
    ~SinkScope() { volume.SetReportSink(saved); }
  } sinkScope{volume, volume.ReportSink()};
  volume.SetReportSink(&SessionBuilderReportSink());
  const LocalizedStringProc localize = [](const char* key, char* output, size_t size) {
    ServerControlClass* server = GetServerControl();
    return server ? server->CopyLocalizedString(key, output, size) : kLocalizedStringErr;
  };
  {
    VolumeInfoValidatorClass validator(false, mWasMounted != 0, localize);
    status = validator.ResultStatus(validator.Validate(&mFirst, volume, false, false, false, nullptr, nullptr, false,
                                                       false, false, false, false));
  }
  // Not a failure for a dump: a volume with a ruined header is still worth recording, so it goes
  // on as plain HFS with sections taken from fixed places.
  if (status == kNoHFSHeaderErr) {
    mIsHFSPlus = mIsWrapper = 0;
    return 0;
  }
  if (status != 0) return status;
  const uint16_t signature = VolumeInfoSignature(mFirst);
  uint64_t start = 0, count = 0;
  // An HFS signature with an embedded extent marks a wrapper. The inner volume is validated within
  // that extent into a second block, and the first keeps the wrapper's master directory block,
  // which the HFS sections still need.
  if (signature == kSignatureHFS && EmbeddedVolumeExtent(mFirst, &start, &count)) {
    mIsHFSPlus = mIsWrapper = 1;
    mVolumeStart = start;
    VolumeInfoValidatorClass validator(false, mWasMounted != 0, localize);
    const uint64_t geometry[2] = {start, count};
    status = validator.ResultStatus(validator.Validate(&mSecond, volume, true, false, false, nullptr, geometry, false,
                                                       false, false, false, false));
    // A missing inner header is tolerated like a missing outer one, so the wrapper's sections can
    // still be written. Code that uses the inner header has to allow for this, as DumpJournal does
    // by testing the signature.
    if (status != 0 && status != kNoHFSHeaderErr) return status;
    mVolumeHeader = &mSecond;
  } else if (IsHFSPlusFamilySignature(signature)) {
    mIsHFSPlus = 1;
    mVolumeHeader = &mFirst;
  }
  return 0;
}

// Creates the output either as the owner, with the owner's groups, or by the plain route that is
// given the owner and group. Only a refused target is logged here; other failures are just
// returned. The path is escaped before it goes into the log.
StatusCode DiskDumpClass::CreateOutput(const char* path, uint32_t owner, uint32_t group) {
  const StatusCode status =
      mCreateAsOwner ? mOutput.CreateAs(path, owner, group, mOwnerGroups) : mOutput.Create(path, owner, group);
  if (status == kDumpTargetRefusedErr)
    WriteLogMessage("Dump: \"%s\" is not a regular file; not replaced.\n", EscapeLogText(path).c_str());
  return status;
}

// Reduces any write failure to one status, so callers need only compare with 0.
StatusCode DiskDumpClass::WriteBytes(const void* data, uint64_t length) {
  return mOutput.Write(data, length) == 0 ? kNoErr : kIOErrno;
}

// Fills one whole sector with the text repeated, which keeps the output a multiple of 512 bytes
// and makes labels easy to spot in a hex view. "ERROR" gives 102 full copies and then "ER". The
// trailing space in many labels separates the copies. Empty text gives a block of spaces, and the
// minimum length of 1 avoids a remainder by zero.
StatusCode DiskDumpClass::WriteLabel(const std::string& text) {
  uint8_t block[512];
  const size_t length = std::max<size_t>(1, text.size());
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(text.empty() ? ' ' : text[i % length]);
  return WriteBytes(block, sizeof block);
}

// Marks the point where a section broke off and hands back the status it was given. The result of
// this write is ignored so that the original cause is what reaches the caller.
StatusCode DiskDumpClass::ErrorBlock(StatusCode status) {
  WriteLabel("ERROR");
  return status;
}

StatusCode DiskDumpClass::DumpPartitionMap() {
  // The partition map lives on the whole disk that holds the partition; a device that is a
  // whole disk itself has none to name.
  std::string whole;
  std::vector<std::string> partitions;
  // An image file lies on no disk of the system.
  const char* name = mVolume.DeviceName();
  if (mVolume.IsImageFile() || WholeDiskAndPartitions(name, &whole, &partitions) != 0 || whole.empty() ||
      whole == name) {
    // Having no map to show is a normal outcome, so the section succeeds with just this label.
    if (WriteLabel("Didn't find root device. ") != 0) return ErrorBlock(kIOErrno);
    return 0;
  }
  if (WriteLabel("PartitionMap") != 0) return kIOErrno;
  DiskDevice disk(whole.c_str());
  for (uint64_t sector = 0; sector < kPartitionMapSectors; ++sector) {
    // Cleared each time so that a sector that fails to read does not go out with the bytes of the
    // one before it. Read faults still produce a block here, which keeps every later sector at its
    // expected offset after the label.
    memset(mBlock, 0, sizeof mBlock);
    const StatusCode s = disk.ReadSectors(mBlock, sector, 1, nullptr, false);
    if (s != 0 && !IsReadFault(s)) return ErrorBlock(s);
    if (WriteBytes(mBlock, sizeof mBlock) != 0) return kIOErrno;
  }
  return 0;
}

// Copies sectors 0 and 1 of the device itself, even for a wrapped volume. Unlike the partition
// map, the first failed read ends the section.
StatusCode DiskDumpClass::DumpBootBlocks() {
  if (WriteLabel("BootBlocks") != 0) return kIOErrno;
  DiskDevice device(mVolume.Device());
  for (uint64_t sector = 0; sector < 2; ++sector) {
    const StatusCode s = device.ReadSectors(mBlock, sector, 1, nullptr, false);
    if (s != 0) return ErrorBlock(s);
    if (WriteBytes(mBlock, sizeof mBlock) != 0) return ErrorBlock(kIOErrno);
  }
  return 0;
}

// The sector counts from the start of the device, so callers add the start of an inner volume
// themselves. With labelFailureIsOK, a label that cannot be written ends the section quietly with
// success.
StatusCode DiskDumpClass::DumpOneSector(const char* label, uint64_t sector, bool labelFailureIsOK) {
  if (WriteLabel(label) != 0) return labelFailureIsOK ? 0 : kIOErrno;
  DiskDevice device(mVolume.Device());
  const StatusCode s = device.ReadSectors(mBlock, sector, 1, nullptr, false);
  if (s != 0) return ErrorBlock(s);
  if (WriteBytes(mBlock, sizeof mBlock) != 0) return ErrorBlock(kIOErrno);
  return 0;
}

// The bitmap has no length field of its own in use here: it is taken to run from its start sector
// up to, but not including, the first sector of the allocation blocks. With 3 and 16 and a chunk
// of 8, the loop reads 8 sectors at 3 and 5 at 11. If the range is empty, only the label is
// written.
StatusCode DiskDumpClass::DumpHFSBitmap() {
  if (WriteLabel("HFSBitmap") != 0) return kIOErrno;
  const uint64_t vbmSt = LoadU16(mMDB->bytes + mdb::kVBMSt);
  const uint64_t alBlSt = LoadU16(mMDB->bytes + mdb::kAlBlSt);
  if (vbmSt >= alBlSt) return 0;
  DiskDevice device(mVolume.Device());
  std::vector<uint8_t> buffer(mMaxBytesPerWrite);
  const uint64_t chunk = mMaxBytesPerWrite / 512;
  for (uint64_t sector = vbmSt; sector < alBlSt; sector += chunk) {
    const uint64_t n = std::min(chunk, alBlSt - sector);
    const StatusCode s = device.ReadSectors(buffer.data(), sector, n, nullptr, false);
    if (s != 0) return ErrorBlock(s);
    if (WriteBytes(buffer.data(), n * 512) != 0) return ErrorBlock(kIOErrno);
  }
  return 0;
}

// Opens the file through its extents, finds how much of it is worth writing, then copies that
// part. Unreadable sectors are replaced by label blocks and do not fail the section; other read
// errors and failed writes do.
StatusCode DiskDumpClass::DumpSpecialFile(const char* label, uint32_t fileID, bool hfsPlus, bool labelFailureIsOK) {
  if (WriteLabel(label) != 0) return labelFailureIsOK ? 0 : kIOErrno;
  const VolumeInfoBlock* header = hfsPlus ? mVolumeHeader : mMDB;
  const uint64_t base = hfsPlus ? mVolumeStart : 0;
  DiskFileIOClass extentsFile, file;
  DiskFileBTreeClass extentsTree;
  StatusCode status = 0;
  // The extents file is opened from the header alone. The other files may have extents recorded in
  // the extents tree, so that tree has to be opened first.
  if (fileID == hfsid::kExtentsFileID) {
    status = OpenExtentsFileIO(header, base, mVolume.Device(), &file);
  } else {
    status = OpenExtentsFileIO(header, base, mVolume.Device(), &extentsFile);
    if (status == 0) status = OpenSpecialFileTree(&extentsFile, &extentsTree, hfsid::kExtentsFileID, hfsPlus);
    if (status == 0) {
      status = fileID == hfsid::kCatalogFileID ? OpenCatalogFileIO(header, base, mVolume.Device(), &extentsTree, &file)
                                               : OpenAllocationFileIO(header, base, mVolume.Device(), &extentsTree, &file);
    }
    extentsTree.Close();
  }
  if (status != 0) return ErrorBlock(status);

  const uint64_t total = file.GetSectorCount();
  const uint64_t chunk = mMaxBytesPerWrite / 512;
  std::vector<uint8_t> buffer(mMaxBytesPerWrite);
  uint64_t length = total;
  // The allocation file is written in full because zeros in a bitmap are data: they mean free
  // blocks. In a tree file a tail of zeros is unused space.
  if (fileID != hfsid::kAllocationFileID) {
    // Trimmed: up to the last sector that holds a nonzero word. A chunk that cannot be read
    // is looked at sector by sector, so that the sectors around an unreadable one still count.
    length = 0;
    auto holdsData = [](const uint8_t* p) {
      for (size_t w = 0; w < 512; w += 4)
        if (LoadU32(p + w) != 0) return true;
      return false;
    };
    for (uint64_t sector = 0; sector < total; sector += chunk) {
      const uint64_t n = std::min(chunk, total - sector);
      const StatusCode s = file.ReadSectors(buffer.data(), nullptr, sector, n, false);
      if (IsReadFault(s)) {
        // The length is one past the last sector with data: if sector 12 of 20 is the last, length
        // becomes 13 and the copy below writes 13 sectors. Empty sectors before it are kept, so
        // offsets within the file stay true.
        for (uint64_t i = 0; i < n; ++i)
          if (file.ReadSectors(mBlock, nullptr, sector + i, 1, false) == 0 && holdsData(mBlock)) length = sector + i + 1;
        continue;
      }
      if (s != 0) break;
      for (uint64_t i = 0; i < n; ++i)
        if (holdsData(buffer.data() + i * 512)) length = sector + i + 1;
    }
  }
  // Reached when no nonzero word was found, or when the file has no sectors at all.
  if (length == 0) {
    WriteLabel("EMPTYBTREE");
    return 0;
  }
  for (uint64_t sector = 0; sector < length && status == 0; sector += chunk) {
    const uint64_t n = std::min(chunk, length - sector);
    const StatusCode s = file.ReadSectors(buffer.data(), nullptr, sector, n, false);
    if (s == 0) {
      if (WriteBytes(buffer.data(), n * 512) != 0) status = kIOErrno;
      continue;
    }
    if (!IsReadFault(s)) {
      status = s;
      break;
    }
    // The chunk again, sector by sector: each unreadable sector gets a block that names it.
    for (uint64_t i = 0; i < n && status == 0; ++i) {
      const StatusCode one = file.ReadSectors(mBlock, nullptr, sector + i, 1, false);
      StatusCode written = 0;
      if (one == 0) written = WriteBytes(mBlock, sizeof mBlock);
      else if (IsReadFault(one)) written = WriteLabel(Format("_IOERROR_%" PRIu64 "_", sector + i));
      else written = WriteLabel("ERROR");
      if (written != 0) status = kIOErrno;
    }
  }
  if (status != 0) return ErrorBlock(status);
  return 0;
}

// Looks for the alternate header near where the volume should end. If it turns up elsewhere, the
// sector at the expected place is written first and then the header found, each under a label with
// its sector number.
StatusCode DiskDumpClass::DumpAlternateHeader() {
  DiskDevice device(mVolume.Device());
  uint64_t n = 0;
  StatusCode status = device.GetSectorCount(&n);
  if (status != 0 || n < 4) {
    if (WriteLabel("HFS+AltVolumeHeader 0 ") != 0) return kIOErrno;
    return ErrorBlock(status != 0 ? status : kParamErr);
  }
  const uint32_t blockSize = LoadU32(mVolumeHeader->bytes + vhdr::kBlockSize);
  uint64_t expected = n - 2, count = 0;
  if (mIsWrapper) {
    const uint64_t perBlock = LoadU32(mMDB->bytes + mdb::kAlBlkSiz) / 512;
    // The inner volume ends where its embedded extent ends. With a start of 100, 1000 wrapper
    // blocks and 8 sectors per block, the header is expected at 100 + 8000 - 2 = 8098.
    expected = mVolumeStart + LoadU16(mMDB->bytes + mdb::kEmbedExtent + hfsext::kBlockCount) * perBlock - 2;
    // The search range grows with the device up to a cap: 2097152 sectors give (3 * 32 + 3) / 2 =
    // 49.
    count = std::min<uint64_t>((3 * (n / 65536) + 3) / 2, 10000);
  } else {
    // Twice the sectors in an allocation block, so 16 for blocks of 4096 bytes. A block size that
    // is not a multiple of 512 or is above 16384 is not used, and 10 takes its place.
    count = (blockSize % 512 != 0 || blockSize > 16384) ? 10 : 2 * (blockSize / 512);
  }
  // Both start zeroed, so if the search leaves the second one untouched it fails the signature
  // test at the end and no extra header is written.
  VolumeInfoBlock found{}, scratch{};
  uint8_t verify[512];
  uint64_t sector = 0;
  status = FindNewestVolumeHeader(expected, expected + 1, count, mVolume.Device(), &found, verify, &scratch, &sector);
  // Finding no header is handled further down by writing the expected sector as it is; only other
  // failures end the section here.
  if (status != 0 && status != kNoHFSHeaderErr) {
    if (WriteLabel(Format("HFS+AltVolumeHeader %" PRIu64 " ", expected)) != 0) return kIOErrno;
    return ErrorBlock(status);
  }
  uint8_t raw[512];
  const bool foundHeader = status == 0;
  if (!foundHeader || sector != expected) {
    if (WriteLabel(Format("HFS+AltVolumeHeader %" PRIu64 " ", expected)) != 0) return ErrorBlock(kIOErrno);
    const StatusCode s = device.ReadSectors(raw, expected, 1, nullptr, false);
    if (s != 0) return ErrorBlock(s);
    if (!foundHeader) {
      if (WriteBytes(raw, sizeof raw) != 0) return ErrorBlock(kIOErrno);
      return 0;
    }
    if (WriteBytes(raw, sizeof raw) != 0) return ErrorBlock(kIOErrno);
  }
  if (WriteLabel(Format("HFS+AltVolumeHeader %" PRIu64 " ", sector)) != 0) return ErrorBlock(kIOErrno);
  // The header is held in host order after the search, so it is turned back to match the raw
  // sectors elsewhere in the dump.
  SwapVolumeHeader(found.bytes, kSwapHostToDisk);
  if (WriteBytes(found.bytes, sizeof found.bytes) != 0) return ErrorBlock(kIOErrno);
  if (IsHFSPlusFamilySignature(LoadU16(scratch.bytes))) {
    if (WriteLabel("Another_HFS+AltVolumeHeader ") != 0) return ErrorBlock(kIOErrno);
    SwapVolumeHeader(scratch.bytes, kSwapHostToDisk);
    if (WriteBytes(scratch.bytes, sizeof scratch.bytes) != 0) return ErrorBlock(kIOErrno);
  }
  return 0;
}

// Copies one sector at a time and stops at the first failure, leaving a label only for a read
// fault. What was copied before it stays in the output.
void DiskDumpClass::CopyJournalSectors(const DiskDevice& journal, uint64_t first, uint64_t count) {
  DiskDevice device(journal);
  for (uint64_t i = 0; i < count; ++i) {
    const StatusCode s = device.ReadSectors(mBlock, first + i, 1, nullptr, false);
    if (IsReadFault(s)) {
      WriteLabel("_J_IO_ERROR_");
      return;
    }
    if (s != 0 || WriteBytes(mBlock, sizeof mBlock) != 0) return;
  }
}

// Follows the volume header to the journal info block, and from there to a journal inside the
// volume or on another device. Each problem ends the section with its own label, which is the only
// trace of it.
void DiskDumpClass::DumpJournal() {
  if (!IsHFSPlusFamilySignature(VolumeInfoSignature(*mVolumeHeader))) {
    WriteLabel("ERROR");
    return;
  }
  const uint64_t s = mVolumeStart;
  const uint64_t perBlock = LoadU32(mVolumeHeader->bytes + vhdr::kBlockSize) / 512;
  // Block numbers count from the start of the volume: block 10 with blocks of 4096 bytes is sector
  // 80 of an unwrapped volume.
  const uint64_t infoSector = s + uint64_t(LoadU32(mVolumeHeader->bytes + vhdr::kJournalInfoBlock)) * perBlock;
  // A volume without a journal has block number 0 here, which gives the volume's first sector.
  // That is no error, so nothing is written, not even a label.
  if (infoSector <= s + 2) return;
  DiskDevice device(mVolume.Device());
  uint8_t info[512];
  if (device.ReadSectors(info, infoSector, 1, nullptr, false) != 0) {
    WriteLabel("_JIB_IOERROR_");
    return;
  }
  if (WriteLabel(Format("JournalInfoBlock %" PRIu64 " ", infoSector)) != 0 || WriteBytes(info, sizeof info) != 0) {
    WriteLabel("_JIB_WRITE_ERROR_");
    return;
  }
  // This block was read raw and is big-endian on disk, unlike the volume header, which is already
  // in host order.
  const uint32_t flags = LoadBE32(info + jnlinfo::kFlags);
  const uint64_t offset = LoadBE64(info + jnlinfo::kOffset);
  const uint64_t size = LoadBE64(info + jnlinfo::kSize);
  if (flags & jnlinfo::kJournalInFS) {
    const uint64_t start = s + offset / 512;
    const bool labelled = WriteLabel(Format("JournalFile %" PRIu64 " ", start)) == 0;
    const uint64_t volumeSectors = uint64_t(LoadU32(mVolumeHeader->bytes + vhdr::kTotalBlocks)) * perBlock;
    // Offset and size come from the disk, so the journal has to lie after the volume header, end
    // before the volume does and fill whole sectors before anything is copied.
    if (labelled && s + 2 < start && size != 0 && size % 512 == 0 && start + size / 512 < s + volumeSectors) {
      uint64_t count = size / 512;
      if (count > kMaxDumpedJournalSectors) {
        WriteLogMessage("JOURNAL FILE APPEARS TO BE TOO LARGE, TRUNCATING OUTPUT.\n");
        count = kMaxDumpedJournalSectors;
      }
      CopyJournalSectors(mVolume.Device(), start, count);
    } else {
      WriteLabel("BADJOURNALBLOCK");
    }
    return;
  }
  char uuid[kMaxJournalDeviceText + 1] = {};
  const size_t available = std::min<size_t>(sizeof info - jnlinfo::kExternalUUID, kMaxJournalDeviceText + 1);
  memcpy(uuid, info + jnlinfo::kExternalUUID, available);
  uuid[kMaxJournalDeviceText] = '\0';
  // The buffer takes one byte more than the longest text allowed, so a length above the limit
  // means no terminator was found. Such text is refused instead of being looked up in a shortened
  // form.
  if (uuid[0] == '\0' || strnlen(reinterpret_cast<const char*>(info + jnlinfo::kExternalUUID), available) > kMaxJournalDeviceText) {
    WriteLabel("BAD_JIB_");
    return;
  }
  char journalDevice[kBSDNameSize] = {};
  if (FindBSDNameForVolumeUUID(uuid, journalDevice) != 0 || journalDevice[0] == '\0') {
    WriteLabel("BAD_UUID_");
    return;
  }
  DiskDevice journal(journalDevice);
  uint8_t header[512];
  if (WriteLabel(Format("ExternalJournalFile %s %s ", journalDevice, uuid)) != 0 ||
      journal.ReadSectors(header, 0, 1, nullptr, false) != 0) {
    WriteLabel("BADJOURNALBLOCK");
    return;
  }
  const uint32_t magic = LoadU32(header + jnlhdr::kMagic);
  // The journal header may be in either byte order, and its magic number tells which. If it
  // matches only when swapped, the local copy is swapped so that the size below reads correctly;
  // the dump is copied from the device again and keeps the order on disk.
  if (SwapU32(magic) == kJournalMagic || SwapU32(magic) == kOldJournalMagic) {
    SwapJournalHeader(header, 0);
  } else if (magic != kJournalMagic && magic != kOldJournalMagic) {
    WriteLabel("BADEXTJOURNALHEADER");
    return;
  }
  const uint64_t journalSize = LoadU64(header + jnlhdr::kSize);
  if (journalSize == 0 || journalSize % 512 != 0) {
    WriteLabel("BADEXTJOURNALHEADER");
    return;
  }
  // The size comes from a header that may be damaged: never beyond the journal's device.
  uint64_t deviceSectors = 0;
  uint64_t count = journalSize / 512;
  if (journal.GetSectorCount(&deviceSectors) == 0 && count > deviceSectors) count = deviceSectors;
  // Starts at sector 0, so the header just examined is part of the copy.
  CopyJournalSectors(journal, 0, count);
}

/*
 * Copies a system image's files onto the destination one by one and then verifies the result
 * against the image. RunDittoMethod attaches and mounts the image, erases and mounts the
 * destination, and calls RunDitto and VerifySystemCopy on the two mount points. Copy and
 * verification are separate recursive walks driven by the source's entries, and both stop at the
 * first failure. The verification shares one VerifyState, which carries the read buffers and the
 * running file count through all levels.
 */
#include "DittoMethod.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "AppleAttributeNames.h"
#include "DiskArbitration.h"
#include "FolderDescriptors.h"
#include "LoopDevices.h"
#include "OutputLines.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ToolArguments.h"
#include "TreeItems.h"
#include "core/Log.h"
#include "host/AttributeBlocks.h"
#include "host/AttributeLists.h"
#include "host/CopyEngine.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

constexpr int32_t kNotAFolder = 20;
constexpr int32_t kForkDiffers = kFlashForkDiffers;
constexpr int32_t kTooDeep = 40;  // ELOOP: deeper than any system folder goes
// The starting folder has depth 0, so folders down to depth 256 are entered and one at 257 ends
// the walk with kTooDeep.
constexpr int kMaxDepth = 256;
constexpr uint32_t kObjectFile = 1;
constexpr uint32_t kObjectFolder = 2;
constexpr uint32_t kObjectLink = 5;
constexpr int32_t kIOError = 5;
constexpr uint32_t kMountSeconds = 30;
constexpr size_t kMountPointSize = 2048;
constexpr size_t kLinkTargetMax = 4096;
constexpr size_t kResourceForkMax = 64u << 20;
constexpr uint32_t kNewFolderMode = 0700;

void TurnRunLoop(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, true); }

// Applies to folders as well as files, so everything below a folder named "_CodeSignature" or
// ".hidden" is copied but not compared.
bool SkippedByVerification(const std::string& name) { return name.empty() || name[0] == '.' || name[0] == '_'; }

// The entries of a folder (never through a link); false when it cannot be read.
bool ReadEntries(const std::string& folder, std::vector<FolderEntry>* entries) {
  Descriptor fd;
  return OpenFolder(-1, folder.c_str(), &fd) == 0 && ReadFolderEntries(fd.Get(), entries) == 0;
}

// A fork that is absent and a length that cannot be read both give 0, so a file without a resource
// fork matches one whose fork is empty.
uint64_t ResourceForkLength(const std::string& path) {
  uint64_t length = 0;
  return MacAttributeLengthAtPath(path.c_str(), kMacResourceForkAttribute, &length) == 0 ? length : 0;
}

// 1 when the data of the two files differ anywhere in their first length bytes, else 0.
int32_t CompareFileRange(uint64_t length, int source, int destination, VerifyState* state) {
  // Reads both files at the same offset, one chunk at a time, with a shorter last read: a length
  // of two chunks and 10 bytes takes three rounds, the last for 10 bytes. Both buffers must
  // already hold a full chunk, which CompareFileAttributes sees to.
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCompareChunkBytes, length - offset));
    size_t gotSource = 0;
    size_t gotDestination = 0;
    // A failed or short read counts as a difference, because bytes that were not read have not
    // been compared.
    if (ReadFileAt(source, offset, state->source.data(), want, &gotSource) != 0 ||
        ReadFileAt(destination, offset, state->destination.data(), want, &gotDestination) != 0 ||
        gotSource != want || gotDestination != want)
      return 1;
    if (std::memcmp(state->source.data(), state->destination.data(), want) != 0) return 1;
    offset += want;
  }
  return 0;
}

int32_t CompareDataForks(const std::string& source, const std::string& destination, uint64_t sourceLength,
                         uint64_t destinationLength, VerifyState* state) {
  // Unequal lengths settle the matter without opening either file, and two empty files are equal
  // without being opened.
  if (sourceLength != destinationLength) return kForkDiffers;
  if (sourceLength == 0) return 0;
  Descriptor a;
  Descriptor b;
  ItemFacts facts;
  int status = OpenRegularFileAt(-1, source.c_str(), &a, &facts);
  if (status == 0) status = OpenRegularFileAt(-1, destination.c_str(), &b, &facts);
  // A file that cannot be opened returns the opening's own code, which keeps it apart from
  // kForkDiffers.
  if (status != 0) return status;
  return CompareFileRange(sourceLength, a.Get(), b.Get(), state) != 0 ? kForkDiffers : 0;
}

int32_t CompareResourceForks(const std::string& source, const std::string& destination) {
  const uint64_t sourceLength = ResourceForkLength(source);
  // The lengths are compared first, so the forks are read into memory only when they could be
  // equal. The reads are given a limit of 64 MiB (67,108,864 bytes).
  if (sourceLength != ResourceForkLength(destination)) return kForkDiffers;
  if (sourceLength == 0) return 0;
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  int status = GetMacAttributeAtPath(source.c_str(), kMacResourceForkAttribute, kResourceForkMax, &a);
  if (status == 0) status = GetMacAttributeAtPath(destination.c_str(), kMacResourceForkAttribute, kResourceForkMax, &b);
  if (status != 0) return status;
  return a == b ? 0 : kForkDiffers;
}

// Copies one level of the tree (and the levels below it).
class TreeCopy {
 public:
  // Keeps a reference to the settings, which must outlive the object. The clock starts now, so the
  // first progress line comes after a full interval.
  TreeCopy(const DittoSettings& settings) : mSettings(settings) { mLastLine = CurrentRunLoopClock().Now(); }

  // Copies what is inside source into destination, which must exist already. The attributes of the
  // starting folder itself are not carried over; CopyItem does that for the folders below it.
  int32_t CopyFolder(const std::string& source, const std::string& destination, int depth) {
    if (depth > kMaxDepth) return kTooDeep;
    std::vector<FolderEntry> entries;
    if (!ReadEntries(source, &entries)) return kVerifyEntryMissing;
    for (const FolderEntry& entry : entries) {
      const std::string from = source + "/" + entry.name;
      const std::string to = destination + "/" + entry.name;
      CompareAttributeBlock facts;
      int32_t status = GetCompareAttributes(from.c_str(), &facts);
      if (status == 0) status = CopyItem(from, to, facts, depth);
      if (status != 0) {
        // An item that fails deep in the tree is logged again for each folder above it on the way
        // out, with the same code.
        WriteLogMessage("Copy of the system failed: %d, '%s'\n", status, EscapeLogText(from.c_str()).c_str());
        return status;
      }
      Pace();
    }
    return 0;
  }

  // Called by the copy engine after every data write, and after every item.
  void Pace() {
    const double now = CurrentRunLoopClock().Now();
    // With an interval of 5 seconds and the last line at 100.0, a call at 104.9 writes nothing and
    // one at 105.0 writes a line. The run loop is turned in both cases, so a long copy does not
    // starve it.
    if (now - mLastLine >= mSettings.progressInterval) {
      mLastLine = now;
      WriteOutputLine(flashline::kDittoProgress);
    }
    TurnRunLoop(0);
  }

 private:
  int32_t CopyItem(const std::string& from, const std::string& to, const CompareAttributeBlock& facts, int depth) {
    if (facts.objectType == kObjectFolder) {
      // The folder is made with mode 0700 and gets its source's attributes after its contents are
      // in place: creating entries changes a folder's modification time, and the copy needs write
      // access until the last entry is there.
      int32_t status = MakeFolder(to.c_str(), kNewFolderMode);
      if (status == 0) status = CopyFolder(from, to, depth + 1);
      CommonAttributeBlock block;
      if (status == 0) status = GetCommonAttributeBlock(from.c_str(), &block, false);
      if (status == 0) status = SetCommonAttributeBlock(to.c_str(), &block, false);
      return status;
    }
    // A file with more names is copied once; its other names become links to that copy.
    ItemFacts item;
    // If the facts cannot be read, the file is treated as having one name and is copied in full.
    // Symbolic links are left out, so they are copied as links.
    const bool shared = facts.linkCount > 1 && facts.objectType != kObjectLink &&
                        ItemFactsAt(-1, from.c_str(), false, &item) == 0 && item.isRegular;
    const std::pair<uint64_t, uint64_t> identity{shared ? item.device : 0, shared ? item.inode : 0};
    if (shared) {
      auto known = mCopiedFiles.find(identity);
      // With "a" and "b" as two names of one inode, "a" is copied and noted, and "b" becomes a
      // hard link to the new "a". Copying both would take the space twice.
      if (known != mCopiedFiles.end()) return MakeHardLink(known->second.c_str(), to.c_str());
    }
    int error = 0;
    // A failure that leaves error at 0 is turned into kIOError, as 0 would tell the caller that
    // the item was copied.
    if (copyfile(from.c_str(), to.c_str(), nullptr, kCopyfileAllNoFollow, &TreeCopy::Progress, this, &error) != 0)
      return error != 0 ? error : kIOError;
    // Noted only after a successful copy, so a later name is not linked to a file that was never
    // completed.
    if (shared) mCopiedFiles.emplace(identity, to);
    return 0;
  }

  static int16_t Progress(uint64_t, void* context) {
    static_cast<TreeCopy*>(context)->Pace();
    return 0;
  }

  const DittoSettings& mSettings;
  double mLastLine = 0;
  // The first copy of each file with more than one name, by device and inode.
  std::map<std::pair<uint64_t, uint64_t>, std::string> mCopiedFiles;
};

// Walks the source's entries and looks for each at the same place in the destination; entries
// found only in the destination are not looked at.
int32_t VerifyFolder(const std::string& source, const std::string& destination, VerifyState* state, int depth) {
  if (depth > kMaxDepth) return kTooDeep;
  std::vector<FolderEntry> entries;
  if (!ReadEntries(source, &entries)) {
    // A folder that cannot be read has not been verified.
    WriteLogMessage("Verification of system copy failed: %d, '%s', '%s'\n", kVerifyEntryMissing,
                    EscapeLogText(source.c_str()).c_str(), EscapeLogText(destination.c_str()).c_str());
    return kVerifyEntryMissing;
  }
  for (const FolderEntry& entry : entries) {
    if (SkippedByVerification(entry.name)) continue;
    const std::string from = source + "/" + entry.name;
    const std::string to = destination + "/" + entry.name;
    CompareAttributeBlock a;
    CompareAttributeBlock b;
    int status = GetCompareAttributes(from.c_str(), &a);
    if (status == 0) status = GetCompareAttributes(to.c_str(), &b);
    // Covers an unreadable source as well as a missing copy. The caller gets kVerifyEntryMissing
    // for both, and the real code goes to the log.
    if (status != 0) {
      WriteLogMessage("Verification of system copy failed: %d, '%s', '%s'\n", status,
                      EscapeLogText(from.c_str()).c_str(), EscapeLogText(to.c_str()).c_str());
      return kVerifyEntryMissing;
    }
    int32_t result = 0;
    bool counted = false;
    // The kind from the folder listing is used when it is known; otherwise the attributes decide.
    // A listed folder whose attributes say something else fails with kNotAFolder. Items that are
    // neither folder, file nor link match no branch, and pass without being compared or counted.
    if (entry.kind == EntryKind::kFolder || (entry.kind == EntryKind::kUnknown && a.objectType == kObjectFolder)) {
      result = a.objectType == kObjectFolder ? VerifyFolder(from, to, state, depth + 1) : kNotAFolder;
    } else if (a.objectType == kObjectFile) {
      counted = true;
      result = CompareFileAttributes(from, to, state);
      if (result != 0)
        WriteLogMessage("Verifcation failed for files (%d), '%s', '%s'\n", result, EscapeLogText(from.c_str()).c_str(),
                        EscapeLogText(to.c_str()).c_str());
    } else if (a.objectType == kObjectLink) {
      counted = true;
      result = VerifySymlink(from, to);
      if (result != 0)
        WriteLogMessage("Verifcation failed for sym link files (%d), '%s', '%s'\n", result,
                        EscapeLogText(from.c_str()).c_str(), EscapeLogText(to.c_str()).c_str());
    }
    if (result != 0) return result;
    // Only files and links that passed are counted, not folders. The count lives in the shared
    // state and so runs on across folders, with a line at every multiple of kVerifyProgressStep.
    if (counted && ++state->count % kVerifyProgressStep == 0)
      WriteProgressLine(NumberedLine("verification progress", static_cast<long long>(state->count)));
  }
  return 0;
}

}  // namespace

// Compares from cheap to costly: owner, data fork, then resource fork, ending at the first
// difference. The owner is the only attribute checked besides the forks.
int32_t CompareFileAttributes(const std::string& source, const std::string& destination, VerifyState* state) {
  CompareAttributeBlock a;
  CompareAttributeBlock b;
  int32_t status = GetCompareAttributes(source.c_str(), &a);
  if (status == 0) status = GetCompareAttributes(destination.c_str(), &b);
  if (status != 0) return status;
  if (a.owner != b.owner) {
    WriteLogMessage("File attributes failed verification. '%s', '%s'\n    O: %lu, %lu\n",
                    EscapeLogText(source.c_str()).c_str(), EscapeLogText(destination.c_str()).c_str(),
                    static_cast<unsigned long>(a.owner), static_cast<unsigned long>(b.owner));
    return kFlashOwnerDiffers;
  }
  // Grows the buffers only when they are too small, so a caller may pass a fresh VerifyState, and
  // a reused one costs no further allocation.
  if (state->source.size() < kCompareChunkBytes) state->source.resize(kCompareChunkBytes);
  if (state->destination.size() < kCompareChunkBytes) state->destination.resize(kCompareChunkBytes);
  status = CompareDataForks(source, destination, static_cast<uint64_t>(a.dataLength),
                            static_cast<uint64_t>(b.dataLength), state);
  return status != 0 ? status : CompareResourceForks(source, destination);
}

// Compares the links themselves and does not follow them, so a link whose target is missing still
// verifies when both sides name the same target. Attributes that cannot be read give -1.
int32_t VerifySymlink(const std::string& source, const std::string& destination) {
  CompareAttributeBlock a;
  CompareAttributeBlock b;
  if (GetCompareAttributes(source.c_str(), &a) != 0 || GetCompareAttributes(destination.c_str(), &b) != 0) return -1;
  const std::string s = EscapeLogText(source.c_str());
  const std::string d = EscapeLogText(destination.c_str());
  if (a.owner != b.owner) {
    WriteLogMessage("Sym Link File attributes failed verification. '%s', '%s'\n", s.c_str(), d.c_str());
    return kFlashLinkOwnerDiffers;
  }
  if (a.dataLength != b.dataLength) {
    WriteLogMessage("Sym Link File length failed verification. '%s', '%s'\n", s.c_str(), d.c_str());
    return kFlashLinkLengthDiffers;
  }
  std::string targetA;
  std::string targetB;
  int status = ReadLinkAt(-1, source.c_str(), kLinkTargetMax, &targetA);
  if (status == 0) status = ReadLinkAt(-1, destination.c_str(), kLinkTargetMax, &targetB);
  if (status != 0) return status;
  // The targets are compared as text: a relative and an absolute path to the same file count as
  // different.
  if (targetA != targetB) {
    WriteLogMessage("Sym Link File contents failed verification. '%s', '%s'\n", s.c_str(), d.c_str());
    return kFlashLinkTargetDiffers;
  }
  return 0;
}

int32_t VerifySystemCopy(const std::string& source, const std::string& destination, VerifyState* state) {
  return VerifyFolder(source, destination, state, 0);
}

int32_t RunDitto(const DittoSettings& settings, const std::string& source, const std::string& destination) {
  WriteLogMessage("ditto...\n");
  // One object serves the whole tree, so hard links between files in different folders are
  // recognised too.
  TreeCopy copy(settings);
  const int32_t status = copy.CopyFolder(source, destination, 0);
  WriteProgressLine(status == 0 ? flashline::kDittoEnd : flashline::kDittoError);
  return status;
}

int32_t RunDittoMethod(const DittoSettings& settings, const char* destination, const std::string& sourceMountPoint,
                       const std::string& imagePath) {
  // Checked before the image is attached, so a bad name leaves nothing to undo. Past the
  // attachment, failures are carried in status down to the clean-up at the end instead of
  // returning.
  if (!destination || CheckKernelDeviceName(destination, nullptr) != 0) return kFlashBadArguments;
  const std::string image = sourceMountPoint + imagePath;
  LoopAttachment attachment;
  int32_t status = attachment.Attach(image, true);
  if (status != 0) {
    WriteLogMessage("Error (%d). Could not attach base system image. [%s]\n", status, EscapeLogText(image.c_str()).c_str());
    return status;
  }
  const std::string imageDevice = attachment.Name();
  std::string imageMount;
  status = MountDeviceVolume(imageDevice.c_str(), &imageMount, true);
  uint64_t files = 0;
  if (status == 0) {
    VolumeAttributesRecord volume;
    files = FillVolumeAttributes(imageMount.c_str(), &volume) == 0 ? volume.fileCount : 0;
    // The count serves the progress lines only, so a default stands in when the volume reports
    // none. If the image was not mounted, it stays 0 and the start line says so.
    if (files == 0) files = kDefaultSystemFileCount;
  }
  TurnRunLoop(0.5);
  WriteProgressLine(NumberedLine("ditto start", static_cast<long long>(files)));

  char destinationMount[kMountPointSize] = {};
  // The erase works on an unmounted device. The caller must have lent its hold on the destination,
  // as BuildRecoveryVolume does, because the steps from here claim the device.
  if (status == 0 && IsDeviceMounted(destination)) status = UnmountDisk(destination, kMountSeconds, false, false);
  if (status == 0) {
    status = EraseVolume(settings.deadlines, destination, kRecoveryVolumeName);
    if (status != 0)
      WriteLogMessage("Error (%d). Could not erase destination prior to file copying. [%s]\n", status,
                      EscapeLogText(destination).c_str());
  }
  if (status == 0) status = MountDisk(destination, kMountSeconds);
  if (status == 0) status = GetMountPoint(destination, destinationMount, sizeof destinationMount);
  if (status == 0) status = RunDitto(settings, imageMount, destinationMount);
  // The hook runs between copy and verification, so whatever it changes on the destination is seen
  // by the comparison.
  if (status == 0 && settings.afterCopy) settings.afterCopy(destinationMount);
  if (status == 0) {
    VerifyState state;
    state.source.resize(kCompareChunkBytes);
    state.destination.resize(kCompareChunkBytes);
    WriteProgressLine(NumberedLine("verification start", static_cast<long long>(files)));
    status = VerifySystemCopy(imageMount, destinationMount, &state);
    WriteProgressLine(status == 0 ? flashline::kVerificationEnd : flashline::kVerificationError);
  }
  // The image's volume is unmounted before the loop device is detached, since a mounted device is
  // still in use. Neither result changes status: a finished copy stays a success even if this
  // clean-up fails.
  if (!imageMount.empty()) UnmountMountPoint(imageMount, false);
  if (attachment.Detach() != 0)
    WriteLogMessage("Could not detach base system image. [%s]\n", EscapeLogText(image.c_str()).c_str());
  return status;
}

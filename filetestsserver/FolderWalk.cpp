// A test run and its folder walk. The walk holds an open descriptor for each folder of the
// current path (a window of the nearest levels, plus every 64th level, so that a tree of any
// depth needs a bounded number of descriptors), enters folders by name relative to their
// parent without following a link, never enters a folder that is already on the current
// path, and reads a file only when it is a regular file opened without following a link.
#include <algorithm>
#include <unordered_map>

#include "FileAccess.h"
#include "FileTestsServer.h"
#include "PropertyListCheck.h"
#include "ResourceFileCheck.h"
#include "RunLoopClock.h"
#include "core/Log.h"
#include "core/StatusCodes.h"
#include "volume/FolderReader.h"

using namespace filetests;

namespace {

// Serves as both the size of the window of open levels and the spacing of the levels kept open
// beyond it. Reopening a level therefore starts at most 63 levels above it.
constexpr size_t kDescriptorWindow = 64;
constexpr char kResourceForkAttribute[] = "user.com.apple.ResourceFork";
constexpr char kFinderInfoAttribute[] = "user.com.apple.FinderInfo";
constexpr uint16_t kHasBundle = 0x2000;
// 16777216 bytes, the limit passed when a fork is read whole into memory from an attribute.
constexpr size_t kMaxForkAttribute = size_t(16) << 20;
// Compared with a strict greater-than: a path of 1024 bytes passes and one of 1025 is reported.
constexpr size_t kMaxReportPath = 1024;
constexpr double kTurnInterval = 0.001;

// Keeps the low 32 bits, the width of a report's node field: inode 0x100000005 becomes 5. Code
// that looks an item up by CNID must test the range first instead of using this.
uint32_t NodeID(uint64_t inode) { return static_cast<uint32_t>(inode); }

// The mount table's names of HFS and HFS Plus volumes mounted from a block device: the kernel's
// own, and a FUSE mount of a block device whose subtype names the format.
bool IsHFSMountType(const std::string& type) {
  // The sizeof of the prefix counts its terminating NUL, hence the minus one: "fuseblk.hfsplus" is
  // split after 8 characters and leaves "hfsplus". A bare "fuseblk" names no format and is
  // refused.
  if (type == "hfs" || type == "hfsplus") return true;
  constexpr char kFuseBlock[] = "fuseblk.";
  if (type.compare(0, sizeof kFuseBlock - 1, kFuseBlock) != 0) return false;
  const std::string subtype = type.substr(sizeof kFuseBlock - 1);
  return subtype == "hfs" || subtype == "hfsplus";
}

// A status of the folder reader as the errno value a run reports.
int AsErrno(StatusCode status) { return status > 0 && status < 4096 ? static_cast<int>(status) : kIOErrno; }

// A resource fork read from the volume's catalog by CNID.
class CatalogForkBytes final : public ResourceBytes {
 public:
  // Keeps a reference to the reader, so the object must not outlive the run's catalog. The size is
  // the one from the catalog record and is not asked for again.
  CatalogForkBytes(FolderReader& reader, uint32_t cnid, uint64_t size) : mReader(reader), mCNID(cnid), mSize(size) {}
  uint64_t Size() const override { return mSize; }
  int Read(uint64_t offset, void* buffer, size_t size, size_t* got) override {
    *got = 0;
    const StatusCode status = mReader.ReadFork(mCNID, FolderReaderFork::Resource, offset, size, buffer, got);
    return status == kNoErr ? 0 : AsErrno(status);
  }

 private:
  FolderReader& mReader;
  uint32_t mCNID;
  uint64_t mSize;
};

// A ".rsrc" file read through its descriptor.
class FileResourceBytes final : public ResourceBytes {
 public:
  // Borrows the descriptor and does not close it; the caller must keep the file open for as long
  // as the check reads from it.
  FileResourceBytes(int fd, uint64_t size) : mFd(fd), mSize(size) {}
  uint64_t Size() const override { return mSize; }
  int Read(uint64_t offset, void* buffer, size_t size, size_t* got) override {
    return ReadFileAt(mFd, offset, buffer, size, got);
  }

 private:
  int mFd;
  uint64_t mSize;
};

}  // namespace

// What the file checks need of an item's catalog record.
struct CatalogFacts {
  uint32_t cnid = 0;  // the item's (a file hard link's inode file)
  uint64_t resourceSize = 0;
  bool compressed = false;
};

// One folder of the current path. The levels form a stack with the volume's top folder at index 0
// and the folder being read at the back. A level keeps its list of entries while its descriptor is
// closed, so after a reopening the walk goes on without listing the folder again.
struct FTToolClass::WalkLevel {
  Descriptor fd;
  uint64_t device = 0, inode = 0;
  std::string name;  // as entered: the volume path for the top folder
  std::vector<FolderEntry> entries;
  size_t next = 0;
  // Entries handled so far, not the size of the listing. Mount points that are skipped and entries
  // of other kinds are left out; a hard-linked folder met again is counted.
  uint64_t files = 0, folders = 0;
  bool isPackage = false;
  bool reportedCount = false;
  // Copied to a subfolder when it is entered but not back to the parent. One report thus silences
  // the folder it was made in and what is entered below it later, while other branches can still
  // report. The same holds for deepReported.
  bool pathReported = false;
  bool deepReported = false;
  bool pendingAfter = false;  // the subfolder being walked still owes this level its after-steps
  size_t pathLength = 0;      // mCurrentPath's length before this folder was entered
  // On a volume whose catalog is read: the facts of this folder's entries from one listing of
  // its records, by CNID (the inode file's and the link's own for a file hard link).
  bool catalogListed = false;
  std::unordered_map<uint32_t, CatalogFacts> catalog;
};

// With the volume at "/Volumes/X", the path "/Volumes/X/a/b" loses "b", then the prefix, then the
// slash, and gives "a". An item directly in the top folder gives an empty string.
std::string FTToolClass::RelativeParent(const std::string& fullPath) const {
  std::string parent = fullPath;
  RemoveLastPathComponent(&parent);
  StripPathPrefix(mVolumePath, &parent, true);
  return parent;
}

// The mount table is read again when it is older than 120 seconds, empty or not yet read.
// fullLength must be the exact length of the path AppendPathComponent would make, since it decides
// whether that path is built at all: "/Volumes/X" and "proc" give 10 + 1 + 4 = 15. A failed read
// is logged and does not stop the walk.
bool FTToolClass::IsMountPointToSkip(const std::string& name, size_t fullLength) {
  const double now = MonotonicSeconds();
  if (mMountTableTime < 0 || mMountPoints.empty() || now - mMountTableTime > 120.0) {
    if (int error = ReadMountPoints(&mMountPoints)) WriteLogMessage("Could not read the mount table: %d\n", error);
    // The binary search below relies on this order.
    std::sort(mMountPoints.begin(), mMountPoints.end());
    mMountPointLengths.clear();
    for (const auto& point : mMountPoints) mMountPointLengths.insert(point.size());
    mMountTableTime = now;
  }
  // The full path is made only when a mount point of its length exists.
  if (mMountPointLengths.count(fullLength) == 0) return false;
  const std::string fullPath = AppendPathComponent(mCurrentPath, name);
  if (fullPath == mVolumePath) return false;
  if (!std::binary_search(mMountPoints.begin(), mMountPoints.end(), fullPath)) return false;
  WriteLogMessage("Skipping mount point \"%s\"\n", LogPath(fullPath).c_str());
  return true;
}

// Returning 0 with mCatalog empty is a normal result: the volume is not HFS on a block device, and
// the walk uses the file system's own calls instead. An HFS volume whose catalog cannot be opened
// is an error, which keeps the walk from starting.
int32_t FTToolClass::OpenVolumeCatalog(int rootFd) {
  mCatalog.reset();
  mCatalogDevice = 0;
  std::string type, deviceName;
  uint64_t device = 0;
  const int error = BlockDeviceOfDescriptor(rootFd, &type, &deviceName, &device);
  if (error == kNoSuchEntryErr || error == kNoDeviceErrno) return 0;  // no volume of a device: nothing to read there
  if (error != 0) return error;
  if (!IsHFSMountType(type)) return 0;
  auto reader = std::make_unique<FolderReader>();
  const StatusCode status = reader->OpenThroughCache(deviceName.c_str());
  if (status != kNoErr) {
    WriteLogMessage("Cannot read the catalog of \"%s\" on %s: %d\n", LogPath(mVolumePath).c_str(),
                    LogPath(deviceName).c_str(), static_cast<int>(status));
    return AsErrno(status);
  }
  // Set together with the device number, and only after the open succeeded. Later look-ups compare
  // a folder's device with mCatalogDevice before they use the reader.
  mCatalog = std::move(reader);
  mCatalogDevice = device;
  return 0;
}

bool FTToolClass::CatalogItem(uint64_t device, uint64_t inode, const std::string& name, FolderReaderItem* item) {
  if (!mCatalog || device != mCatalogDevice) return false;
  // A CNID has 32 bits. A larger inode number is refused here, because cutting it down would fetch
  // the record of some other item.
  const StatusCode status =
      inode > UINT32_MAX ? StatusCode(kNoSuchEntryErr) : mCatalog->GetItem(static_cast<uint32_t>(inode), item);
  if (status == kNoErr) return true;
  WriteLogMessage("Cannot read the catalog record %llu of \"%s\": %d\n", (unsigned long long)inode,
                  LogPath(AppendPathComponent(mCurrentPath, name)).c_str(), static_cast<int>(status));
  return false;
}

// Answers from the level's listing first and looks up the single record when the listing lacks it.
// The listing is made at the first request, so a folder in which no file needs a test costs no
// pass over its records.
bool FTToolClass::CatalogFactsOf(WalkLevel& level, uint64_t inode, const std::string& name, CatalogFacts* facts) {
  if (!mCatalog || level.device != mCatalogDevice) return false;
  if (!level.catalogListed && level.inode <= UINT32_MAX) {
    // One pass over the folder's records costs far less than a look-up of each entry's thread
    // and record. A listing cut short by damage keeps what it read; the rest are looked up.
    level.catalogListed = true;
    // Damaged records are passed over without being stored, so a later request for one of them
    // falls through to the single look-up.
    auto keep = [&](const FolderReaderItem& entry, uint64_t) {
      if (entry.damaged) return true;
      const CatalogFacts f{entry.cnid, entry.resourceSize, entry.compressed};
      level.catalog[entry.cnid] = f;
      // A hard link is stored under both numbers, so it is found whichever one the file system
      // shows as the inode. Link 50 to inode file 20 gives keys 20 and 50, both with the facts of
      // 20.
      if (entry.entryCNID != entry.cnid) level.catalog[entry.entryCNID] = f;
      return true;
    };
    const StatusCode status = mCatalog->ListFolder(static_cast<uint32_t>(level.inode), 0, true, keep);
    if (status != kNoErr)
      WriteLogMessage("Cannot list the catalog records of \"%s\": %d\n", LogPath(mCurrentPath).c_str(),
                      static_cast<int>(status));
  }
  if (inode <= UINT32_MAX) {
    const auto found = level.catalog.find(static_cast<uint32_t>(inode));
    if (found != level.catalog.end()) {
      *facts = found->second;
      return true;
    }
  }
  FolderReaderItem item;
  if (!CatalogItem(level.device, inode, name, &item)) return false;
  *facts = CatalogFacts{item.cnid, item.resourceSize, item.compressed};
  return true;
}

// The name is tested first because it needs no reading. On the catalog's device the record alone
// decides, and a record that cannot be read means no package; elsewhere the Finder info attribute
// is asked.
bool FTToolClass::IsPackageFolder(int folderFd, uint64_t device, uint64_t inode, const std::string& name) {
  if (HasPackageExtension(name)) return true;
  if (mCatalog && device == mCatalogDevice) {
    FolderReaderItem item;
    if (!CatalogItem(device, inode, name, &item)) return false;
    // The flags are stored high byte first in bytes 8 and 9: 0x20 and 0x00 give 0x2000, which is
    // the bundle bit.
    return ((item.finderInfo[8] << 8 | item.finderInfo[9]) & kHasBundle) != 0;
  }
  std::vector<uint8_t> info;
  // Bytes 8 and 9 are read next, so fewer than 10 bytes cannot answer the question and count as no
  // package.
  if (ReadAttribute(folderFd, kFinderInfoAttribute, 32, &info) != 0 || info.size() < 10) return false;
  const uint16_t finderFlags = static_cast<uint16_t>((info[8] << 8) | info[9]);
  return (finderFlags & kHasBundle) != 0;
}

// Runs the phases chosen by the flags in a fixed order: walk, system links, permissions. The last
// two are skipped once a cancel was requested. mBusy is set for the whole run, so each early
// return has to clear it.
int32_t FTToolClass::RunTests(const std::string& requestedPath, uint32_t flags) {
  mBusy = true;
  ResetRunState();
  mCancelRequested = false;
  int32_t status = 0;
  Descriptor root;
  // An embedded NUL is refused because the calls below take a C string: they would stop at the NUL
  // and open a shorter path than the one stored and reported.
  if (requestedPath.empty() || requestedPath[0] != '/' || requestedPath.find('\0') != std::string::npos) {
    WriteLogMessage("Refusing a test run of \"%s\": not an absolute path\n", LogPath(requestedPath).c_str());
    mBusy = false;
    return 22;
  }
  if (int error = OpenFolderFollowing(requestedPath.c_str(), &root)) {
    WriteLogMessage("Cannot open the volume \"%s\": %d\n", LogPath(requestedPath).c_str(), error);
    mBusy = false;
    return error;
  }
  // The folder was opened through a link if the path is one, so the stored path is resolved to
  // match. Trailing slashes are then dropped, except for "/" itself, because prefixes and mount
  // points are compared by their exact bytes.
  ItemFacts linkFacts;
  mVolumePath = requestedPath;
  if (ItemFactsAt(-1, requestedPath.c_str(), false, &linkFacts) == 0 && linkFacts.isLink)
    mVolumePath = ResolvedPath(requestedPath.c_str());
  while (mVolumePath.size() > 1 && mVolumePath.back() == '/') mVolumePath.pop_back();
  mUseCNIDSet = (flags & kTestHardLinksOnce) != 0;

  if (flags & kTestWalkMask) {
    SendMessage(kMsgProg, 100, kProgDeterminate);
    // The number of items in use becomes the total for the progress messages. It comes from the
    // catalog when that is open and from the file system otherwise.
    uint64_t used = 0, magic = 0;
    int error = OpenVolumeCatalog(root.Get());
    FolderReaderVolumeInfo info;
    if (error == 0 && mCatalog) {
      const StatusCode status = mCatalog->GetVolumeInfo(&info);
      // Widened before the addition, so that the sum is made in 64 bits.
      if (status == kNoErr) used = uint64_t(info.fileCount) + info.folderCount;
      else error = AsErrno(status);
    } else if (error == 0) {
      error = FileSystemUsage(root.Get(), &used, &magic);
    }
    mItemTotal = used;
    mItemsVisited = 0;
    mHardLinkedFolders.clear();
    // Without a total the walk and its messages are left out, but the links and permissions phases
    // below still run.
    if (error != 0) {
      status = error;
    } else {
      SendMessage(kMsgStat, 0, kPhaseWalk);
      SendMessage(kMsgProg, 0, kProgWalkStarted);
      mLastPercent = 0;
      // The walk takes over the root descriptor; the later phases work from mVolumePath.
      status = WalkVolume(std::move(root), flags);
      SendMessage(kMsgProg, 0, kProgWalkEnded);
      auto summary = [&](uint32_t code, uint64_t value) {
        Report r;
        r.code = code;
        r.path = mVolumePath;
        r.value = value;
        r.forceValue = true;
        SendReport(r);
      };
      // The depth is sent only after a complete walk, since a walk cut short may not have reached
      // the deepest folder. The counts below are sent in either case and then cover what was
      // tested.
      if ((flags & kTestFolderDepth) && status == 0) summary(kRptMaxDepth, static_cast<uint64_t>(int64_t(mMaxDepth)));
      if (flags & kTestRsrcFiles) summary(kRptRsrcFileCount, mRsrcFileCount);
      if (flags & kTestResourceForks) summary(kRptForkCount, mForkCount);
      if (flags & kTestPropertyLists) summary(kRptPlistCount, mPlistCount);
    }
  }
  if ((flags & kTestSystemLinks) && !mCancelRequested) {
    SendMessage(kMsgStat, 0, kPhaseLinks);
    SendMessage(kMsgProg, 100, kProgDeterminate);
    SendMessage(kMsgProg, 0, kProgLinksStarted);
    mLastPercent = 0;
    if (CheckSystemLinks(mVolumePath) == 0) {
      Report r;
      r.code = kRptLinksGood;
      r.path = mVolumePath;
      SendReport(r);
    }
    SendMessage(kMsgProg, 0, kProgLinksEnded);
  }
  // Repair wins when both flags are set.
  if ((flags & (kTestRepairPermissions | kTestVerifyPermissions)) && !mCancelRequested) {
    const bool repair = (flags & kTestRepairPermissions) != 0;
    SendMessage(kMsgStat, 0, repair ? kPhaseRepair : kPhaseVerify);
    SendMessage(kMsgProg, 0, kProgIndeterminate);
    SendMessage(kMsgProg, 0, kProgPermissionsStarted);
    status = RunPermissionsTool(mVolumePath, repair);
    SendMessage(kMsgProg, 0, kProgPermissionsEnded);
  }
  mHardLinkedFolders.clear();
  mCatalog.reset();
  mCatalogDevice = 0;
  // Sent last and once, whichever phase the cancel interrupted.
  if (mCancelRequested) {
    SendMessage(kMsgStat, 0, kPhaseCancelled);
    Report r;
    r.code = kRptCancelled;
    SendReport(r);
  }
  mBusy = false;
  return status;
}

// Walks depth first with its own stack instead of recursion, so the depth of the tree does not use
// up the call stack. A subfolder is walked to its end before the next entry of its parent, and the
// parent's after-steps for it wait until then. A status other than 0 ends the loop.
int32_t FTToolClass::WalkVolume(Descriptor root, uint32_t flags) {
  std::vector<WalkLevel> levels;
  mPathFolders.clear();
  int32_t status = 0;
  {
    ItemFacts facts;
    std::vector<FolderEntry> entries;
    if (int error = DescriptorFacts(root.Get(), &facts)) return error;
    if (int error = ReadFolderEntries(root.Get(), &entries)) {
      // A top folder that may not be read is a finding of the test: it is reported and the walk
      // ends with status 0. Other errors are returned.
      if (error == kAccessDeniedErrno || error == kNotPermittedErrno) {
        WriteLogMessage("ERROR: Permission denied for: %s\n", LogPath(mVolumePath).c_str());
        Report r;
        r.code = kRptFolderDenied;
        r.nodeID = NodeID(facts.inode);
        r.forceNodeID = true;
        r.name = mVolumePath;
        SendReport(r);
        return 0;
      }
      return error;
    }
    WalkLevel top;
    top.fd = std::move(root);
    top.device = facts.device;
    top.inode = facts.inode;
    top.name = mVolumePath;
    top.entries = std::move(entries);
    levels.push_back(std::move(top));
    WalkLevel& level = levels.back();
    level.pathLength = 0;
    mCurrentPath = mVolumePath;
    mDepth = 0;
    mMaxDepth = std::max(mMaxDepth, mDepth);
    level.isPackage = IsPackageFolder(level.fd.Get(), facts.device, facts.inode, GetLastPathComponent(mVolumePath));
    if (level.isPackage) ++mPackageDepth;
    // The top folder is recorded like the others, so a folder below that turns out to be the top
    // one again is not entered.
    mPathFolders.insert({facts.device, facts.inode});
  }

  while (!levels.empty() && status == 0) {
    // Taken afresh on each turn, because entering or leaving a folder changes the vector and can
    // leave an older reference dangling.
    WalkLevel& level = levels.back();
    if (level.next >= level.entries.size()) {
      status = LeaveFolder(levels);
      // The parent may have left the descriptor window while its subfolders were walked. It has to
      // be open again before its next entry, which is opened by name relative to it.
      if (status == 0 && !levels.empty() && !levels.back().fd.IsOpen()) status = ReopenLevel(levels, levels.size() - 1);
      // The mark is cleared even after a failure, but the steps then do not run.
      if (!levels.empty() && levels.back().pendingAfter) {
        levels.back().pendingAfter = false;
        if (status == 0) AfterEntry(levels.back(), flags, &status);
      }
      continue;
    }
    // Moved out of the list because the list may be cleared just below, while the entry is still
    // needed.
    const FolderEntry entry = std::move(level.entries[level.next]);
    ++level.next;
    // Once the last entry is taken the list's memory is freed before any descent, so a long chain
    // of single folders does not hold a list per level. With next at 0 and no entries, the end
    // test above still holds (0 >= 0).
    if (level.next == level.entries.size()) {
      level.entries.clear();
      level.entries.shrink_to_fit();
      level.next = 0;
    }
    switch (entry.kind) {
      case EntryKind::kRegular: HandleFileEntry(levels, entry, flags); break;
      case EntryKind::kFolder: {
        // The length of the full path without building it. No slash is added when the current path
        // ends in one, as "/" does. The path is not empty while a level exists, so back() is valid
        // here.
        const size_t fullLength = mCurrentPath.size() + (mCurrentPath.back() == '/' ? 0 : 1) + entry.name.size();
        if (IsMountPointToSkip(entry.name, fullLength)) break;
        ++mItemsVisited;
        if (mUseCNIDSet) {
          ItemFacts facts;
          // A link count below 2 means the folder has no second name, so it need not be
          // remembered.
          if (ItemFactsAt(level.fd.Get(), entry.name.c_str(), false, &facts) == 0 && facts.isFolder &&
              facts.linkCount >= 2) {
            // insert tells whether the pair is new. The first name of the folder adds it and is
            // walked; a later name finds it there and is only counted.
            if (!mHardLinkedFolders.insert({facts.device, facts.inode}).second) {
              ++level.folders;
              continue;  // walked already: no walk, no progress, no after-steps
            }
          }
        }
        SendProgress(mItemsVisited, mItemTotal);
        ++level.folders;
        if ((flags & kTestPathLength) && !level.pathReported && entry.name[0] != '.' && fullLength > kMaxReportPath) {
          const std::string fullPath = AppendPathComponent(mCurrentPath, entry.name);
          ItemFacts facts;
          Report r;
          r.code = kRptPathTooLong;
          r.path = mVolumePath;
          r.nodeID = ItemFactsAt(level.fd.Get(), entry.name.c_str(), false, &facts) == 0 ? NodeID(facts.inode) : 0;
          r.forceNodeID = true;
          r.name = entry.name;
          r.parent = RelativeParent(fullPath);
          SendReport(r);
          // Set before the folder is entered, so that the new level copies it and the longer paths
          // below stay silent.
          level.pathReported = true;
        }
        bool entered = false;
        status = EnterFolder(levels, entry.name, flags, &entered);
        if (entered) {
          // EnterFolder added a level and may have moved the vector's storage, so the parent is
          // reached by its index and no longer through "level".
          levels[levels.size() - 2].pendingAfter = true;
          continue;
        }
        break;
      }
      default: break;
    }
    if (status == 0) AfterEntry(levels.back(), flags, &status);
  }
  // After an error or a cancel the remaining levels are still left one by one, which takes back
  // the package depth, the path set and the current path. The first error is the one returned.
  while (!levels.empty()) {
    int32_t closing = LeaveFolder(levels);
    if (status == 0) status = closing;
  }
  mPathFolders.clear();
  return status;
}

void FTToolClass::AfterEntry(WalkLevel& level, uint32_t flags, int32_t* status) {
  // Requests are handled between two entries, at most a millisecond after they came: a turn
  // after every entry would cost a poll of every source per entry, more than most entries.
  const double now = MonotonicSeconds();
  // The second condition covers a time that lies before the last turn; without it, turns would
  // stop until the clock caught up.
  if (now - mLastTurnTime >= kTurnInterval || now < mLastTurnTime) {
    mLastTurnTime = now;
    TurnRunLoop();
  }
  // The report comes when the count passes the threshold, not at the end of the folder: with a
  // threshold of 1000 it is sent at the 1001st item, once per folder. Its value is the threshold,
  // not the number of items.
  if ((flags & kTestItemCount) && level.files + level.folders > mItemThreshold && !level.reportedCount) {
    Report r;
    r.code = kRptTooManyItems;
    r.path = mVolumePath;
    r.nodeID = NodeID(level.inode);
    r.forceNodeID = true;
    r.name = GetLastPathComponent(mCurrentPath);
    r.parent = RelativeParent(mCurrentPath);
    r.value = mItemThreshold;
    SendReport(r);
    level.reportedCount = true;
  }
  // Tested after the turn above, so a cancel handled in that turn stops the walk before the next
  // entry.
  if (mCancelRequested) *status = kFTCancelled;
}

// A return of 0 with entered still false means the folder was skipped and the walk goes on;
// another value ends the walk. On success the new level is at the back of the vector, and
// references into the vector from before the call may no longer be valid.
int32_t FTToolClass::EnterFolder(std::vector<WalkLevel>& levels, const std::string& name, uint32_t flags,
                                 bool* entered) {
  *entered = false;
  WalkLevel& parent = levels.back();
  const int parentFd = parent.fd.Get();
  Descriptor fd;
  std::vector<FolderEntry> entries;
  ItemFacts facts;
  // The folder is opened first and its facts are taken from the descriptor, so the ancestor test
  // and the listing concern the same folder even if the name is changed meanwhile.
  int error = OpenFolder(parentFd, name.c_str(), &fd);
  if (error == 0) error = DescriptorFacts(fd.Get(), &facts);
  if (error == 0 && mPathFolders.count({facts.device, facts.inode}) != 0) {
    WriteLogMessage("Skipping folder \"%s\": it is one of its own ancestors\n",
                    LogPath(AppendPathComponent(mCurrentPath, name)).c_str());
    return 0;
  }
  if (error == 0) error = ReadFolderEntries(fd.Get(), &entries);
  if (error == kAccessDeniedErrno || error == kNotPermittedErrno) {
    WriteLogMessage("ERROR: Permission denied for: %s\n",
                    LogPath(AppendPathComponent(mCurrentPath, name)).c_str());
    ItemFacts denied;
    Report r;
    r.code = kRptFolderDenied;
    r.nodeID = ItemFactsAt(parentFd, name.c_str(), false, &denied) == 0 ? NodeID(denied.inode) : 0;
    r.forceNodeID = true;
    r.name = name;
    SendReport(r);
    return 0;
  }
  if (error == kLinkLoopErrno || error == kNotAFolderErrno) {
    // The entry said folder, but what is there now is a link or no folder: never followed.
    WriteLogMessage("Skipping \"%s\": no longer a folder\n",
                    LogPath(AppendPathComponent(mCurrentPath, name)).c_str());
    return 0;
  }
  if (error != 0) {
    WriteLogMessage("ERROR: Set CWD failed for '%s'. (%d)\n",
                    LogPath(AppendPathComponent(mCurrentPath, name)).c_str(), error);
    return error;
  }
  WalkLevel level;
  level.fd = std::move(fd);
  level.device = facts.device;
  level.inode = facts.inode;
  level.name = name;
  level.entries = std::move(entries);
  level.pathReported = parent.pathReported;
  level.deepReported = parent.deepReported;
  // Must be taken before the path grows. From "/V" the length 2 is kept, the path becomes "/V/a",
  // and LeaveFolder cuts it back to 2, which removes the slash as well.
  level.pathLength = mCurrentPath.size();
  // Appended in place: copying the whole path at each level would cost its square on a deep tree.
  if (!mCurrentPath.empty() && mCurrentPath.back() != '/') mCurrentPath += '/';
  mCurrentPath += name;
  ++mDepth;
  mMaxDepth = std::max(mMaxDepth, mDepth);
  level.isPackage = IsPackageFolder(level.fd.Get(), level.device, level.inode, name);
  // A counter and not a flag, because packages can be nested: a plain folder inside a package
  // leaves it unchanged and thus still counts as package contents.
  if (level.isPackage) ++mPackageDepth;
  // The top folder has depth 0. With a threshold of 10 the first folder at depth 11 on a branch is
  // reported, and the copied mark silences the folders below it.
  if (mDepth > mDepthThreshold && (flags & kTestFolderDepth) && !level.deepReported) {
    Report r;
    r.code = kRptTooDeep;
    r.path = mVolumePath;
    r.nodeID = NodeID(level.inode);
    r.forceNodeID = true;
    r.name = name;
    r.parent = RelativeParent(mCurrentPath);
    r.value = static_cast<uint64_t>(int64_t(mDepthThreshold));
    SendReport(r);
    level.deepReported = true;
  }
  mPathFolders.insert({level.device, level.inode});
  levels.push_back(std::move(level));
  // Keep a window of the nearest levels open, and every 64th level as a place to reopen from.
  const size_t index = levels.size() - 1;
  // Index 64 keeps level 0, index 65 closes level 1, index 127 closes level 63 and index 128 keeps
  // level 64. Level 0 thus stays open, which gives ReopenLevel a place to start from.
  if (index >= kDescriptorWindow && (index - kDescriptorWindow) % kDescriptorWindow != 0)
    levels[index - kDescriptorWindow].fd.Close();
  *entered = true;
  return 0;
}

// Takes back what entering the folder changed. The level's fields have to be read before pop_back
// destroys it.
int32_t FTToolClass::LeaveFolder(std::vector<WalkLevel>& levels) {
  WalkLevel& level = levels.back();
  int32_t status = level.fd.Close();
  mPathFolders.erase({level.device, level.inode});
  if (level.isPackage) --mPackageDepth;
  --mDepth;
  mCurrentPath.resize(level.pathLength);
  levels.pop_back();
  return status;
}

// Goes up to the nearest open level and opens each one below it by name. After a descent to index
// 127, the return to level 63 starts at level 0 and reopens 1 to 63. They are all kept open, so
// the returns that follow need no further opening.
int FTToolClass::ReopenLevel(std::vector<WalkLevel>& levels, size_t index) {
  size_t from = index;
  while (from > 0 && !levels[from].fd.IsOpen()) --from;
  for (size_t i = from + 1; i <= index; ++i) {
    Descriptor fd;
    ItemFacts facts;
    int error = OpenFolder(levels[i - 1].fd.Get(), levels[i].name.c_str(), &fd);
    if (error == 0) error = DescriptorFacts(fd.Get(), &facts);
    // The name may now belong to another folder. The saved entries would then be applied to the
    // wrong place, so a different device or inode ends the walk.
    if (error == 0 && (facts.device != levels[i].device || facts.inode != levels[i].inode)) error = ESTALE;
    if (error != 0) {
      WriteLogMessage("A folder changed while it was walked: %d\n", error);
      return error;
    }
    levels[i].fd = std::move(fd);
  }
  return 0;
}

// Narrows down the wanted tests step by step and opens the file only if one is left. The item is
// counted before the first return, and each way out sends the progress.
void FTToolClass::HandleFileEntry(std::vector<WalkLevel>& levels, const FolderEntry& entry, uint32_t flags) {
  WalkLevel& level = levels.back();
  const std::string& name = entry.name;
  const int folderFd = level.fd.Get();
  ++mItemsVisited;
  ++level.files;
  const size_t fullLength = mCurrentPath.size() + (mCurrentPath.back() == '/' ? 0 : 1) + name.size();
  if ((flags & kTestPathLength) && !level.pathReported && name[0] != '.' && fullLength > kMaxReportPath) {
    const std::string fullPath = AppendPathComponent(mCurrentPath, name);
    ItemFacts facts;
    Report r;
    r.code = kRptPathTooLong;
    r.path = mVolumePath;
    r.nodeID = ItemFactsAt(folderFd, name.c_str(), false, &facts) == 0 ? NodeID(facts.inode) : 0;
    r.forceNodeID = true;
    r.name = name;
    r.parent = RelativeParent(fullPath);
    SendReport(r);
    level.pathReported = true;
  }
  bool wantFork = (flags & kTestResourceForks) != 0;
  bool wantRsrc = (flags & kTestRsrcFiles) && IsResourceFileName(name);
  // Property lists inside a package are tested only when the flag for package contents is set.
  bool wantPlist = (flags & kTestPropertyLists) && IsPropertyListName(name) &&
                   (mPackageDepth == 0 || (flags & kTestPackageContents)) && name != "TemplateInfo.plist";
  if (!(wantFork || wantRsrc || wantPlist)) {
    SendProgress(mItemsVisited, mItemTotal);
    return;
  }

  // On a volume whose catalog is read the fork and the compression come from the file's record
  // (by its inode number, the CNID); a compressed file gets none of the tests.
  const bool onCatalog = mCatalog && level.device == mCatalogDevice;
  CatalogFacts item;
  bool haveItem = false;
  if (onCatalog) {
    uint64_t inode = entry.inode;
    ItemFacts facts;
    // An entry listed with inode 0 gets its number from the file system.
    if (inode == 0 && ItemFactsAt(folderFd, name.c_str(), false, &facts) == 0) inode = facts.inode;
    haveItem = CatalogFactsOf(level, inode, name, &item);
    if (haveItem && item.compressed) {
      SendProgress(mItemsVisited, mItemTotal);
      return;
    }
  }
  bool forkChecked = false;
  // With a record at hand the fork is read through the catalog and the file is not opened for it.
  // On the catalog's device without a record the fork test is dropped, while the other two tests
  // can still run.
  if (wantFork && haveItem) {
    if (item.resourceSize > 0) {
      CatalogForkBytes bytes(*mCatalog, item.cnid, item.resourceSize);
      CheckResourceItem(folderFd, AppendPathComponent(mCurrentPath, name), bytes, 255, item.cnid);
      forkChecked = true;
    }
    wantFork = false;
  } else if (wantFork && !onCatalog) {
    // The length is asked without opening the file where the system allows it; most files have
    // no fork and are then never opened.
    uint64_t forkLength = 0;
    const int error = AttributeLengthAt(folderFd, name.c_str(), kResourceForkAttribute, &forkLength);
    // Where the system cannot answer by name, wantFork stays set and the length is asked again on
    // the open file below. Another error or a length of 0 ends the fork test.
    if (error != kNotImplementedErrno && (error != 0 || forkLength == 0)) wantFork = false;
  } else {
    wantFork = false;
  }
  // A file whose fork was checked is not also tested by its data as a ".rsrc" file.
  if (forkChecked) wantRsrc = false;
  if (!(wantFork || wantRsrc || wantPlist)) {
    SendProgress(mItemsVisited, mItemTotal);
    return;
  }

  const std::string fullPath = AppendPathComponent(mCurrentPath, name);
  Descriptor file;
  ItemFacts facts;
  const int error = OpenRegularFileAt(folderFd, name.c_str(), &file, &facts);
  if (error != 0) {
    WriteLogMessage("Cannot open \"%s\": %d\n", LogPath(fullPath).c_str(), error);
    // A property list that cannot be opened is reported as damaged, with the error as its status,
    // and counted. For the other tests the log message is all.
    if (wantPlist) {
      Report r;
      r.code = kRptDamagedPlist;
      r.path = mVolumePath;
      r.forceNodeID = true;
      r.name = name;
      r.parent = RelativeParent(fullPath);
      r.status = static_cast<uint32_t>(error);
      r.forceStatus = true;
      SendReport(r);
      ++mPlistCount;
    }
    SendProgress(mItemsVisited, mItemTotal);
    return;
  }
  uint64_t forkLength = 0;
  if (wantFork && AttributeLength(file.Get(), kResourceForkAttribute, &forkLength) == 0 && forkLength > 0) {
    std::vector<uint8_t> fork;
    int32_t result = ReadAttribute(file.Get(), kResourceForkAttribute, kMaxForkAttribute, &fork);
    if (result == 0) {
      // Given the vector's own storage, so the vector must stay alive and unchanged during the
      // check.
      MemoryResourceBytes bytes(fork.data(), fork.size());
      CheckResourceItem(folderFd, fullPath, bytes, 255, NodeID(facts.inode));
    } else {
      WriteLogMessage("Cannot read the resource fork of \"%s\": %d\n", LogPath(fullPath).c_str(),
                      result);
      // CheckResourceItem does the counting for a fork that was read, so one that could not be
      // read is counted here.
      ++mForkCount;
    }
    forkChecked = true;
  }
  // An empty file is neither checked nor counted, and the same goes for an empty property list
  // below.
  if (!forkChecked && wantRsrc && facts.size > 0) {
    FileResourceBytes bytes(file.Get(), facts.size);
    CheckResourceItem(folderFd, fullPath, bytes, 1, NodeID(facts.inode));
  }
  if (wantPlist && facts.size > 0) {
    PropertyListVerdict verdict;
    // A file over the limit is not read: the check gets its size and no bytes. The size is capped
    // at SIZE_MAX, so that the cast cannot wrap where size_t has 32 bits.
    if (facts.size > kMaxPropertyListBytes) {
      verdict = CheckPropertyListBytes(nullptr, static_cast<size_t>(std::min<uint64_t>(facts.size, SIZE_MAX)));
    } else {
      std::vector<uint8_t> bytes(static_cast<size_t>(facts.size));
      size_t got = 0;
      const int readError = ReadFileAt(file.Get(), 0, bytes.data(), bytes.size(), &got);
      if (readError != 0) {
        verdict.status = readError;
      } else {
        // The file may have become shorter since its size was taken. Without the cut the check
        // would see the zero bytes left at the end of the buffer.
        bytes.resize(got);
        verdict = CheckPropertyListBytes(bytes.data(), bytes.size());
      }
    }
    if (!verdict.valid) {
      Report r;
      r.code = kRptDamagedPlist;
      r.path = mVolumePath;
      r.nodeID = NodeID(facts.inode);
      r.forceNodeID = true;
      r.name = name;
      r.parent = RelativeParent(fullPath);
      r.status = static_cast<uint32_t>(verdict.status);
      r.forceStatus = true;
      // A message of 1024 bytes or more is left out whole, not shortened; the report is still sent
      // with its status.
      if (!verdict.message.empty() && verdict.message.size() < 1024) r.text = verdict.message;
      SendReport(r);
    }
    ++mPlistCount;
  }
  SendProgress(mItemsVisited, mItemTotal);
}

// Kind 1 is a ".rsrc" file; any other value, such as the 255 passed above, is a fork. The item is
// counted whether or not it is damaged.
int32_t FTToolClass::CheckResourceItem(int, const std::string& fullPath, ResourceBytes& bytes, uint32_t kind,
                                       uint32_t nodeID) {
  int32_t result = CheckResourceData(bytes, kind == 1 ? ResourceKind::kRsrcFile : ResourceKind::kFork, fullPath.c_str());
  // The checker's own codes are shifted into a range of their own for the report. A result outside
  // them, such as a read error, passes unchanged.
  if (result >= kResHeaderErr && result <= kResOverlapErr) result += kResReportBase;
  if (result != 0) {
    Report r;
    r.code = kind == 1 ? kRptDamagedRsrcFile : kRptDamagedFork;
    r.path = mVolumePath;
    r.nodeID = nodeID;
    r.forceNodeID = true;
    r.name = GetLastPathComponent(fullPath);
    r.parent = RelativeParent(fullPath);
    r.status = static_cast<uint32_t>(result);
    SendReport(r);
  }
  if (kind == 1) ++mRsrcFileCount;
  else ++mForkCount;
  return result;
}

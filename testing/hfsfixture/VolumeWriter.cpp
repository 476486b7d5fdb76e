// Filling an empty HFS Plus volume with a host folder tree.
#include "VolumeWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "hfs/BTreeStatus.h"
#include "BlockWriter.h"
#include "core/ByteOrder.h"
#include "volume/DiskFileBTreeClass.h"
#include "volume/DiskFileIOClass.h"
#include "names/EncodingHint.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "btree/HFSNodeCheck.h"
#include "volume/JournalAccess.h"
#include "names/KeyOrder.h"
#include "PopulateError.h"
#include "names/TextEncodings.h"

namespace {

// Volume attribute bits.
constexpr uint32_t kVolumeUnmountedMask = 0x0100;
// ReadVolumeHeader takes a volume only with the unmounted bit set and this one clear.
constexpr uint32_t kVolumeInconsistentMask = 0x0800;
// This bit decides two things: whether CheckJournal looks at the journal at all, and whether
// ReadCatalog lets the journal's two files pass in an otherwise empty root folder.
constexpr uint32_t kVolumeJournaledMask = 0x2000;

// Catalog node IDs below this one belong to the volume's own files.
constexpr uint32_t kFirstUserCatalogID = 16;

// The journal's files in the root folder of a journaled volume.
const char* const kJournalFileNames[] = {".journal", ".journal_info_block"};

// The private folder of file hard links: four NULs, then "HFS+ Private Data"; and the names of
// the inode files in it.
const HFSName kPrivateFolderName = HFSName(4, u'\0') + u"HFS+ Private Data";
// The inode file's own catalog ID follows in decimal, so the inode with ID 21 is named "iNode21".
constexpr char kInodePrefix[] = "iNode";

// Finder info and BSD info of the items macOS makes itself.
constexpr uint32_t kSymlinkType = FourCC("slnk"), kSymlinkCreator = FourCC("rhap");
constexpr uint32_t kHardLinkType = FourCC("hlnk"), kHardLinkCreator = FourCC("hfs+");
constexpr uint16_t kHasBeenInitedFlag = 0x0100;
constexpr uint16_t kPrivateFolderFinderFlags = 0x5000;  // invisible, name locked
constexpr uint16_t kPrivateFolderLocation = 0x4000;     // far outside any window
// Set on link files and the private folder only; CommonFor leaves the owner flags of other items
// alone.
constexpr uint8_t kImmutableOwnerFlag = 0x02;
constexpr uint16_t kLinkFileMode = S_IFREG | 0444;
constexpr uint16_t kPrivateFolderMode = S_IFDIR;

// Upper limit of one transfer in WriteFork. It is a power of two, so a chunk cut off here is still
// a whole number of blocks for block sizes up to 4 MiB.
constexpr size_t kTransferBytes = 4u << 20;

// HFS dates are unsigned 32-bit seconds since 1904. The sum is made in 64 bits and then clamped,
// so a time before 1904 becomes 0 and one past the range becomes UINT32_MAX instead of wrapping.
// Nanoseconds are dropped.
uint32_t HFSDate(const timespec& t) {
  return uint32_t(std::clamp<int64_t>(int64_t(t.tv_sec) + kHFSDateUnixOffset, 0, UINT32_MAX));
}

// The pointer borrows the string's storage. Plans keep such pointers into the HostTree, so the
// tree must stay alive and unchanged until WriteEverything is done.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Rounds up: with 4096-byte blocks, 4097 bytes need 2 blocks, 4096 need 1 and 0 need none.
uint64_t BlocksFor(uint64_t bytes, uint32_t blockSize) { return (bytes + blockSize - 1) / blockSize; }

// The fork's extents without the empty descriptors that pad its record. At most eight come back,
// so a fork with overflow extents needs its full list from elsewhere (mCatalogExtents for the
// catalog).
ExtentList ExtentsOf(const HFSPlusForkData& fork) {
  ExtentList list;
  for (const HFSPlusExtentDescriptor& e : fork.extents)
    if (e.blockCount) list.push_back(e);
  return list;
}

// The extents from first on that one record holds (at most 8; the rest stay empty).
HFSPlusExtentRecord RecordAt(const ExtentList& extents, size_t first) {
  // Value-initialized, so slots past the end of the list stay zero. With 10 extents and first = 8,
  // the record gets extents 8 and 9 and six empty slots.
  HFSPlusExtentRecord record{};
  for (size_t i = 0; i < record.size() && first + i < extents.size(); ++i) record[i] = extents[first + i];
  return record;
}

}  // namespace

// A host file with several names becomes one Link plan for each name and a single Inode plan that
// holds the content. The PrivateFolder, which holds the inodes, has no host item.
enum class PlanKind { Folder, File, Symlink, Link, Inode, PrivateFolder };

// Content and place of one fork. PlanAttributes sets the size and the source, AllocateForks the
// extents, and WriteFork copies the bytes. A non-empty hostFile wins over memory.
struct VolumeWriter::ForkPlan {
  uint64_t logicalSize = 0;
  ExtentList extents;
  std::string hostFile;              // the fork's bytes are this host file's...
  const uint8_t* memory = nullptr;   // ...or logicalSize bytes here

  // The fork as a catalog or attribute record stores it: only the first eight extents, but
  // totalBlocks for the whole fork. The other extents must go into overflow records (BuildExtents,
  // BuildAttributes).
  HFSPlusForkData Data(uint32_t blockSize) const {
    HFSPlusForkData fork;
    fork.logicalSize = logicalSize;
    fork.totalBlocks = uint32_t(BlocksFor(logicalSize, blockSize));
    fork.extents = RecordAt(extents, 0);
    return fork;
  }
};

// One extended attribute. The value belongs to the HostTree and is only pointed to; fork stays
// empty when the value fits inline.
struct VolumeWriter::AttributePlan {
  HFSName name;
  const std::string* value = nullptr;
  bool inlineData = true;
  ForkPlan fork;  // large values
};

// One catalog item to be made. Plans refer to each other by index into mPlans, so the vector may
// grow but must not be reordered or have entries removed.
struct VolumeWriter::ItemPlan {
  PlanKind kind = PlanKind::File;
  int host = -1;         // the host item (an inode's first name); -1 for the private folder
  std::string path;      // for messages
  uint32_t id = 0;
  uint32_t parentID = 0;
  HFSName name;
  ForkPlan data, resource;
  std::vector<AttributePlan> attributes;
  // Indexes into mPlans, not catalog IDs; the number of them gives the folder's valence in
  // BuildCatalog.
  std::vector<int> children;  // folders: plans of the entries
  uint32_t inodeID = 0;       // links: the inode file's ID; inodes: their link count in linkCount
  uint32_t linkCount = 0;
  uint32_t firstLink = 0;     // inodes
  // Catalog IDs of the neighbouring links, 0 at either end of the chain.
  uint32_t previousLink = 0;  // links: the chain of the inode's links
  uint32_t nextLink = 0;

  bool IsFolder() const { return kind == PlanKind::Folder || kind == PlanKind::PrivateFolder; }
};

// The order matters: the header gives the block size, forks and tree geometries that the later
// steps use. ReadCatalog must have accepted the volume as empty before the allocator starts from
// its bitmap.
VolumeWriter::VolumeWriter(const std::string& bsdName, uint32_t fragmentBlocks)
    : mDevice(bsdName.c_str()), mFragmentBlocks(fragmentBlocks) {
  ReadVolumeHeader();
  CheckJournal();
  ReadCatalog();
  mAllocator = std::make_unique<BlockAllocator>(ReadAllocationFile(), mTotalBlocks, mFragmentBlocks);
}

// Defined here because the plan types held in mPlans are complete only in this file.
VolumeWriter::~VolumeWriter() = default;

// Loads the header and refuses a volume that is not plain, whole, cleanly unmounted and empty.
// mHeader stays in host byte order, hence LoadU32 here; WriteVolumeHeaders swaps a copy back.
void VolumeWriter::ReadVolumeHeader() {
  const StatusCode status = ReadPrimaryVolumeHeader(mDevice, &mHeader, nullptr);
  // Success is the wrong answer here: it means a classic HFS header was found. A plain HFS Plus
  // volume is reported as kNoHFSHeaderErr, and the signature test below then decides.
  if (status == kNoErr) throw PopulateError("the image holds an HFS volume or an HFS wrapper, not a plain HFS Plus volume");
  if (status != kNoHFSHeaderErr) ThrowOnError(status, "reading the volume header");
  const uint8_t* h = mHeader.bytes;
  const uint16_t signature = VolumeInfoSignature(mHeader);
  if (signature != vhdr::kHFSPlusSignature && signature != vhdr::kHFSXSignature)
    throw PopulateError("the image holds no HFS Plus volume");
  if (!IsPlausibleHFSPlusHeader(h)) throw PopulateError("the HFS Plus volume header is damaged");
  mHFSX = signature == vhdr::kHFSXSignature;
  mBlockSize = LoadU32(h + vhdr::kBlockSize);
  mTotalBlocks = LoadU32(h + vhdr::kTotalBlocks);
  if (!IsPowerOfTwo(mBlockSize)) throw PopulateError("the volume's block size is not a power of two");
  const uint32_t attributes = LoadU32(h + vhdr::kAttributes);
  if (!(attributes & kVolumeUnmountedMask) || (attributes & kVolumeInconsistentMask))
    throw PopulateError("the volume was not unmounted cleanly");

  uint64_t deviceSectors = 0;
  ThrowOnError(mDevice.GetSectorCount(&deviceSectors), "learning the size of the device");
  // Later sector numbers, the alternate header's at the volume's end included, come from
  // mTotalBlocks, so they must lie on the device. The product is made in 64 bits because it can
  // pass 4 GiB.
  if (uint64_t(mTotalBlocks) * mBlockSize > deviceSectors * kDiskSectorSize)
    throw PopulateError("the volume is larger than its image");

  mAllocationFork = LoadHFSPlusForkData(h + vhdr::kAllocationFile);
  mExtentsFork = LoadHFSPlusForkData(h + vhdr::kExtentsFile);
  mCatalogFork = LoadHFSPlusForkData(h + vhdr::kCatalogFile);
  mAttributesFork = LoadHFSPlusForkData(h + vhdr::kAttributesFile);
  for (const HFSPlusForkData* fork : {&mAllocationFork, &mExtentsFork, &mCatalogFork, &mAttributesFork}) {
    // A fresh volume's special files lie wholly in the header's extents.
    if (SumExtentBlocks(fork->extents) != fork->totalBlocks ||
        fork->logicalSize > uint64_t(fork->totalBlocks) * mBlockSize ||
        !IsValidExtentRecord(fork->extents, hfsplusext::kExtentsPerRecord, mTotalBlocks, mBlockSize, 0,
                             fork->logicalSize))
      throw PopulateError("a special file of the volume does not lie in its header's extents");
  }
  mExtentsGeometry = ReadTreeGeometry(mDevice, mExtentsFork, mBlockSize, "extents file");
  mCatalogGeometry = ReadTreeGeometry(mDevice, mCatalogFork, mBlockSize, "catalog file");
  mAttributesGeometry = ReadTreeGeometry(mDevice, mAttributesFork, mBlockSize, "attributes file");
  // This fill builds the extents and attributes trees from nothing, so records already in them
  // would be lost.
  if (mExtentsGeometry.leafRecords != 0) throw PopulateError("the volume is not empty: its extents file holds records");
  if (mAttributesGeometry.leafRecords != 0)
    throw PopulateError("the volume is not empty: its attributes file holds records");
  // HFS Plus volumes always fold case; HFSX volumes name their order in the catalog's header.
  mCatalogOrder = mHFSX && mCatalogGeometry.keyCompareType == bthdr::kBinaryCompare ? CompareBinaryCatalogKeys
                                                                                     : CompareCatalogKeys;
  // New items take their IDs from here upward. A value below 16 would hand out IDs reserved for
  // the volume's own files.
  mNextCatalogID = LoadU32(h + vhdr::kNextCatalogID);
  if (mNextCatalogID < kFirstUserCatalogID) throw PopulateError("the volume's next catalog node ID is damaged");
}

// Makes sure no journal replay is pending, since one would later put old blocks over those written
// here. Volumes without a journal pass at once.
void VolumeWriter::CheckJournal() {
  if (!(LoadU32(mHeader.bytes + vhdr::kAttributes) & kVolumeJournaledMask)) return;
  const uint32_t infoBlock = LoadU32(mHeader.bytes + vhdr::kJournalInfoBlock);
  if (infoBlock == 0 || infoBlock >= mTotalBlocks) throw PopulateError("the volume's journal info block is damaged");
  uint8_t info[kDiskSectorSize];
  // Turns an allocation block into a sector number: with 4096-byte blocks there are 8 sectors to a
  // block, so info block 2 is sector 16.
  ThrowOnError(mDevice.ReadSectors(info, uint64_t(infoBlock) * (mBlockSize / kDiskSectorSize), 1, nullptr, false),
               "reading the journal info block");
  // This sector comes raw from the disk and is big-endian, unlike mHeader, which is already in
  // host order.
  const uint32_t flags = LoadBE32(info + jnlinfo::kFlags);
  if (!(flags & jnlinfo::kJournalInFS)) throw PopulateError("the volume's journal is on another device");
  // A journal still to be initialized (as mkfs.hfsplus leaves it) holds nothing.
  if (flags & jnlinfo::kJournalNeedsInit) return;
  JournalAccess journal(mDevice);
  bool external = false;
  if (!journal.ReadJournalHeader(&external) || external) throw PopulateError("the volume's journal header cannot be used");
  if (journal.HasTransactions()) throw PopulateError("the volume's journal holds transactions not yet replayed");
}

// Walks all leaf records and accepts just the root folder, its thread, and the journal's files
// with their threads; anything else means the volume is not empty. The accepted records are kept
// byte for byte for BuildCatalog, except the root folder's, which is built anew with its new
// valence.
void VolumeWriter::ReadCatalog() {
  const uint64_t sectorsPerBlock = mBlockSize / kDiskSectorSize;
  DiskFileIOClass file;
  // Sectors still to be mapped. The last extent may reach past the logical size, so each one is
  // trimmed to what remains.
  uint64_t remaining = mCatalogFork.logicalSize / kDiskSectorSize;
  for (const HFSPlusExtentDescriptor& e : ExtentsOf(mCatalogFork)) {
    if (remaining == 0) break;
    const DiskExtent extent{e.startBlock * sectorsPerBlock, std::min<uint64_t>(e.blockCount * sectorsPerBlock, remaining)};
    // The first extent opens the file and the following ones are appended, so they must come in
    // fork order.
    ThrowOnError(file.IsOpen() ? file.AppendExtent(extent) : file.Open(mDevice, extent, false),
                 "opening the catalog file");
    remaining -= extent.sectorCount;
  }
  DiskFileBTreeClass tree;
  ThrowOnError(tree.AttachFileIO(&file), "opening the catalog file");
  ThrowOnError(tree.Open(mCatalogOrder, HFSNodeCheckCatalog), "opening the catalog B-tree");

  const bool journaled = LoadU32(mHeader.bytes + vhdr::kAttributes) & kVolumeJournaledMask;
  std::vector<uint32_t> journalFileIDs;
  bool rootFound = false, rootThreadFound = false;
  std::vector<uint8_t> key(kBTreeMaxKeyBufferSize), data(mCatalogGeometry.nodeSize);
  uint16_t size = 0;
  uint32_t seen = 0;
  // The walk starts at the first record with the large negative selector and then goes on one
  // record at a time with 1.
  StatusCode status = tree.GetRecord(-0x7FFF, key.data(), data.data(), uint16_t(data.size()), &size, nullptr, nullptr);
  for (; status == kNoErr; status = tree.GetRecord(1, key.data(), data.data(), uint16_t(data.size()), &size, nullptr, nullptr)) {
    // The count ends the walk if damaged node links lead in a circle, and the size test makes sure
    // the record type and the fields of a thread can be read.
    if (++seen > mCatalogGeometry.leafRecords || size > data.size() || size < hfspluscat::kThreadMinSize)
      throw PopulateError("the catalog's records do not agree with its header");
    const uint32_t parentID = LoadU32(key.data() + hfskey::kPlusCatParentID);
    // Clamped so that a damaged length cannot make the loop below read past the longest legal
    // name.
    const uint16_t nameLength = std::min<uint16_t>(LoadU16(key.data() + hfskey::kPlusCatNameLength), hfskey::kMaxHFSPlusNameLength);
    HFSName name(nameLength, u'\0');
    for (uint16_t i = 0; i < nameLength; ++i) name[i] = LoadU16(key.data() + hfskey::kPlusCatName + 2 * i);
    const int16_t type = int16_t(LoadU16(data.data()));
    // The key length field does not count its own two bytes. A thread key with a length of 6
    // (parent ID and empty name) is therefore 8 bytes.
    const TreeBytes keyBytes(key.begin(), key.begin() + 2 + LoadU16(key.data()));
    const TreeBytes dataBytes(data.begin(), data.begin() + size);

    if (parentID == hfsid::kRootParentID && type == hfspluscat::kFolderRecord && size >= hfspluscat::kFolderRecordSize &&
        LoadU32(data.data() + hfspluscat::kFolderID) == hfsid::kRootFolderID) {
      rootFound = true;
      // PlanItems gives the new root folder record this name, so the volume keeps the one it was
      // made with.
      mVolumeName = name;
      continue;
    }
    if (parentID == hfsid::kRootFolderID && name.empty() && type == hfspluscat::kFolderThreadRecord) {
      rootThreadFound = true;
      mKeptRecords.push_back({keyBytes, dataBytes});
      continue;
    }
    const bool journalFile =
        journaled && parentID == hfsid::kRootFolderID && type == hfspluscat::kFileRecord &&
        size >= hfspluscat::kFileRecordSize &&
        std::any_of(std::begin(kJournalFileNames), std::end(kJournalFileNames),
                    [&](const char* n) { return name == NameFromASCII(n); });
    if (journalFile) {
      // Remembered for the thread test below. Records are sorted by parent ID and a thread is
      // keyed by its file's own ID, so the file record in folder 2 is met before the thread.
      journalFileIDs.push_back(LoadU32(data.data() + hfspluscat::kFileID));
      // These names still take part in the collision check and count in the root folder's valence.
      mKeptRootNames.push_back(name);
      mKeptRecords.push_back({keyBytes, dataBytes});
      continue;
    }
    if (type == hfspluscat::kFileThreadRecord && name.empty() &&
        std::find(journalFileIDs.begin(), journalFileIDs.end(), parentID) != journalFileIDs.end()) {
      mKeptRecords.push_back({keyBytes, dataBytes});
      continue;
    }
    throw PopulateError("the volume is not empty: its catalog holds " +
                        (name.empty() ? "the thread of item " + std::to_string(parentID)
                                      : "\"" + NameForMessages(name) + "\" in folder " + std::to_string(parentID)));
  }
  // Running out of records is the normal end of the walk; any other status is a real error.
  if (status != kBTRecordNotFoundErr) ThrowOnError(status, "reading the catalog");
  ThrowOnError(tree.Close(), "closing the catalog");
  if (!rootFound || !rootThreadFound) throw PopulateError("the catalog has no root folder");
  // The header must agree with the walk: its file count covers the journal's files and nothing
  // else, and its folder count leaves out the root folder.
  if (LoadU32(mHeader.bytes + vhdr::kFileCount) != mKeptRootNames.size() || LoadU32(mHeader.bytes + vhdr::kFolderCount) != 0)
    throw PopulateError("the volume is not empty: its header counts files or folders");
}

// Reads whole blocks and then cuts the result to the logical size. The buffer is large enough
// because ReadVolumeHeader has checked that the extents add up to totalBlocks.
std::vector<uint8_t> VolumeWriter::ReadAllocationFile() {
  std::vector<uint8_t> bitmap(size_t(uint64_t(mAllocationFork.totalBlocks) * mBlockSize));
  size_t at = 0;
  for (const HFSPlusExtentDescriptor& e : ExtentsOf(mAllocationFork)) {
    const uint64_t sectorsPerBlock = mBlockSize / kDiskSectorSize;
    ThrowOnError(mDevice.ReadSectors(bitmap.data() + at, e.startBlock * sectorsPerBlock, e.blockCount * sectorsPerBlock,
                                     nullptr, false),
                 "reading the allocation file");
    at += size_t(e.blockCount) * mBlockSize;
  }
  bitmap.resize(size_t(mAllocationFork.logicalSize));
  return bitmap;
}

// Planning, allocation and tree building all happen in memory, so a name collision or a lack of
// space is reported before anything is written. The volume headers go last. Call it once for each
// writer: plans, IDs and tree files pile up in members.
void VolumeWriter::Populate(const HostTree& tree) {
  // As macOS keeps them: the root folder was created when the volume was (the header's date is
  // local time, the catalog's UTC), and the private folder and the hard-link files carry the
  // root folder's creation date.
  mRootCreateDate = LocalToUTCHFSDate(LoadU32(mHeader.bytes + vhdr::kCreateDate));
  mPrivateFolderDate = mRootCreateDate;
  // Taken once, so all items of one run carry the same date.
  mDateAdded = uint32_t(time(nullptr));
  PlanItems(tree);
  CheckNameCollisions();
  PlanAttributes(tree);
  // Must come before BuildCatalog, which copies the fork extents into the records.
  AllocateForks();

  TreeBuilder catalog(mCatalogGeometry, mCatalogOrder, HFSNodeCheckCatalog, "catalog file");
  TreeBuilder extents(mExtentsGeometry, CompareHFSPlusExtentKeys, HFSNodeCheckExtents, "extents file");
  TreeBuilder attributes(mAttributesGeometry, CompareAttributeKeys, HFSNodeCheckAttributes, "attributes file");
  BuildCatalog(catalog, tree);
  // The catalog is placed first: with fragmented forks its own overflow extents go into the
  // extents file.
  PlaceTree(catalog, mCatalogFork, "catalog file");
  // Needs the catalog's final extents from PlaceTree, and must itself be finished before the
  // extents tree is laid out.
  BuildExtents(extents);
  BuildAttributes(attributes);
  PlaceTree(extents, mExtentsFork, "extents file");
  PlaceTree(attributes, mAttributesFork, "attributes file");

  // The bitmap written here has to include the blocks the trees took in PlaceTree, so this cannot
  // move up.
  WriteEverything();
  WriteVolumeHeaders();
}

// Gives each item its ID, parent and name, and links the plans to each other. Forks and attributes
// follow in PlanAttributes.
void VolumeWriter::PlanItems(const HostTree& tree) {
  // Stops at UINT32_MAX instead of wrapping round to the reserved IDs. The counter's final value
  // goes into the volume header.
  auto newID = [this] {
    if (mNextCatalogID == UINT32_MAX) throw PopulateError("the volume has run out of catalog node IDs");
    return mNextCatalogID++;
  };
  // Maps a host item's index to its plan's index. The two differ when there are hard links: the
  // private folder takes plan 1, so host item 1 becomes plan 2.
  std::vector<int> planOfHost(tree.items.size(), -1);
  ItemPlan root;
  root.kind = PlanKind::Folder;
  root.host = 0;
  root.path = tree.items[0].path;
  root.id = hfsid::kRootFolderID;
  root.parentID = hfsid::kRootParentID;
  root.name = mVolumeName;
  mPlans.push_back(std::move(root));
  planOfHost[0] = 0;

  // The private folder is made only when there is something to put in it. It takes the first new
  // ID, before the host's own items.
  if (!tree.linkGroups.empty()) {
    ItemPlan folder;
    folder.kind = PlanKind::PrivateFolder;
    folder.path = "the private folder of hard links";
    folder.id = newID();
    folder.parentID = hfsid::kRootFolderID;
    folder.name = kPrivateFolderName;
    mPrivateFolder = int(mPlans.size());
    mPlans[0].children.push_back(mPrivateFolder);
    mPlans.push_back(std::move(folder));
  }

  // The scan lists every folder before its entries.
  for (size_t i = 1; i < tree.items.size(); ++i) {
    const HostItem& item = tree.items[i];
    ItemPlan plan;
    plan.host = int(i);
    plan.path = item.path;
    plan.kind = item.kind == HostKind::Folder    ? PlanKind::Folder
                : item.kind == HostKind::Symlink ? PlanKind::Symlink
                : item.linkGroup >= 0            ? PlanKind::Link
                                                 : PlanKind::File;
    plan.id = newID();
    const int parent = planOfHost[size_t(item.parent)];
    plan.parentID = mPlans[size_t(parent)].id;
    plan.name = CatalogNameFromHost(item.name, item.path);
    // The index the plan is about to get; it must be taken before the push_back below.
    planOfHost[i] = int(mPlans.size());
    mPlans[size_t(parent)].children.push_back(planOfHost[i]);
    mPlans.push_back(std::move(plan));
  }

  // One inode file per multiply linked host file, its links chained in the order found.
  for (const std::vector<int>& names : tree.linkGroups) {
    ItemPlan inode;
    inode.kind = PlanKind::Inode;
    // All names of the group are one host file, so the first can stand for its content, metadata
    // and attributes.
    inode.host = names.front();
    inode.path = tree.items[size_t(names.front())].path;
    inode.id = newID();
    inode.parentID = mPlans[size_t(mPrivateFolder)].id;
    inode.name = NameFromASCII(kInodePrefix + std::to_string(inode.id));
    inode.linkCount = uint32_t(names.size());
    auto linkID = [&](size_t k) { return mPlans[size_t(planOfHost[size_t(names[k])])].id; };
    inode.firstLink = linkID(0);
    // For links with IDs 20, 21 and 22, the previous links become 0, 20, 21 and the next links 21,
    // 22, 0.
    for (size_t k = 0; k < names.size(); ++k) {
      // This reference into mPlans holds only because nothing is appended inside the loop; the
      // inode is added after it.
      ItemPlan& link = mPlans[size_t(planOfHost[size_t(names[k])])];
      link.inodeID = inode.id;
      link.previousLink = k > 0 ? linkID(k - 1) : 0;
      link.nextLink = k + 1 < names.size() ? linkID(k + 1) : 0;
    }
    mPlans[size_t(mPrivateFolder)].children.push_back(int(mPlans.size()));
    mPlans.push_back(std::move(inode));
  }
}

// Finds names the volume's key order treats as equal, such as "Readme" and "README" where case is
// folded. Sorting each folder's keys by that same order puts equal ones side by side, so comparing
// neighbours is enough.
void VolumeWriter::CheckNameCollisions() {
  struct Entry {
    TreeBytes key;
    std::string what;
  };
  for (const ItemPlan& folder : mPlans) {
    if (!folder.IsFolder()) continue;
    std::vector<Entry> entries;
    for (int child : folder.children) {
      const ItemPlan& plan = mPlans[size_t(child)];
      entries.push_back({CatalogKey(folder.id, plan.name), plan.path});
    }
    // The journal's files have no plan but share the root folder, so a host file named ".journal"
    // must be caught here too.
    if (folder.id == hfsid::kRootFolderID)
      for (const HFSName& name : mKeptRootNames)
        entries.push_back({CatalogKey(folder.id, name), "the journal's file " + NameForMessages(name)});
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& a, const Entry& b) { return mCatalogOrder(a.key.data(), b.key.data()) < 0; });
    for (size_t i = 1; i < entries.size(); ++i) {
      if (mCatalogOrder(entries[i - 1].key.data(), entries[i].key.data()) != 0) continue;
      throw PopulateError("the names of " + entries[i - 1].what + " and " + entries[i].what +
                          " are one name on this volume (" +
                          (mCatalogOrder == CompareCatalogKeys ? "case-insensitive order" : "binary order") + ")");
    }
  }
}

// Sets the size and source of every fork without reading or copying content. The plans end up
// pointing into the HostTree.
void VolumeWriter::PlanAttributes(const HostTree& tree) {
  const size_t largestInline = MaxInlineAttributeSize(mAttributesGeometry.nodeSize);
  for (ItemPlan& plan : mPlans) {
    // A link file keeps nothing of its own: its inode has the data, fork and attributes.
    if (plan.host < 0 || plan.kind == PlanKind::Link) continue;
    const HostItem& item = tree.items[size_t(plan.host)];
    if (plan.kind == PlanKind::File || plan.kind == PlanKind::Inode) {
      // The size as the scan saw it. WriteFork copies exactly this many bytes: a file that has
      // shrunk since is an error, and bytes added since are left out.
      plan.data.logicalSize = uint64_t(item.info.st_size);
      plan.data.hostFile = item.path;
    } else if (plan.kind == PlanKind::Symlink) {
      plan.data.logicalSize = item.linkTarget.size();
      plan.data.memory = Bytes(item.linkTarget);
    }
    if (item.hasResourceFork) {
      plan.resource.logicalSize = item.resourceFork.size();
      plan.resource.memory = Bytes(item.resourceFork);
    }
    for (const HostAttribute& attribute : item.attributes) {
      AttributePlan a;
      a.name = AttributeNameFromHost(attribute.name, item.path);
      a.value = &attribute.value;
      // Larger values get blocks of their own, because a record has to fit in a node. For inline
      // values the fork stays at size 0 and takes no blocks.
      a.inlineData = attribute.value.size() <= largestInline;
      if (!a.inlineData) {
        a.fork.logicalSize = attribute.value.size();
        a.fork.memory = Bytes(attribute.value);
      }
      plan.attributes.push_back(std::move(a));
    }
  }
}

// Adds up the need of all forks first, so a volume that is too small is reported with totals
// before any block is taken. Inline attributes and link files add 0.
void VolumeWriter::AllocateForks() {
  uint64_t needed = 0;
  for (const ItemPlan& plan : mPlans) {
    needed += BlocksFor(plan.data.logicalSize, mBlockSize) + BlocksFor(plan.resource.logicalSize, mBlockSize);
    for (const AttributePlan& a : plan.attributes) needed += BlocksFor(a.fork.logicalSize, mBlockSize);
  }
  if (needed > mAllocator->FreeBlocks())
    throw PopulateError("the volume is too full: the files need " + std::to_string(needed) +
                        " allocation blocks and " + std::to_string(mAllocator->FreeBlocks()) + " are free");
  for (ItemPlan& plan : mPlans) {
    plan.data.extents = mAllocator->AllocateFork(BlocksFor(plan.data.logicalSize, mBlockSize), "the data of " + plan.path);
    plan.resource.extents =
        mAllocator->AllocateFork(BlocksFor(plan.resource.logicalSize, mBlockSize), "the resource fork of " + plan.path);
    for (AttributePlan& a : plan.attributes)
      a.fork.extents = mAllocator->AllocateFork(BlocksFor(a.fork.logicalSize, mBlockSize),
                                                "an attribute of " + plan.path);
  }
}

// The fields that file and folder records share. It also collects the name's script in mEncodings,
// so it has to run for each plan before WriteVolumeHeaders.
CatalogCommon VolumeWriter::CommonFor(const ItemPlan& plan, const HostTree& tree) {
  CatalogCommon c;
  if (plan.kind == PlanKind::Link || plan.kind == PlanKind::PrivateFolder) {
    // macOS dates both after the private folder's creation and makes them immutable.
    std::fill(std::begin(c.dates), std::begin(c.dates) + 4, mPrivateFolderDate);
    c.ownerFlags = kImmutableOwnerFlag;
    if (plan.kind == PlanKind::Link) {
      c.flags = kThreadExistsFlag | kHasLinkChainFlag;
      // A link file has no owner or group of its own; these two fields hold its neighbours in the
      // link chain instead.
      c.ownerID = plan.previousLink;
      c.groupID = plan.nextLink;
      c.fileMode = kLinkFileMode;
      // The meaning of this field depends on the item: the inode's ID for a link, the link count
      // for an inode, 0 for the root folder and 1 otherwise.
      c.special = plan.inodeID;
      StoreBE32(c.finderInfo + finderinfo::kFileType, kHardLinkType);
      StoreBE32(c.finderInfo + finderinfo::kFileCreator, kHardLinkCreator);
      StoreBE16(c.finderInfo + finderinfo::kFlags, kHasBeenInitedFlag);
    } else {
      c.flags = kHasFolderCountFlag;
      c.fileMode = kPrivateFolderMode;
      c.special = 1;
      StoreBE16(c.finderInfo + finderinfo::kFlags, kPrivateFolderFinderFlags);
      StoreBE16(c.finderInfo + finderinfo::kLocation, kPrivateFolderLocation);
      StoreBE16(c.finderInfo + finderinfo::kLocation + 2, kPrivateFolderLocation);
    }
  } else {
    const HostItem& item = tree.items[size_t(plan.host)];
    const struct stat& st = item.info;
    // Linux keeps no creation time: the content's modification time stands in for it.
    c.dates[0] = plan.id == hfsid::kRootFolderID ? mRootCreateDate : HFSDate(st.st_mtim);
    // The four dates are creation, content change, attribute change and last access, in that
    // order.
    c.dates[1] = HFSDate(st.st_mtim);
    c.dates[2] = HFSDate(st.st_ctim);
    c.dates[3] = HFSDate(st.st_atim);
    c.ownerID = st.st_uid;
    c.groupID = st.st_gid;
    // The type and permission bits fit in 16 bits: a regular file with mode 0644 gives 0x81A4.
    c.fileMode = uint16_t(st.st_mode);
    c.special = plan.kind == PlanKind::Inode ? plan.linkCount : plan.id == hfsid::kRootFolderID ? 0 : 1;
    // Copied first, so that the symlink type and the date added below overwrite the host's values
    // in the same bytes.
    if (item.hasFinderInfo) std::memcpy(c.finderInfo, item.finderInfo.data(), sizeof c.finderInfo);
    if (plan.kind == PlanKind::Symlink) {
      StoreBE32(c.finderInfo + finderinfo::kFileType, kSymlinkType);
      StoreBE32(c.finderInfo + finderinfo::kFileCreator, kSymlinkCreator);
    }
    if (plan.kind == PlanKind::Folder) {
      // BuildCatalog reads this flag back and stores a subfolder count only where it is set. The
      // private folder has it on plain HFS Plus as well.
      if (mHFSX) c.flags |= kHasFolderCountFlag;
    } else {
      c.flags |= kThreadExistsFlag;
    }
    if (plan.kind == PlanKind::Inode) c.flags |= kHasLinkChainFlag;
    // macOS notes when it put an item in its folder, on everything but the root folder and
    // symbolic links (libfshfs refuses to show an item without it).
    if (plan.id != hfsid::kRootFolderID && plan.kind != PlanKind::Symlink) {
      c.flags |= kHasDateAddedFlag;
      StoreBE32(c.finderInfo + kDateAddedOffset, mDateAdded);
    }
    if (!plan.attributes.empty()) c.flags |= kHasAttributesFlag;
  }
  c.textEncoding = PickTextEncoding(reinterpret_cast<const uint16_t*>(plan.name.data()), plan.name.size());
  const uint32_t script = TextEncodingToScript(c.textEncoding);
  // The bitmap has 64 bits, and shifting by 64 or more would be undefined. Script 0 sets the
  // lowest bit.
  if (script < 64) mEncodings |= uint64_t(1) << script;
  return c;
}

// Adds the kept records and then, for each plan, its own record and its thread. They go in by plan
// order, not key order.
void VolumeWriter::BuildCatalog(TreeBuilder& catalog, const HostTree& tree) {
  for (const KeptRecord& r : mKeptRecords) catalog.Insert(r.key, r.data, "a record of the journal's files");
  for (const ItemPlan& plan : mPlans) {
    const CatalogCommon common = CommonFor(plan, tree);
    TreeBytes record;
    if (plan.IsFolder()) {
      // Valence counts all entries, folders only the subfolders. A root folder with two files, one
      // folder, the private folder and two journal files has a valence of 6 and a folder count of
      // 2.
      uint32_t valence = uint32_t(plan.children.size()), folders = 0;
      for (int child : plan.children) folders += mPlans[size_t(child)].IsFolder() ? 1 : 0;
      if (plan.id == hfsid::kRootFolderID) valence += uint32_t(mKeptRootNames.size());
      record = FolderRecord(common, plan.id, valence, (common.flags & kHasFolderCountFlag) ? folders : 0);
    } else {
      // Link files were skipped by PlanAttributes, so both their forks are stored empty here.
      record = FileRecord(common, plan.id, plan.kind == PlanKind::Inode ? plan.firstLink : 0,
                          plan.data.Data(mBlockSize), plan.resource.Data(mBlockSize));
    }
    catalog.Insert(CatalogKey(plan.parentID, plan.name), record, "the record of " + plan.path);
    // The root folder's thread is the volume's own and stays as it was.
    if (plan.id != hfsid::kRootFolderID)
      catalog.Insert(CatalogKey(plan.id, HFSName()), ThreadRecord(plan.IsFolder(), plan.parentID, plan.name),
                     "the thread of " + plan.path);
  }
}

void VolumeWriter::BuildExtents(TreeBuilder& extents) {
  // Extents past the eighth of a fork go into records keyed by the fork's block they start at.
  auto overflow = [&](const ItemPlan& plan, const ForkPlan& fork, uint8_t forkType) {
    // The first eight extents are in the catalog record, so the first overflow record starts after
    // their blocks. With ten extents of 4 blocks each, one record is added, keyed by block 32 and
    // holding the last two.
    uint32_t startBlock = uint32_t(SumExtentBlocks(RecordAt(fork.extents, 0)));
    for (size_t first = hfsplusext::kExtentsPerRecord; first < fork.extents.size(); first += hfsplusext::kExtentsPerRecord) {
      const HFSPlusExtentRecord record = RecordAt(fork.extents, first);
      extents.Insert(ExtentKey(forkType, plan.id, startBlock), ExtentsRecord(record),
                     "an extents record of " + plan.path);
      startBlock += uint32_t(SumExtentBlocks(record));
    }
  };
  for (const ItemPlan& plan : mPlans) {
    overflow(plan, plan.data, hfskey::kDataForkType);
    overflow(plan, plan.resource, hfskey::kResourceForkType);
  }
  // Only PlaceTree fills mCatalogExtents, and only when a fragmented catalog grew. The header
  // holds the first eight extents, the records made here the rest.
  if (mCatalogExtents.size() > hfsplusext::kExtentsPerRecord) {
    ItemPlan catalogFile;
    catalogFile.id = hfsid::kCatalogFileID;
    catalogFile.path = "the catalog file";
    ForkPlan catalogFork;
    catalogFork.extents = mCatalogExtents;
    overflow(catalogFile, catalogFork, hfskey::kDataForkType);
  }
}

// An inline value is a single record. A large one has a fork record at start block 0 with its
// first eight extents, and further records keyed by the fork block they start at. These stay in
// the attributes file and never go through BuildExtents.
void VolumeWriter::BuildAttributes(TreeBuilder& attributes) {
  for (const ItemPlan& plan : mPlans) {
    for (const AttributePlan& a : plan.attributes) {
      const std::string what = "the attribute " + NameForMessages(a.name) + " of " + plan.path;
      if (a.inlineData) {
        attributes.Insert(AttributeKey(plan.id, 0, a.name), InlineAttributeRecord(*a.value), what);
        continue;
      }
      attributes.Insert(AttributeKey(plan.id, 0, a.name), ForkAttributeRecord(a.fork.Data(mBlockSize)), what);
      uint32_t startBlock = uint32_t(SumExtentBlocks(RecordAt(a.fork.extents, 0)));
      for (size_t first = hfsplusext::kExtentsPerRecord; first < a.fork.extents.size();
           first += hfsplusext::kExtentsPerRecord) {
        const HFSPlusExtentRecord record = RecordAt(a.fork.extents, first);
        attributes.Insert(AttributeKey(plan.id, startBlock, a.name), AttributeExtentsRecord(record), what);
        startBlock += uint32_t(SumExtentBlocks(record));
      }
    }
  }
}

void VolumeWriter::PlaceTree(TreeBuilder& tree, HFSPlusForkData& fork, const std::string& what) {
  // The file grows by whole clumps where the clump is a whole number of blocks and nodes.
  const uint64_t nodeSize = tree.NodeSize();
  // With 4096-byte blocks, 8192-byte nodes and a 65536-byte clump, the file grows by 65536. A
  // clump of 0 passes the remainder test but not the size test, so growth stays at 8192.
  uint64_t growth = std::max<uint64_t>(mBlockSize, nodeSize);
  if (fork.clumpSize % growth == 0 && fork.clumpSize > growth) growth = fork.clumpSize;
  std::vector<uint8_t> bytes = tree.LayOut(fork.logicalSize, growth);
  const uint64_t blocks = BlocksFor(bytes.size(), mBlockSize);
  // The catalog is recognized by address, so callers must pass the member itself and not a copy.
  if (blocks > fork.totalBlocks && &fork == &mCatalogFork && mFragmentBlocks > 0) {
    // Fragmented forks fragment the catalog too: it grows in runs of the fragment size, and
    // the extents past its eighth go into overflow records.
    ExtentList grown = ExtentsOf(fork);
    const ExtentList added = mAllocator->AllocateFork(blocks - fork.totalBlocks, "the " + what);
    grown.insert(grown.end(), added.begin(), added.end());
    // The complete list is kept because the fork record below holds only eight extents.
    // BuildExtents and WriteEverything both rely on it.
    mCatalogExtents = grown;
    fork.extents = RecordAt(grown, 0);
    fork.totalBlocks = uint32_t(blocks);
  } else if (blocks > fork.totalBlocks) {
    // Outside the fragmented catalog case there are no overflow records for a tree file, so its
    // extents are limited to the eight the header can hold.
    const ExtentList grown = mAllocator->Grow(ExtentsOf(fork), uint32_t(blocks - fork.totalBlocks),
                                              hfsplusext::kExtentsPerRecord, "the " + what);
    fork.extents = RecordAt(grown, 0);
    fork.totalBlocks = uint32_t(blocks);
  }
  fork.logicalSize = bytes.size();
  // Keeps the member's address, by which WriteEverything tells the catalog from the other trees.
  mTreeFiles.emplace_back(&fork, std::move(bytes));
}

// Writes contents first, then the trees and the allocation file. The flush at the end comes before
// Populate goes on to the volume headers that refer to all this.
void VolumeWriter::WriteEverything() {
  BlockWriter writer(mDevice, mBlockSize, *mAllocator);
  for (const ItemPlan& plan : mPlans) {
    WriteFork(writer, plan.data, "the data of " + plan.path);
    WriteFork(writer, plan.resource, "the resource fork of " + plan.path);
    for (const AttributePlan& a : plan.attributes)
      if (!a.inlineData) WriteFork(writer, a.fork, "an attribute of " + plan.path);
  }
  for (const auto& [fork, bytes] : mTreeFiles) {
    ForkPlan file;
    file.logicalSize = bytes.size();
    // The header's extents would cut a fragmented catalog off after the eighth, so the full list
    // is used when there is one.
    file.extents = fork == &mCatalogFork && !mCatalogExtents.empty() ? mCatalogExtents : ExtentsOf(*fork);
    file.memory = bytes.data();
    WriteFork(writer, file, "a B-tree file");
  }
  ForkPlan allocation;
  allocation.logicalSize = mAllocator->Bitmap().size();
  // The allocation file is rewritten where it lies; its fork never grows.
  allocation.extents = ExtentsOf(mAllocationFork);
  allocation.memory = mAllocator->Bitmap().data();
  WriteFork(writer, allocation, "the allocation file");
  writer.Flush();
}

// Copies one fork into its extents in order, from the host file or from memory. An empty fork is
// skipped before its host file is opened.
void VolumeWriter::WriteFork(BlockWriter& writer, const ForkPlan& fork, const std::string& what) {
  if (fork.logicalSize == 0) return;
  int fd = -1;
  if (!fork.hostFile.empty()) {
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the scan.
    fd = open(fork.hostFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PopulateError("cannot open " + fork.hostFile + ": " + std::strerror(errno));
  }
  // Closes the file on the throwing paths too; a descriptor of -1, for forks in memory, is left
  // alone.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  // No larger than the fork: most forks are small, and a zeroed 4 MiB buffer for each is slow.
  std::vector<uint8_t> buffer(fd >= 0 ? size_t(std::min<uint64_t>(kTransferBytes, fork.logicalSize)) : 0);
  uint64_t offset = 0;
  for (const HFSPlusExtentDescriptor& e : fork.extents) {
    uint32_t block = e.startBlock;
    uint64_t room = uint64_t(e.blockCount) * mBlockSize;
    while (room > 0 && offset < fork.logicalSize) {
      // A 5000-byte fork in two separate 4096-byte blocks is copied as 4096 and then 904 bytes.
      const size_t chunk = size_t(std::min<uint64_t>({kTransferBytes, room, fork.logicalSize - offset}));
      const uint8_t* source = nullptr;
      if (fd >= 0) {
        size_t got = 0;
        // pread may return less than asked for, so it is repeated until the chunk is full. An
        // interrupted call is retried, and an end of file means the file has shrunk since the
        // scan.
        while (got < chunk) {
          const ssize_t n = pread(fd, buffer.data() + got, chunk - got, off_t(offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw PopulateError("cannot read " + fork.hostFile + ": " + std::strerror(errno));
          if (n == 0) throw PopulateError(fork.hostFile + " became shorter while it was copied");
          got += size_t(n);
        }
        source = buffer.data();
      } else {
        source = fork.memory + offset;
      }
      writer.Write(block, source, chunk);
      // A chunk that is not a whole number of blocks can only be the fork's last, so rounding up
      // never skips a block still to be filled.
      block += uint32_t(BlocksFor(chunk, mBlockSize));
      room -= std::min<uint64_t>(room, BlocksFor(chunk, mBlockSize) * mBlockSize);
      offset += chunk;
    }
  }
  // Reached with bytes left over when the extents hold less than the logical size.
  if (offset != fork.logicalSize) throw PopulateError(what + " does not fit its extents");
}

// Brings the header up to date with all that was placed and writes both copies. It runs last, when
// the allocator, the IDs and the tree forks have their final values.
void VolumeWriter::WriteVolumeHeaders() {
  uint32_t files = 0, folders = 0;
  for (const ItemPlan& plan : mPlans) {
    // The volume's counts leave out the root folder but include link files, inode files and the
    // private folder.
    if (plan.id == hfsid::kRootFolderID) continue;
    (plan.IsFolder() ? folders : files) += 1;
  }
  uint8_t* h = mHeader.bytes;
  // Added to the old count, which already covers the journal's files.
  StoreU32(h + vhdr::kFileCount, LoadU32(h + vhdr::kFileCount) + files);
  StoreU32(h + vhdr::kFolderCount, LoadU32(h + vhdr::kFolderCount) + folders);
  StoreU32(h + vhdr::kFreeBlocks, mAllocator->FreeBlocks());
  StoreU32(h + vhdr::kNextAllocation, mAllocator->NextAllocation());
  StoreU32(h + vhdr::kNextCatalogID, mNextCatalogID);
  StoreU32(h + vhdr::kWriteCount, LoadU32(h + vhdr::kWriteCount) + 1);
  StoreU32(h + vhdr::kModifyDate, GetCurrentLocalHFSDate());
  // Scripts already marked on the volume stay marked.
  StoreU64(h + vhdr::kEncodingsBitmap, LoadU64(h + vhdr::kEncodingsBitmap) | mEncodings);
  StoreHFSPlusForkData(h + vhdr::kExtentsFile, mExtentsFork);
  StoreHFSPlusForkData(h + vhdr::kCatalogFile, mCatalogFork);
  StoreHFSPlusForkData(h + vhdr::kAttributesFile, mAttributesFork);

  // Only the copy is swapped to disk order; mHeader stays in host order.
  VolumeInfoBlock disk = mHeader;
  ThrowOnError(SwapVolumeHeader(disk.bytes, kSwapHostToDisk), "converting the volume header");
  // The alternate header belongs 1024 bytes before the volume's end. With 25600 blocks of 4096
  // bytes there are 204800 sectors, and it goes into sector 204798.
  const uint64_t volumeSectors = uint64_t(mTotalBlocks) * mBlockSize / kDiskSectorSize;
  // The alternate header first: the primary one is what makes the volume new.
  ThrowOnError(mDevice.WriteSectors(disk.bytes, volumeSectors - 2, 1, nullptr, false),
               "writing the alternate volume header");
  ThrowOnError(mDevice.WriteSectors(disk.bytes, kPrimaryHeaderSector, 1, nullptr, false),
               "writing the volume header");
}

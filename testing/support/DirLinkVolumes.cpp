// Volumes with directory hard links made on the disk for the alias rewrite tests, read-backs
// of what the rewrite wrote, and the mounted state.
#include "DirLinkVolumes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeFileReader.h"
#include "volume/VolumeTrees.h"

namespace bwtest {
namespace {

constexpr uint16_t kLinkChainFlag = 0x20;
// The trailing carriage return is part of the folder's name, on the host and in the catalog alike.
constexpr char kDirLinkFolderName[] = ".HFS+ Private Directory Data\r";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path;
}

// The bytes repeat every 251, which does not divide 512, so neighbouring 512-byte blocks differ.
// Seed 1 starts 7, 38, 69; the next seed shifts each value by 7 modulo 251, which tells the files'
// contents apart.
std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 31 + size_t(seed) * 7) % 251);
  return bytes;
}

// Catalog key as stored on disk: key length, parent ID, name length, then UTF-16 units. The key
// length leaves out its own two bytes, so "Other" gives 6 + 10 = 16 in an 18-byte buffer.
std::vector<uint8_t> Key(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> key(8 + 2 * name.size());
  StoreU16(key.data(), uint16_t(6 + 2 * name.size()));
  StoreU32(key.data() + 2, parent);
  StoreU16(key.data() + 6, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + 8 + 2 * i, name[i]);
  return key;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Returns the record cut to its stored size, or an empty vector after recording a test failure, so
// a caller must test for empty before reading fields.
std::vector<uint8_t> Find(BTreeAbstractClass* catalog, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> record(kCatalogRecordBufferSize);
  uint16_t size = 0;
  const StatusCode status =
      catalog->SearchRecord(key.data(), 0, nullptr, record.data(), uint16_t(record.size()), &size, nullptr, nullptr);
  EXPECT_EQ(status, kNoErr);
  record.resize(status == kNoErr ? size : 0);
  return record;
}

void Replace(BTreeAbstractClass* catalog, const std::vector<uint8_t>& key, const std::vector<uint8_t>& record) {
  ASSERT_EQ(catalog->ReplaceRecord(key.data(), 0, record.data(), uint16_t(record.size()), nullptr), kNoErr);
}

// A folder's thread is keyed by the folder's own ID with an empty name and leads back to its
// parent and name. This builds only the data; the caller supplies that key.
std::vector<uint8_t> Thread(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> thread(hfspluscat::kThreadName + 2 * name.size(), 0);
  StoreU16(thread.data(), uint16_t(hfspluscat::kFolderThreadRecord));
  StoreU32(thread.data() + hfspluscat::kThreadParentID, parent);
  StoreU16(thread.data() + hfspluscat::kThreadNameLength, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(thread.data() + hfspluscat::kThreadName + 2 * i, name[i]);
  return thread;
}

}  // namespace

// Builds the tree on the host, lets hfsfixture populate copy it in, then edits the catalog
// directly to turn plain items into links. Checks here are EXPECT because ASSERT needs a function
// returning void; where going on would read a missing record, the image path is returned early
// with items only partly filled.
std::string MakeLinkedVolume(const TempDir& dir, int linkCount, LinkedItems* items) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  // The directory hard-link folder comes with the tree; "Shared" inside it is renamed later.
  const std::string privateHost = root + "/" + kDirLinkFolderName;
  EXPECT_EQ(mkdir(privateHost.c_str(), 0755), 0);
  EXPECT_EQ(mkdir((privateHost + "/Shared").c_str(), 0755), 0);
  WriteFile(privateHost + "/Shared/a.txt", Pattern(700, 1));
  WriteFile(privateHost + "/Shared/b.txt", Pattern(1500, 2));
  items->otherBytes = Pattern(kOtherSize, 3);
  WriteFile(root + "/Other", items->otherBytes);
  // Finder info of a directory link: type 'fdrp', creator 'MACS', the alias flag.
  std::string finderInfo = std::string("fdrpMACS") + std::string(24, '\0');
  finderInfo[8] = char(0x80);
  for (int i = 0; i < linkCount; ++i) {
    const std::string link = root + "/Link " + std::to_string(i);
    WriteFile(link, "");
    SetAttribute(link, "com.apple.FinderInfo", finderInfo);
    SetAttribute(link, "com.apple.ResourceFork", Pattern(kShortAliasSize, 10 + i));
  }
  const std::string image = dir / "aliases.img";
  MakeVolume(image, {.sizeBytes = 8ull << 20, .blockSize = 512, .name = kLinkedVolumeName});
  const CommandResult populate = RunHfsFixture({"populate", image, root});
  EXPECT_EQ(populate.exitCode, 0) << populate.err;

  LoopDevice loop(image);
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::HFSPlus), kNoErr);
  BTreeAbstractClass* catalog = trees.Catalog();
  const std::vector<uint8_t> privateFolder = Find(catalog, Key(2, Wide(kDirLinkFolderName)));
  EXPECT_FALSE(privateFolder.empty());
  if (privateFolder.empty()) return image;
  const uint32_t privateID = LoadU32(privateFolder.data() + hfspluscat::kFolderID);

  // "Shared" becomes "dir_N", with its thread following it.
  const std::vector<uint8_t> sharedKey = Key(privateID, u"Shared");
  std::vector<uint8_t> shared = Find(catalog, sharedKey);
  EXPECT_FALSE(shared.empty());
  if (shared.empty()) return image;
  items->inode = LoadU32(shared.data() + hfspluscat::kFolderID);
  const std::u16string inodeName = Wide("dir_" + std::to_string(items->inode));
  // The OR keeps flags already set. In this folder the special field holds the number of links,
  // while in each link file below it holds the inode's ID.
  StoreU16(shared.data() + hfspluscat::kFlags, LoadU16(shared.data() + hfspluscat::kFlags) | kLinkChainFlag);
  StoreU32(shared.data() + hfspluscat::kSpecial, uint32_t(linkCount));
  // The name is part of the key that orders the tree, so a rename takes a delete and an insert.
  // The record was copied out before, and its folder ID stays the same, so a.txt and b.txt remain
  // its children.
  EXPECT_EQ(catalog->DeleteRecord(sharedKey.data()), kNoErr);
  const std::vector<uint8_t> inodeKey = Key(privateID, inodeName);
  EXPECT_EQ(catalog->InsertRecord(inodeKey.data(), shared.data(), uint16_t(shared.size()), nullptr), kNoErr);
  // The thread is keyed by the folder's ID, which did not change, so replacing its data is enough.
  Replace(catalog, Key(items->inode, u""), Thread(privateID, inodeName));

  // Each link file points at the inode.
  for (int i = 0; i < linkCount; ++i) {
    const std::vector<uint8_t> key = Key(2, Wide("Link " + std::to_string(i)));
    std::vector<uint8_t> link = Find(catalog, key);
    // A failed lookup gives size 0 and is caught here too, so the stores below touch only a whole
    // file record.
    EXPECT_EQ(link.size(), hfspluscat::kFileRecordSize);
    if (link.size() != hfspluscat::kFileRecordSize) return image;
    StoreU16(link.data() + hfspluscat::kFlags, LoadU16(link.data() + hfspluscat::kFlags) | kLinkChainFlag);
    StoreU32(link.data() + hfspluscat::kSpecial, items->inode);
    Replace(catalog, key, link);
    items->links.push_back(LoadU32(link.data() + hfspluscat::kFileID));
  }
  const std::vector<uint8_t> other = Find(catalog, Key(2, u"Other"));
  if (!other.empty()) items->other = LoadU32(other.data() + hfspluscat::kFileID);
  EXPECT_EQ(trees.Close(), kNoErr);
  return image;
}

// Makes the link's resource fork claim the first block of other's data fork, so that both files
// own it. If that data fork starts at block 300, the resource fork becomes the single extent {300,
// 1}; its logical size is left alone.
void ShareForkWithOther(const std::string& device, uint32_t link, uint32_t other) {
  VolumeTrees trees;
  ASSERT_EQ(trees.Open(device.c_str(), VolumeKindWanted::HFSPlus), kNoErr);
  std::vector<uint8_t> key(kBTreeMaxKeyBufferSize), linkRecord(kCatalogRecordBufferSize), otherRecord(kCatalogRecordBufferSize);
  uint16_t size = 0;
  ASSERT_EQ(GetCatalogRecordByID(trees.Catalog(), true, other, nullptr, otherRecord.data(), 0), kNoErr);
  ASSERT_EQ(GetCatalogRecordByID(trees.Catalog(), true, link, key.data(), linkRecord.data(), 0, &size), kNoErr);
  const HFSPlusForkData otherData = LoadHFSPlusForkData(otherRecord.data() + hfspluscat::kDataFork);
  HFSPlusForkData fork = LoadHFSPlusForkData(linkRecord.data() + hfspluscat::kResourceFork);
  ClearExtentRecord(fork.extents);
  fork.extents[0] = {otherData.extents[0].startBlock, 1};
  fork.totalBlocks = 1;
  StoreHFSPlusForkData(linkRecord.data() + hfspluscat::kResourceFork, fork);
  ASSERT_EQ(trees.Catalog()->ReplaceRecord(key.data(), 0, linkRecord.data(), size, nullptr), kNoErr);
  ASSERT_EQ(trees.Close(), kNoErr);
}

std::vector<uint8_t> CatalogRecordOf(const std::string& device, uint32_t cnid) {
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(device.c_str(), VolumeKindWanted::HFSPlus), kNoErr);
  std::vector<uint8_t> record(kCatalogRecordBufferSize);
  uint16_t size = 0;
  if (GetCatalogRecordByID(trees.Catalog(), true, cnid, nullptr, record.data(), 0, &size) != kNoErr) return {};
  record.resize(size);
  return record;
}

std::string ResourceForkOf(const std::string& device, uint32_t cnid, size_t bytes, uint64_t* logicalSize) {
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(device.c_str(), VolumeKindWanted::HFSPlus), kNoErr);
  std::vector<uint8_t> key(kBTreeMaxKeyBufferSize);
  // The reader opens by parent and name, so the ID is first turned into the record's key, which
  // holds the parent at byte 2, the name length at 6 and the name from 8.
  if (GetCatalogRecordByID(trees.Catalog(), true, cnid, key.data(), nullptr, 0) != kNoErr) return {};
  HFSUniStr255 name;
  name.length = LoadU16(key.data() + 6);
  for (uint16_t i = 0; i < name.length && i < 255; ++i) name.unicode[i] = LoadU16(key.data() + 8 + 2 * i);
  VolumeFileReader reader;
  EXPECT_EQ(reader.OpenByUnicodeName(&name, LoadU32(key.data() + 2), device.c_str(), 4096, trees.Catalog(),
                                     trees.Extents(), trees.Header(), trees.EmbeddedOffset(), kResourceForkKind),
            kNoErr);
  std::string out(bytes, '\0');
  // From here the result is bytes long even if the read fails, which records a test failure; the
  // fork's own length comes back through logicalSize.
  EXPECT_EQ(reader.TransferForkBytes(true, 0, bytes, out.data()), kNoErr);
  if (logicalSize) *logicalSize = reader.ForkLength();
  return out;
}

std::string ImageBytes(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Mounts the device as a FUSE block file system with no server answering on the connection. That
// is enough for the kernel to list it as mounted, but file access under the mount point would wait
// for a reply. If /dev/fuse cannot be opened, no mount is tried.
MountedState::MountedState(const std::string& devicePath, const std::string& mountPoint) : mMountPoint(mountPoint) {
  mkdir(mountPoint.c_str(), 0755);
  mFuseFD = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (mFuseFD < 0) return;
  // rootmode is read as octal: 40000 marks the root as a directory.
  const std::string options =
      "fd=" + std::to_string(mFuseFD) + ",rootmode=40000,user_id=0,group_id=0,blksize=4096";
  mMounted = mount(devicePath.c_str(), mountPoint.c_str(), "fuseblk", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

MountedState::~MountedState() {
  // Closing the connection first lets the unmount finish without a server.
  if (mFuseFD >= 0) close(mFuseFD);
  // A mount that is still busy is detached lazily instead. The rmdir comes last because a
  // directory in use as a mount point cannot be removed.
  if (mMounted && umount2(mMountPoint.c_str(), 0) != 0) umount2(mMountPoint.c_str(), MNT_DETACH);
  rmdir(mMountPoint.c_str());
}

}  // namespace bwtest

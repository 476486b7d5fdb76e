// Host trees, catalog listings, rebuild requests and the in-process session run of the
// server's whole-volume rebuild tests.
#include "RebuildRunSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "HfsFixtureTool.h"
#include "JournalBuilder.h"
#include "LoopDevice.h"
#include "SkipReasons.h"
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSSwap.h"
#include "hfs/VolumeHeaderSwap.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

namespace rebuildrun {

// Byte i is the letter at (i * 7 + seed) % 26, so seed 0 begins "ahovc" (the fifth is 28 % 26 =
// 2). Seeds 26 apart give the same letters, and such files then differ only in date and perhaps
// size.
void DatedFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  // The temporary stream closes at the end of this statement, so the write is finished before the
  // times are set; a later write would replace the modification time.
  std::ofstream(path, std::ios::binary) << bytes;
  // Seeds are 60 seconds apart: seed 3 lies 180 seconds after seed 0. Files that need different
  // dates therefore need different seeds.
  const timespec when{1577836800 + seed * 60, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  // The length is passed beside the data because values such as the access control lists contain
  // zero bytes. Flags of 0 create the attribute or replace one of that name.
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name;
}

// The root must be fresh, since mkdir fails on a folder that exists. A failed ASSERT leaves only
// this helper, so callers have to look at the test's failure state themselves.
void FoldersOfFiles(const std::string& root, bool uniform) {
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    // The seeds f * 12 + i run from 0 to 47 without a repeat, so no two files share a date. The
    // sizes that are not uniform run from 1 byte to 11 * 1531 + 3 * 97 + 1 = 17133 bytes, which is
    // 34 blocks of 512.
    for (int i = 0; i < 12; ++i)
      DatedFile(folder + "/file " + std::to_string(i), uniform ? 1500 : size_t(i) * 1531 + size_t(f) * 97 + 1,
                f * 12 + i);
  }
}

void HardLinkTree(const std::string& root) {
  for (const char* name : {"/a", "/b", "/c"}) ASSERT_EQ(mkdir((root + name).c_str(), 0755), 0);
  DatedFile(root + "/a/two", 5000, 1);
  ASSERT_EQ(link((root + "/a/two").c_str(), (root + "/b/two again").c_str()), 0);
  DatedFile(root + "/a/three", 9000, 2);
  for (const char* other : {"/b/three", "/c/three"})
    ASSERT_EQ(link((root + "/a/three").c_str(), (root + other).c_str()), 0);
  DatedFile(root + "/c/five", 300, 3);
  // Four links in the root and "/c/five" itself make the group of five names.
  for (int i = 1; i < 5; ++i)
    ASSERT_EQ(link((root + "/c/five").c_str(), (root + "/five " + std::to_string(i)).c_str()), 0);
  // Seeds 10 to 15 stay clear of 1, 2 and 3 above, so no ordinary file has the date of a linked
  // one.
  for (int i = 0; i < 6; ++i) DatedFile(root + "/b/plain " + std::to_string(i), size_t(i) * 3001 + 1, 10 + i);
}

std::string AccessControlList(uint32_t entries) {
  // The marker 0xFFFFFFFF adds no entries to the size but is still written as the count below. Two
  // entries give 44 + 48 = 92 bytes; 0 and the marker both give 44 and differ only in the count
  // field.
  const uint32_t count = entries == 0xFFFFFFFFu ? 0 : entries;
  std::string block(44 + size_t(count) * 24, '\0');
  auto put = [&](size_t at, uint32_t value) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first whatever the host's byte order:
    // 0x012CC16D becomes 01 2C C1 6D.
    for (int i = 0; i < 4; ++i) block[at + size_t(i)] = char(value >> (24 - 8 * i));
  };
  put(0, 0x012CC16D);
  for (size_t i = 4; i < 36; ++i) block[i] = char(i * 3);
  put(36, entries);
  for (uint32_t e = 0; e < count; ++e) {
    // Entry e starts at 44 + e * 24: 16 filler bytes, then two 32-bit words. Entry 1 starts at 68
    // and has its words at 84 and 88.
    for (size_t i = 0; i < 16; ++i) block[44 + e * 24 + i] = char(0x40 + i);
    put(44 + e * 24 + 16, 1);        // allow
    put(44 + e * 24 + 20, 0x0002);   // read data
  }
  return block;
}

void AttributeTree(const std::string& root) {
  FoldersOfFiles(root, false);
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    SetAttribute(folder, "folder note", "of folder " + std::to_string(f));
    // Files 0, 3, 6 and 9 of each folder get a note of 1, 121, 241 or 361 bytes. With the four
    // folder notes that makes 20, and with the large attribute and the three lists 24, the number
    // AttributesKept counts in the rebuilt tree; a change here has to be made there too.
    for (int i = 0; i < 12; i += 3)
      SetAttribute(folder + "/file " + std::to_string(i), "note " + std::to_string(i),
                   std::string(size_t(i) * 40 + 1, 'v'));
  }
  SetAttribute(root + "/folder 0/file 1", "large", std::string(3500, 'L'));
  SetAttribute(root + "/folder 0/file 2", "com.apple.system.Security", AccessControlList(2));
  SetAttribute(root + "/folder 1", "com.apple.system.Security", AccessControlList(0xFFFFFFFFu));
  SetAttribute(root + "/folder 1/file 4", "com.apple.system.Security", AccessControlList(0));
  // Four type bytes, four creator bytes and 24 zeros make the 32 bytes of Finder information.
  // Neither this nor the resource fork below is among the 24 counted attributes.
  SetAttribute(root + "/folder 2/file 5", "com.apple.FinderInfo", "TEXTttxt" + std::string(24, '\0'));
  SetAttribute(root + "/folder 2/file 6", "com.apple.ResourceFork", std::string(2000, 'R'));
}

std::string PopulatedImage(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment,
                           const std::function<void(const std::string& root)>& fill) {
  const std::string root = dir / "tree";
  // The names "tree" and "populated.img" are fixed, so each temporary directory serves one call; a
  // second would fail here. Failures do not stop the function, and the path comes back even when
  // populate failed.
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  fill(root);
  const std::string image = dir / "populated.img";
  bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 24ull << 20, .blockSize = 512, .name = "Populated"});
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

bwtest::CatalogListing OriginalListing(const std::string& image) {
  bwtest::CatalogListing listing;
  // Attached read-only, so that listing the original cannot change the image that is rebuilt
  // afterwards.
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  const StatusCode opened = trees.Open(loop.Name().c_str(), VolumeKindWanted::Any);
  EXPECT_EQ(opened, kNoErr) << image;
  // The listing is empty after a failed open, so a caller should check that it has lines before
  // comparing another with it.
  if (opened != kNoErr) return listing;
  EXPECT_EQ(bwtest::ListCatalog(trees.Catalog(), trees.IsHFSPlus(), &listing), kNoErr) << image;
  trees.Close();
  return listing;
}

std::string VolumeNameOf(const std::string& image) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeTrees trees;
  EXPECT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::Any), kNoErr) << image;
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  bwtest::CatalogItem root;
  // The lookup runs only on an open volume, and the length handed to ItemFromRecord is capped at
  // the buffer's size. When a part fails, the name returned is the empty one of a fresh item.
  const bool found =
      trees.IsOpen() &&
      GetCatalogRecordByID(trees.Catalog(), trees.IsHFSPlus(), hfsid::kRootFolderID, key, record, 0, &size) == kNoErr &&
      bwtest::ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), trees.IsHFSPlus(), &root);
  EXPECT_TRUE(found) << image;
  trees.Close();
  return root.name;
}

bwtest::CatalogListing FinalListing(RebuiltDirectory& rebuilt) {
  bwtest::CatalogListing listing;
  EXPECT_EQ(bwtest::ListCatalog(rebuilt.ForWriteBack().catalog, rebuilt.IsHFSPlus(), &listing), kNoErr);
  return listing;
}

// Starts from the whole image as the volume and narrows it when the header at byte 1024 turns out
// to be an HFS wrapper. All fields are read big-endian from the raw bytes, and the swap to host
// order comes last; after it the LoadBE16 reads would give wrong values.
RebuildBTreesRequest RequestForImage(const std::string& device, const std::string& image) {
  RebuildBTreesRequest request{};
  SetRecordText(request.mDeviceName, device.c_str());
  struct stat st {};
  EXPECT_EQ(stat(image.c_str(), &st), 0);
  request.mVolumeSectors = uint64_t(st.st_size) / 512;
  request.mCacheBudget = 1 << 20;
  std::string raw = bwtest::ReadImageBytes(image, 1024, 512);
  const auto* m = reinterpret_cast<const uint8_t*>(raw.data());
  if (LoadBE16(m) == mdb::kHFSSignature && LoadBE16(m + mdb::kEmbedSigWord) == vhdr::kHFSPlusSignature) {
    // An HFS Plus volume inside an HFS wrapper: its own header, from where the wrapper puts it.
    const uint64_t perBlock = LoadBE32(m + mdb::kAlBlkSiz) / 512;
    // With 4096-byte allocation blocks perBlock is 8; a first block at sector 16 and an embedded
    // extent starting at block 10 give sector 16 + 80 = 96. The extent's length is scaled the same
    // way but has no offset.
    request.mVolumeStart = LoadBE16(m + mdb::kAlBlSt) + LoadBE16(m + mdb::kEmbedExtent) * perBlock;
    request.mVolumeSectors = LoadBE16(m + mdb::kEmbedExtent + 2) * perBlock;
    // This replaces the bytes m points into, so everything needed from the wrapper has to be read
    // above.
    raw = bwtest::ReadImageBytes(image, request.mVolumeStart * 512 + 1024, 512);
  }
  memcpy(request.mVolumeHeader, raw.data(), 512);
  if (LoadBE16(request.mVolumeHeader) == mdb::kHFSSignature) {
    // On HFS the extents count from the first allocation block's sector.
    request.mVolumeStart = LoadBE16(request.mVolumeHeader + mdb::kAlBlSt);
    EXPECT_EQ(SwapMasterDirectoryBlock(request.mVolumeHeader, kSwapDiskToHost), 0);
  } else {
    EXPECT_EQ(SwapVolumeHeader(request.mVolumeHeader, kSwapDiskToHost), 0);
  }
  return request;
}

// Walks the leaf records from the first until one fits. It returns false both at the end of the
// tree and when the walk fails, and leaves found untouched then.
bool FindRootItem(RebuiltDirectory& rebuilt, const std::string& name, RootItem* found) {
  LeafRecordWalk walk(rebuilt.ForWriteBack().catalog);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  for (StatusCode err = walk.First(key, record, sizeof record, &size); err == kNoErr;
       err = walk.Next(key, record, sizeof record, &size)) {
    bwtest::CatalogItem item;
    const uint16_t held = std::min<uint16_t>(size, sizeof record);
    // The true reads the records as HFS Plus, so the function suits only directories of HFS Plus
    // volumes.
    if (!bwtest::ItemFromRecord(key, record, held, true, &item)) continue;
    if (item.parentID != hfsid::kRootFolderID || item.name != name) continue;
    found->item = item;
    // In a folder's record these bytes hold window data instead of a type and creator, so the two
    // fields keep their values.
    if (item.kind != bwtest::ItemKind::Folder) {
      found->fileType = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileType);
      found->creator = LoadU32(record + hfspluscat::kUserInfo + finderinfo::kFileCreator);
    }
    return true;
  }
  return false;
}

void InProcessRebuild::SetUp() {
  // The checks come before the base SetUp, so a machine without loop devices or volume tools does
  // not get as far as starting a server.
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  ServerFixture::SetUp();
}

RebuildBTreesResponse InProcessRebuild::Rebuild(const std::string& image,
                                                const std::function<void(RebuiltDirectory&)>& look) {
  // The device outlives the whole call below, so it is still attached while 'RebF' ends the
  // session.
  bwtest::LoopDevice loop(image);
  return RebuildOn(loop.Name(), image, look);
}

RebuildBTreesResponse InProcessRebuild::RebuildOn(const std::string& device, const std::string& image,
                                                  const std::function<void(RebuiltDirectory&)>& look) {
  RebuildBTreesResponse response{};
  SendOneWay(kMsgRebS, StartRequest());
  // A loaded machine (the sanitizer build) may deliver the request a moment later.
  for (int i = 0; i < 500 && !server->mSessionPtr; ++i) {
    // A real sleep, apart from the manual clock: 500 rounds of 10 ms give up after about 5
    // seconds. The pump is needed because the server in this process handles messages only when
    // pumped.
    usleep(10000);
    ServerCommPump(0);
  }
  RebuildProcessHandlerClass* session = server->mSessionPtr;
  EXPECT_NE(session, nullptr);
  if (!session) return response;
  SendOneWay(kMsgBtrR, EncodeRecord(RequestForImage(device, image)));
  ServerCommMessage result;
  EXPECT_TRUE(ServerCommWaitForMessage(link.get(), kMsgBtrD, 120, &result));
  EXPECT_TRUE(DecodeRecord(result.data, &response));
  EXPECT_EQ(response.mResult.mPrivateErr, 0) << env.Log();
  EXPECT_EQ(response.mResult.mOSErr, 0);
  EXPECT_NE(session->mRebuiltPtr, nullptr);
  EXPECT_NE(session->mFindingsPtr, nullptr);
  // The look is skipped when the build failed, so a test whose checks sit in it should also record
  // that it ran. The reference must not be kept, because 'RebF' below ends the session that owns
  // the directory.
  if (session->mRebuiltPtr && response.mResult.mOSErr == 0) look(*session->mRebuiltPtr);
  SendOneWay(kMsgRebF);
  for (int i = 0; i < 500 && server->mSessionPtr; ++i) {
    usleep(10000);
    ServerCommPump(0);
  }
  EXPECT_EQ(server->mSessionPtr, nullptr);
  return response;
}

}  // namespace rebuildrun

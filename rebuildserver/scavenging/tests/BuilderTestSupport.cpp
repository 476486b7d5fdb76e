// The builder tests' shared volumes, records, report sink and clock.
#include "BuilderTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

#include "SpecialNameTable.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

namespace buildertest {

// Builds only the volume header or master directory block and the scavenge results; the trees come
// later, through AttachWithTrees. Every block starts out free, and the next catalog ID is 16, the
// first one HFS leaves to user files and folders.
TestVolume::TestVolume(bool plus, uint32_t blockSize, uint32_t totalBlocks, bool caseSensitive) : hfsPlus(plus) {
  ClearScavengeResults(&results);
  uint8_t* h = header.data();
  if (hfsPlus) {
    StoreU16(h + vhdr::kSignature, caseSensitive ? vhdr::kHFSXSignature : vhdr::kHFSPlusSignature);
    StoreU16(h + vhdr::kVersion, caseSensitive ? 5 : 4);
    StoreU32(h + vhdr::kBlockSize, blockSize);
    StoreU32(h + vhdr::kTotalBlocks, totalBlocks);
    StoreU32(h + vhdr::kFreeBlocks, totalBlocks);
    StoreU32(h + vhdr::kNextCatalogID, 16);
    results.mCatalogNodeSize = 4096;
    results.mExtentsNodeSize = 4096;
    results.mAttributesNodeSize = 4096;
  } else {
    StoreU16(h + mdb::kSigWord, mdb::kHFSSignature);
    StoreU32(h + mdb::kAlBlkSiz, blockSize);
    // Classic HFS counts allocation blocks in 16 bits, so totalBlocks must not exceed 65535; 65536
    // would be stored as 0.
    StoreU16(h + mdb::kNmAlBlks, uint16_t(totalBlocks));
    StoreU16(h + mdb::kFreeBks, uint16_t(totalBlocks));
    StoreU32(h + mdb::kNxtCNID, 16);
    StoreU32(h + mdb::kXTClpSiz, blockSize * 4);
    StoreU32(h + mdb::kCTClpSiz, blockSize * 4);
    // No attributes node size is set here, since classic HFS has no attributes tree; Attach clears
    // mHasAttributesTree to match.
    results.mCatalogNodeSize = 512;
    results.mExtentsNodeSize = 512;
  }
  results.mCaseSensitive = caseSensitive ? 1 : 0;
}

TestVolume::~TestVolume() { ReleaseScavengeResults(&results); }

// The builder receives plain pointers to this object's header and results, so the TestVolume must
// outlive the builder's use of them.
void TestVolume::Attach(DirectoryBuilderClass& b) {
  b.StateForTests().mVolumeHeaderPtr = header.data();
  // This is a snapshot, while mVolumeHeaderPtr stays live: a header change that should count as
  // original has to be made before Attach.
  std::memcpy(b.StateForTests().mOriginalVolumeHeader, header.data(), 512);
  b.StateForTests().mScavengeResultsPtr = &results;
  b.StateForTests().mIsHFSPlus = hfsPlus;
  b.StateForTests().mHasAttributesTree = hfsPlus;
  b.StateForTests().mCaseSensitive = results.mCaseSensitive != 0;
  // The cast makes the product 64-bit. With 1048576 blocks of 4096 bytes it is 2^32, which would
  // wrap to 0 in 32 bits; divided by 512 it gives 8388608 sectors.
  b.StateForTests().mVolumeSectors = hfsPlus ? uint64_t(LoadU32(header.data() + vhdr::kTotalBlocks)) *
                                   LoadU32(header.data() + vhdr::kBlockSize) / 512
                             : 0;
  b.MakeAttributeKey(1, specialname::kFirstLinkAttr, b.StateForTests().mFirstLinkAttrKey);
}

// Attach has to run first, because it gives the builder its header, results and format flags. A
// failed ASSERT leaves only this function, so the calling test goes on with whatever trees were
// made by then.
void TestVolume::AttachWithTrees(DirectoryBuilderClass& b) {
  Attach(b);
  ASSERT_EQ(b.CreateCatalogTree(), kNoErr);
  ASSERT_EQ(b.CreateExtentsTree(), kNoErr);
  ASSERT_EQ(b.CreateAttributesTree(), kNoErr);
  ASSERT_EQ(b.MakeAllocationBitmap(), kNoErr);
}

// The buffer is always kCatalogKeyRoom bytes, zero-filled; the key's real extent is in its length
// field, which doesn't count itself. For "child" that is 4 bytes of parent, 2 of name length and
// 10 of characters: 16.
std::vector<uint8_t> CatalogKey(bool hfsPlus, uint32_t parent, const std::u16string& name) {
  if (!hfsPlus) {
    // Each UTF-16 unit is cut to one char, so classic names passed this way should be plain ASCII.
    std::string narrow(name.begin(), name.end());
    return HFSCatalogKey(parent, narrow);
  }
  std::vector<uint8_t> key(kCatalogKeyRoom, 0);
  StoreU16(key.data(), uint16_t(6 + 2 * name.size()));
  StoreU32(key.data() + 2, parent);
  StoreU16(key.data() + 6, uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(key.data() + 8 + 2 * i, name[i]);
  return key;
}

std::vector<uint8_t> HFSCatalogKey(uint32_t parent, const std::string& name) {
  std::vector<uint8_t> key(kCatalogKeyRoom, 0);
  // The length byte leaves itself out but counts the unused byte at offset 1, the parent and the
  // name's length byte: "Rescued Items", 13 characters, gives 19.
  key[0] = uint8_t(6 + name.size());
  StoreU32(key.data() + 2, parent);
  key[6] = uint8_t(name.size());
  std::memcpy(key.data() + 7, name.data(), name.size());
  return key;
}

// Only the record type and CNID are filled in; all else stays zero, and a test stores the flags,
// mode or dates it needs.
std::vector<uint8_t> FolderRecord(bool hfsPlus, uint32_t cnid) {
  if (hfsPlus) {
    std::vector<uint8_t> r(hfspluscat::kFolderRecordSize, 0);
    StoreU16(r.data(), hfspluscat::kFolderRecord);
    StoreU32(r.data() + hfspluscat::kFolderID, cnid);
    return r;
  }
  std::vector<uint8_t> r(hfscat::kFolderRecordSize, 0);
  StoreU16(r.data(), hfscat::kFolderRecord);
  StoreU32(r.data() + hfscat::kFolderID, cnid);
  return r;
}

std::vector<uint8_t> FileRecord(bool hfsPlus, uint32_t cnid) {
  if (hfsPlus) {
    std::vector<uint8_t> r(hfspluscat::kFileRecordSize, 0);
    StoreU16(r.data(), hfspluscat::kFileRecord);
    StoreU32(r.data() + hfspluscat::kFileID, cnid);
    return r;
  }
  std::vector<uint8_t> r(hfscat::kFileRecordSize, 0);
  StoreU16(r.data(), hfscat::kFileRecord);
  StoreU32(r.data() + hfscat::kFileNumber, cnid);
  return r;
}

// HFS Plus takes the name from name and sizes the record to it; classic HFS takes it from hfsName
// and has a fixed-size record, so hfsName must fit there. The argument for the other format is
// ignored.
std::vector<uint8_t> ThreadRecord(bool hfsPlus, bool folder, uint32_t parent, const std::u16string& name,
                                  const std::string& hfsName) {
  if (hfsPlus) {
    std::vector<uint8_t> r(hfspluscat::kThreadName + 2 * name.size(), 0);
    StoreU16(r.data(), folder ? hfspluscat::kFolderThreadRecord : hfspluscat::kFileThreadRecord);
    StoreU32(r.data() + hfspluscat::kThreadParentID, parent);
    StoreU16(r.data() + hfspluscat::kThreadNameLength, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i) StoreU16(r.data() + hfspluscat::kThreadName + 2 * i, name[i]);
    return r;
  }
  std::vector<uint8_t> r(hfscat::kThreadRecordSize, 0);
  StoreU16(r.data(), folder ? hfscat::kFolderThreadRecord : hfscat::kFileThreadRecord);
  StoreU32(r.data() + hfscat::kThreadParentID, parent);
  r[hfscat::kThreadName] = uint8_t(hfsName.size());
  std::memcpy(r.data() + hfscat::kThreadName + 1, hfsName.data(), hfsName.size());
  return r;
}

// Writes the item's record and its thread straight into the catalog tree, always in HFS Plus form,
// without the builder's own folder handling. A record passed in must already carry the same cnid,
// as nothing compares them.
void InsertItem(DirectoryBuilderClass& b, bool folder, uint32_t parent, uint32_t cnid, const std::u16string& name,
                std::vector<uint8_t> record) {
  if (record.empty()) record = folder ? FolderRecord(true, cnid) : FileRecord(true, cnid);
  auto key = CatalogKey(true, parent, name);
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(key.data(), record.data(), uint16_t(record.size()), nullptr), kNoErr);
  auto thread = ThreadRecord(true, folder, parent, name);
  // An HFS Plus thread key has an empty name, so 8 bytes hold it: length, CNID and a zero name
  // length.
  std::vector<uint8_t> threadKey(8, 0);
  MakeThreadKey(cnid, true, threadKey.data());
  ASSERT_EQ(b.StateForTests().mCatalogTree.InsertRecord(threadKey.data(), thread.data(), uint16_t(thread.size()), nullptr), kNoErr);
}

std::u16string KeyName(const uint8_t* key) {
  std::u16string name;
  for (uint16_t i = 0; i < LoadU16(key + 6); ++i) name.push_back(char16_t(LoadU16(key + 8 + 2 * i)));
  return name;
}

// The first element is the character count, and the units are read as native uint16_t values,
// unlike KeyName, which loads them from key bytes.
std::u16string UnicodeName(const uint16_t* name) { return std::u16string(name + 1, name + 1 + name[0]); }

// Starts at the first record and then steps one forward at a time, relying on the tree to remember
// its position between calls.
std::vector<Leaf> Leaves(RAMBTreeClass& tree) {
  std::vector<Leaf> out;
  std::vector<uint8_t> key(kCatalogKeyRoom), data(32768);
  uint16_t size = 0;
  StatusCode status = tree.GetRecord(-0x7FFF, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr, nullptr);
  while (status == kNoErr) {
    // The whole key buffer is copied, so bytes beyond a key's own length may be left over from an
    // earlier record; the data is cut to its true size.
    out.push_back({key, std::vector<uint8_t>(data.begin(), data.begin() + size)});
    status = tree.GetRecord(1, key.data(), data.data(), uint16_t(data.size() - 1), &size, nullptr, nullptr);
  }
  // Running off the end is the one proper way to stop. Any other status fails the test, yet the
  // records read so far are still returned.
  EXPECT_EQ(status, kBTRecordNotFoundErr);
  return out;
}

// The message number sits in the upper 16 bits of messageCode. 12260 << 16 is logged as "start
// 12260", and with subCode 3 as "start 12260 3"; a zero subCode is left out.
int32_t RecordingSink::SendReportStart(uint32_t messageCode, uint32_t subCode) {
  lines.push_back("start " + std::to_string(messageCode >> 16) + (subCode ? " " + std::to_string(subCode) : ""));
  // As in the other Send methods, the line is recorded before failStatus is returned, so a call
  // made to fail still shows up in lines.
  return failStatus;
}
int32_t RecordingSink::SendReportDisk() {
  lines.push_back("disk");
  return failStatus;
}
int32_t RecordingSink::SendReportFolderID(uint32_t folderID) {
  lines.push_back("folder " + std::to_string(folderID));
  return failStatus;
}
int32_t RecordingSink::SendReportFileID(uint32_t fileID) {
  lines.push_back("file " + std::to_string(fileID));
  return failStatus;
}
int32_t RecordingSink::SendReportSubCode(uint32_t value) {
  lines.push_back("sub " + std::to_string(value));
  return failStatus;
}
int32_t RecordingSink::SendReportEnd() {
  lines.push_back("end");
  return failStatus;
}

}  // namespace buildertest

// The folder-stage tests' volume, entries and catalog lookups.
#include "FolderStageSupport.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "DirectoryScavengerClass.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "SalvagedRecords.h"
#include "SessionScavenge.h"
#include "SpecialNameTable.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "volume/CatalogLookup.h"

using namespace buildertest;

namespace foldertest {

// The volume has 4096 blocks of 4096 bytes. Since vol is declared before b, it is built first and
// destroyed last, so the builder attached to it here never outlives it. Just the folder and file
// lists are made; a test that needs extent records must make those lists itself.
FolderVolume::FolderVolume(bool hfsPlus, bool caseSensitive, bool withTrees)
    : vol(hfsPlus, 4096, 4096, caseSensitive) {
  vol.results.mCatalogFolderRecords = NewRecordList(1);
  vol.results.mSalvagedCatalogFolderRecords = NewRecordList(1);
  vol.results.mCatalogFileRecords = NewRecordList(1);
  vol.results.mSalvagedCatalogFileRecords = NewRecordList(1);
  if (withTrees) {
    vol.AttachWithTrees(b);
  } else {
    vol.Attach(b);
  }
  // The keys and dates a build sets before its pipeline.
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kFileLinkFolder, b.StateForTests().mFileLinkFolderKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kDirLinkFolder, b.StateForTests().mDirLinkFolderKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kTrashes, b.StateForTests().mTrashesKey);
  b.MakeCatalogKey(hfsid::kRootFolderID, specialname::kVolumeSettings, b.StateForTests().mVolumeSettingsFolderKey);
  // A fixed date keeps results independent of the clock. The folder number starts at 1, and tests
  // compare against that to see that no numbered folder was made.
  b.StateForTests().mBuildDate = 0xC0000000;
  b.StateForTests().mMissingFolderNumber = 1;
}

FolderVolume::~FolderVolume() = default;

StatusCode FolderVolume::RunPipeline(DirectoryBuilderClass::Stage last) {
  // The manual clock must live until the pipeline has returned; the return value is computed
  // before the scope ends.
  ManualClockScope clock;
  return b.RunBuildPipeline(&vol.results, last);
}

void FolderVolume::Fill(QFList* list, const std::vector<Entry>& entries) {
  const bool plus = vol.hfsPlus;
  // Entries go to the head of a list: made last to first, they are met first to last.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::vector<uint8_t> key, data;
    if (it->thread) {
      key.assign(kCatalogKeyRoom, 0);
      MakeThreadKey(it->cnid, plus, key.data());
      // A thread's key holds the folder's own CNID and an empty name: 2 + 4 + 2 bytes on HFS Plus,
      // 1 + 1 + 4 + 1 on HFS. The parent and name go into the record instead.
      key.resize(plus ? 8 : 7);
      data = it->record.empty()
                 ? ThreadRecord(plus, true, it->parent, it->name, std::string(it->name.begin(), it->name.end()))
                 : it->record;
    } else {
      key = CatalogKey(plus, it->parent, it->name);
      // The length field does not count itself, so its size is added back. A three-character HFS
      // Plus name gives a length of 4 + 2 + 6 = 12 and a key of 14 bytes.
      key.resize(plus ? 2 + LoadU16(key.data()) : 1 + size_t(key[0]));
      data = it->record.empty() ? FolderRecord(plus, it->cnid) : it->record;
    }
    // A failed ASSERT leaves only Fill, with the entries made so far still in the list; the
    // calling test runs on.
    ASSERT_EQ(MakeScavengedEntry(list, key.data(), uint32_t(key.size()), data.data(), uint32_t(data.size()),
                                 it->confidence, 0),
              kNoErr);
  }
}

// Key and record follow the volume's format, HFS included. Each call puts its entry at the list's
// head, so files added one after another are met in reverse order.
void FolderVolume::AddFile(QFList* list, uint32_t parent, uint32_t cnid, const std::u16string& name) {
  std::vector<uint8_t> key = CatalogKey(vol.hfsPlus, parent, name);
  key.resize(vol.hfsPlus ? 2 + LoadU16(key.data()) : 1 + size_t(key[0]));
  std::vector<uint8_t> data = FileRecord(vol.hfsPlus, cnid);
  // As an intact volume has it: an HFS Plus file says that its thread exists.
  if (vol.hfsPlus) StoreU16(data.data() + hfspluscat::kFlags, 0x02);
  ASSERT_EQ(MakeScavengedEntry(list, key.data(), uint32_t(key.size()), data.data(), uint32_t(data.size()), 6, 0),
            kNoErr);
}

void FolderVolume::MakeRoot() {
  ASSERT_EQ(b.CreateMissingFolder(hfsid::kRootFolderID, hfsid::kRootParentID, specialname::kUntitled, 0), kNoErr);
}

// The null record buffer asks for the key alone. Any failing status reads as absent, so a folder
// whose thread is missing does not count as present.
bool FolderVolume::Has(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  return GetCatalogRecordByID(&b.StateForTests().mCatalogTree, vol.hfsPlus, cnid, key, nullptr, 0) == kNoErr;
}

uint32_t FolderVolume::ParentOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, vol.hfsPlus, cnid, key, nullptr, 0), kNoErr) << cnid;
  // The parent ID lies at offset 2 in both formats: after a two-byte length on HFS Plus, after a
  // length byte and a reserved byte on HFS.
  return LoadU32(key + 2);
}

std::u16string FolderVolume::NameOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  // The format is fixed to HFS Plus here, so this suits HFS Plus volumes only; HFSNameOf is its
  // counterpart.
  EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, true, cnid, key, nullptr, 0), kNoErr) << cnid;
  return KeyName(key);
}

std::string FolderVolume::HFSNameOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, false, cnid, key, nullptr, 0), kNoErr) << cnid;
  // An HFS key holds a Pascal string: the length at byte 6, the characters from byte 7, returned
  // as raw bytes without conversion.
  return std::string(reinterpret_cast<const char*>(key + 7), key[6]);
}

std::vector<uint8_t> FolderVolume::RecordOf(uint32_t cnid) {
  uint8_t key[kCatalogKeyRoom] = {};
  std::vector<uint8_t> record(kCatalogRecordBufferSize, 0);
  uint16_t size = 0;
  EXPECT_EQ(GetCatalogRecordByID(&b.StateForTests().mCatalogTree, vol.hfsPlus, cnid, key, record.data(), 0, &size), kNoErr) << cnid;
  // Cuts the buffer to the size the lookup reported, and never grows it past what was allocated.
  record.resize(std::min<size_t>(size, record.size()));
  return record;
}

std::vector<uint32_t> FolderVolume::FoldersIn(uint32_t parent) {
  std::vector<uint32_t> out;
  const uint16_t folderType = vol.hfsPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  for (const Leaf& leaf : Leaves(b.StateForTests().mCatalogTree)) {
    // The type test is needed besides the parent test: a folder's own thread is keyed by its CNID
    // and would otherwise match as its child.
    if (LoadU32(leaf.key.data() + 2) != parent || LoadU16(leaf.data.data()) != folderType) continue;
    out.push_back(LoadU32(leaf.data.data() + (vol.hfsPlus ? hfspluscat::kFolderID : hfscat::kFolderID)));
  }
  return out;
}

size_t FolderVolume::CountStarts(uint32_t item) const {
  // Whole lines are compared, so item 1200 does not also count "start 12000".
  return size_t(std::count(sink.lines.begin(), sink.lines.end(), "start " + std::to_string(item)));
}

void ExpectSameFolders(DirectoryBuilderClass& b, const std::string& image, bool hfsPlus, uint32_t nextCatalogID) {
  const bwtest::CommandResult list = bwtest::RunHfsFixture({"list", image});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::map<uint32_t, std::string> listed;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    // A folder line has five tab-separated fields, with the CNID second and the path last; other
    // lines are skipped.
    if (fields.size() == 5 && fields[0] == "dir") listed[uint32_t(std::stoul(fields[1]))] = fields[4];
  }
  // An empty listing would let the comparisons below pass without checking anything.
  ASSERT_FALSE(listed.empty());
  std::set<uint32_t> built;
  // CNIDs below 16 are reserved, so a volume with no user items must give 16 as its next CNID.
  uint32_t highest = 15;
  const uint16_t folderType = hfsPlus ? uint16_t(hfspluscat::kFolderRecord) : hfscat::kFolderRecord;
  const uint16_t fileType = hfsPlus ? uint16_t(hfspluscat::kFileRecord) : hfscat::kFileRecord;
  for (const Leaf& leaf : Leaves(b.StateForTests().mCatalogTree)) {
    // The next CNID follows the files as well, once the file stage has run.
    if (LoadU16(leaf.data.data()) == fileType)
      highest = std::max(highest, LoadU32(leaf.data.data() + (hfsPlus ? hfspluscat::kFileID : hfscat::kFileNumber)));
    if (LoadU16(leaf.data.data()) != folderType) continue;
    const uint32_t cnid = LoadU32(leaf.data.data() + (hfsPlus ? hfspluscat::kFolderID : hfscat::kFolderID));
    built.insert(cnid);
    highest = std::max(highest, cnid);
    // The builder's own folders are not in the image's listing; they go into built but are not
    // compared.
    if (cnid >= 10 && cnid <= 13) continue;
    const auto it = listed.find(cnid);
    if (it == listed.end()) {
      ADD_FAILURE() << "folder " << cnid << " is not on the volume";
      continue;
    }
    // Paths with escaped characters (the private folders' names) are compared by CNID only.
    if (it->second.find('\\') != std::string::npos) continue;
    std::string path;
    ASSERT_EQ(GetUTF8PathOfCNID(&b.StateForTests().mCatalogTree, nullptr, hfsPlus, cnid, 0, &path), kNoErr) << cnid;
    // Drops what precedes the first slash: "Test/A/B/" becomes "/A/B/". The root stays "/", which
    // the size test below keeps from being emptied.
    path = path.substr(path.find('/'));
    if (path.size() > 1) path.pop_back();  // "/A/B/" is listed as "/A/B"
    EXPECT_EQ(path, it->second) << cnid;
  }
  // The reverse direction: a listed folder that the catalog lacks fails here. Of the builder's
  // folders, only 10 and 11 are required.
  for (const auto& [cnid, path] : listed) EXPECT_TRUE(built.count(cnid)) << path;
  EXPECT_TRUE(built.count(10) && built.count(11));
  EXPECT_EQ(nextCatalogID, highest + 1);
}

// Clearing first gives the destructor's release a defined state even when ScavengeImage stops
// early.
ScavengedImage::ScavengedImage() { ClearScavengeResults(&results); }
ScavengedImage::~ScavengedImage() { ReleaseScavengeResults(&results); }

void ScavengeImage(const std::string& image, ScavengedImage* out) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  scavtest::DeviceScavenge run;
  // A fatal failure inside the call returns only from that call; this wrapper stops here too,
  // before run is used.
  ASSERT_NO_FATAL_FAILURE(scavtest::ScavengeDevice(loop.Name(), &out->results, nullptr, &run));
  ASSERT_EQ(run.status, kNoErr) << "private code " << run.privateCode;
  out->header = run.header;
  // An I/O error is passed on rather than asserted, so the caller decides whether it matters.
  out->ioError = run.ioError;
  ASSERT_EQ(scavtest::SortFolderLists(&out->results), kNoErr);
  out->sectors = scavtest::ImageSectors(image);
}

// The build empties the scavenged folder lists, so scavenge again for a second build. Tests read
// the next CNID from s.header after it.
StatusCode BuildScavenged(DirectoryBuilderClass& b, ScavengedImage& s) {
  ManualClockScope clock;
  QuietProgress progress;
  // Both names carry their length, 4, in the first element. They are locals, so the options must
  // not be used after this function returns.
  const uint8_t name[] = {4, 'T', 'e', 's', 't'};
  const uint16_t unicodeName[] = {4, u'T', u'e', u's', u't'};
  BuildOptions options;
  options.pascalVolumeName = name;
  options.unicodeVolumeName = unicodeName;
  options.volumeSectors = s.sectors;
  options.collectSystemFileCandidates = true;
  return b.BuildDirectory(s.header.bytes, &s.results, options);
}

UTCTimeZone::UTCTimeZone() {
  const char* tz = std::getenv("TZ");
  mHad = tz != nullptr;
  // The value is copied before setenv, which may invalidate the pointer from getenv. mHad tells an
  // unset TZ from an empty one, which would select UTC rather than the system's zone.
  if (tz) mSaved = tz;
  setenv("TZ", "UTC", 1);
  tzset();
}

UTCTimeZone::~UTCTimeZone() {
  if (mHad) {
    setenv("TZ", mSaved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  // No lines give an empty string, which tests compare with to show that nothing was reported.
  for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
  return out;
}

}  // namespace foldertest

// The volume file reader on real volumes through loop devices: the forks of Mac-made volumes
// (HFS Plus, HFSX with a journal) read as The Sleuth Kit reads them, the reader switching from
// file to file; forks in
// twenty extents (HFS Plus, made here and judged by fsck.hfsplus and icat) and in many extents
// on classic HFS (fragmented by hfsutils) read end to end at any offset; files inside an HFS
// wrapper; what is not a file of the volume, or not inside it, is refused; and bytes written
// through the reader reach the disk when it closes.
#include <gtest/gtest.h>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "CraftedVolumes.h"
#include "volume/DiskFileIOClass.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "Judges.h"
#include "volume/SpecialFileIO.h"
#include "Subprocess.h"
#include "volume/VolumeFileReader.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

constexpr uint32_t kCache = 10240;

// The name and folder of a CNID's record, through its thread.
bool NameOf(BTreeAbstractClass* catalog, uint32_t cnid, HFSUniStr255* name, uint32_t* parent) {
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  if (GetCatalogRecordByID(catalog, true, cnid, key, nullptr, 0) != kNoErr) return false;
  name->length = LoadU16(key + hfskey::kPlusCatNameLength);
  for (uint16_t i = 0; i < name->length; ++i) name->unicode[i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
  *parent = LoadU32(key + hfskey::kPlusCatParentID);
  return true;
}

HFSUniStr255 Name(const std::u16string& text) {
  HFSUniStr255 name;
  name.length = uint16_t(text.size());
  for (size_t i = 0; i < text.size(); ++i) name.unicode[i] = text[i];
  return name;
}

std::string ReadFork(VolumeFileReader& reader) {
  std::string bytes(reader.ForkLength(), '\0');
  EXPECT_EQ(reader.TransferForkBytes(true, 0, bytes.size(), bytes.data()), kNoErr);
  return bytes;
}

// hfsfixture's tests read every Mac-made volume through the caller's trees; here the reader
// opens its own and switches from file to file.
TEST(VolumeFileReader, ForksOfMacMadeVolumesReadAsTheSleuthKitReadsThem) {
  BW_REQUIRE_LOOP_DEVICES();
  for (const char* name : {"hfsp-small.img", "hfsplus_zlib.partition4.hfs", "test-disk-image-hfsp-j-c.partition4.hfsx"}) {
    const MacImage image = MacMadeImage(name);
    SCOPED_TRACE(image.name);
    TempDir dir;
    const std::string path = UnpackImage(image, dir);
    OpenedVolume volume(path, true, VolumeKindWanted::Any, OpenThrough::LoopDevice);  // the reader's own trees are opened on the same device
    VolumeFileReader reader;
    std::set<uint64_t> seen;
    std::vector<FlsEntry> files;
    std::vector<uint64_t> ids;
    for (const FlsEntry& e : Fls(path)) {
      if ((e.type != "r/r" && e.type != "l/l") || e.inode < 16 || !seen.insert(e.inode).second) continue;
      files.push_back(e);
      ids.push_back(e.inode);
    }
    // What The Sleuth Kit reads of every fork, in one batch.
    const std::vector<std::pair<std::string, std::string>> tsk = TskForks(path, ids);
    for (size_t i = 0; i < files.size(); ++i) {
      const FlsEntry& e = files[i];
      SCOPED_TRACE(e.path);
      HFSUniStr255 name;
      uint32_t parent = 0;
      ASSERT_TRUE(NameOf(volume.Trees().Catalog(), uint32_t(e.inode), &name, &parent));
      for (uint8_t fork : {kDataForkKind, kResourceForkKind}) {
        const StatusCode opened = reader.IsForkOpen()
                                      ? reader.ReopenByUnicodeName(&name, parent, kCache, fork)
                                      : reader.OpenByUnicodeName(&name, parent, volume.Device().c_str(), kCache,
                                                                 nullptr, nullptr, nullptr, 0, fork);
        ASSERT_EQ(opened, kNoErr);
        EXPECT_EQ(ReadFork(reader), fork == kDataForkKind ? tsk[i].first : tsk[i].second);
      }
    }
    EXPECT_FALSE(seen.empty());  // every one of these volumes holds files to read
    EXPECT_EQ(reader.Close(), kNoErr);
  }
}

std::string Pattern(size_t size, int seed) {
  std::string bytes;
  for (int i = 0; bytes.size() < size; ++i) bytes += "fork " + std::to_string(seed) + " line " + std::to_string(i) + "\n";
  bytes.resize(size);
  return bytes;
}

TEST(VolumeFileReader, AForkInTwentyExtentsReadsEndToEndAtAnyOffset) {
  BW_REQUIRE_LOOP_DEVICES();
  struct Case {
    const char* name;
    uint8_t forkType;
    uint8_t kind;
  };
  const Case cases[] = {{"data fork", hfskey::kDataForkType, kDataForkKind},
                        {"resource fork", hfskey::kResourceForkType, kResourceForkKind}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
    const std::string bytes = Pattern(20 * 4096 - 333, c.forkType);
    const std::vector<BlockRun> runs = ReplaceFork(path, 20, c.forkType, bytes, 1);  // hello.txt
    ASSERT_EQ(runs.size(), 20u);  // 8 in the record, 8 and 4 in two overflow records
    const FsckVerdict verdict = Fsck(path);
    ASSERT_TRUE(verdict.ok) << verdict.output;
    ASSERT_EQ(c.forkType == 0 ? Icat(path, 20) : TskResourceFork(path, 20), bytes);

    LoopDevice loop(path, {true});
    VolumeFileReader reader;
    const HFSUniStr255 name = Name(u"hello.txt");
    ASSERT_EQ(reader.OpenByUnicodeName(&name, 2, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0, c.kind),
              kNoErr);
    EXPECT_EQ(reader.ForkLength(), bytes.size());
    EXPECT_TRUE(ReadFork(reader) == bytes);
    // Pieces across block and extent boundaries, and the last bytes.
    for (auto [offset, length] : {std::pair<uint64_t, uint64_t>{0, 1}, {511, 2}, {4095, 4098}, {8000, 30000},
                                  {bytes.size() - 10, 10}, {4096 * 8 - 1, 2}, {4096 * 16 - 700, 1400}}) {
      std::string piece(length, '\0');
      ASSERT_EQ(reader.TransferForkBytes(true, offset, length, piece.data()), kNoErr) << offset;
      EXPECT_EQ(piece, bytes.substr(offset, length)) << offset;
    }
    // Past the fork's blocks there is nothing to read.
    char byte = 0;
    EXPECT_EQ(reader.TransferForkBytes(true, 20 * 4096, 1, &byte), kFileExtentsErr);
  }
}

// Overflow records of one file in the raw extents file of a classic HFS volume.
int ClassicOverflowRecords(const std::string& image, uint32_t fileID) {
  int count = 0;
  EditLeafRecord(image, TreeKind::Extents, [&](uint8_t* record, size_t) {
    if (LoadBE32(record + 2) == fileID) ++count;
    return false;
  });
  return count;
}

TEST(VolumeFileReader, AClassicHFSFileInManyExtentsReadsAsHfsutilsReadsIt) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "fragmented.img";
  const MacBinaryFile file{"Scattered", Pattern(30000, 1), Pattern(20000, 2)};
  MakeClassicHFSWithForks(path, 1 << 20, {file}, true);
  ASSERT_EQ(HfsCat(path, "Scattered"), file.data);
  ASSERT_EQ(HfsResourceFork(path, "Scattered"), file.rsrc);

  OpenedVolume volume(path, true, VolumeKindWanted::Any, OpenThrough::LoopDevice);
  ASSERT_FALSE(volume.IsHFSPlus());
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  key[0] = 6 + 9;
  StoreU32(key + hfskey::kHFSCatParentID, 2);
  key[hfskey::kHFSCatName] = 9;
  std::memcpy(key + hfskey::kHFSCatName + 1, "Scattered", 9);
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  ASSERT_EQ(volume.Trees().Catalog()->SearchRecord(key, 0, nullptr, record, sizeof record, nullptr, nullptr, nullptr),
            kNoErr);
  const uint32_t fileID = LoadU32(record + hfscat::kFileNumber);
  ASSERT_GE(ClassicOverflowRecords(path, fileID), 4) << "hfsutils wrote the file in few extents";

  VolumeFileReader reader;
  ASSERT_EQ(reader.OpenByName("Scattered", 2, volume.Device().c_str(), kCache, nullptr, nullptr, nullptr, 0,
                              kDataForkKind),
            kNoErr);
  EXPECT_TRUE(ReadFork(reader) == file.data);
  ASSERT_EQ(reader.ReopenByName("Scattered", 2, kCache, kResourceForkKind), kNoErr);
  EXPECT_TRUE(ReadFork(reader) == file.rsrc);
  // The same through the trees and header of the caller.
  VolumeTrees& trees = volume.Trees();
  ASSERT_EQ(reader.OpenByName("Scattered", 2, volume.Device().c_str(), 0, trees.Catalog(), trees.Extents(),
                              trees.Header(), 0, 0),
            kNoErr);
  EXPECT_TRUE(ReadFork(reader) == file.data);
  EXPECT_EQ(reader.Close(), kNoErr);
  // The lent trees are still the caller's and still open.
  EXPECT_EQ(trees.Catalog()->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kNoErr);
}

TEST(VolumeFileReader, FilesInsideAnHFSWrapperAreFound) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "wrapped.img";
  VolumeSpec spec;
  spec.kind = VolumeKind::Wrapped;
  MakeVolume(path, spec);

  // The wrapper's own HFS volume holds a ReadMe, which HFS names open.
  {
    LoopDevice loop(path, {true});
    VolumeFileReader reader;
    ASSERT_EQ(reader.OpenByName("ReadMe", 2, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0, kDataForkKind),
              kNoErr);
    EXPECT_EQ(ReadFork(reader), HfsCat(path, "ReadMe"));
  }

  // A Mac-made volume placed as the wrapper's embedded volume: its files are found through it.
  const std::string small = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  EmbedInWrapper(path, small);

  LoopDevice loop(path, {true});
  VolumeFileReader reader;
  const HFSUniStr255 hello = Name(u"hello.txt");
  ASSERT_EQ(reader.OpenByUnicodeName(&hello, 2, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0, kDataForkKind),
            kNoErr);
  EXPECT_EQ(ReadFork(reader), Icat(small, 20));
  const HFSUniStr255 first = Name(u"first");
  ASSERT_EQ(reader.ReopenByUnicodeName(&first, 21, kCache, kDataForkKind), kNoErr);
  EXPECT_EQ(ReadFork(reader), Icat(small, 22));
}

// Edits the primary header of an HFS Plus image.
void EditPrimaryHeader(const std::string& image, const std::function<void(uint8_t*)>& edit) {
  std::string contents = ReadFileBytes(image);
  edit(reinterpret_cast<uint8_t*>(&contents[1024]));
  WriteFileBytes(image, contents);
}

TEST(VolumeFileReader, WhatIsNotAFileInsideTheVolumeIsRefused) {
  BW_REQUIRE_LOOP_DEVICES();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string small = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const std::string classic = dir / "classic.img";
  MakeClassicHFSWithFiles(classic, 4 << 20, "Classic", {{"Folder", true, ""}, {"File", false, "bytes"}});
  const std::string version = dir / "version.img";
  WriteFileBytes(version, ReadFileBytes(small));
  EditPrimaryHeader(version, [](uint8_t* h) { StoreBE16(h + vhdr::kVersion, 5); });
  const std::string outside = dir / "outside.img";
  WriteFileBytes(outside, ReadFileBytes(small));
  const uint32_t total = LoadBE32(ReadFileBytes(small).data() + 1024 + vhdr::kTotalBlocks);
  ASSERT_TRUE(EditLeafRecord(outside, TreeKind::Catalog, [&](uint8_t* record, size_t) {
    uint8_t* data = record + RecordDataOffset(record, true);
    if (int16_t(LoadBE16(data)) != hfspluscat::kFileRecord || LoadBE32(data + hfspluscat::kFileID) != 20) return false;
    StoreBE32(data + hfspluscat::kDataFork + hfsplusfork::kExtents, total - 1);
    StoreBE32(data + hfspluscat::kDataFork + hfsplusfork::kExtents + 4, 2);
    return true;
  }));

  struct Case {
    const char* name;
    const std::string* image;
    bool unicode;
    std::u16string name16;
    const char* name8;
    uint32_t parent;
    StatusCode status;
  };
  const Case cases[] = {
      {"a folder", &small, true, u"files", nullptr, 2, kParamErr},
      {"a thread", &small, true, u"", nullptr, 21, kParamErr},
      {"a name not there", &small, true, u"nothing", nullptr, 2, kBTRecordNotFoundErr},
      {"an extent past the volume's end", &outside, true, u"hello.txt", nullptr, 2, kBTInvalidNodeErr},
      {"HFS Plus of another version", &version, true, u"hello.txt", nullptr, 2, kVolumeVersionErr},
      {"a Unicode name on classic HFS", &classic, true, u"File", nullptr, 2, kVolumeVersionErr},
      {"an HFS name on HFS Plus", &small, false, u"", "hello.txt", 2, -60},
      {"an HFS folder", &classic, false, u"", "Folder", 2, kParamErr},
      {"no name", &small, false, u"", nullptr, 2, kParamErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopDevice loop(*c.image, {true});
    VolumeFileReader reader;
    const HFSUniStr255 name = Name(c.name16);
    const StatusCode status =
        c.unicode ? reader.OpenByUnicodeName(&name, c.parent, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0,
                                             kDataForkKind)
                  : reader.OpenByName(c.name8, c.parent, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0,
                                      kDataForkKind);
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(reader.IsForkOpen());
    char byte;
    EXPECT_EQ(reader.TransferForkBytes(true, 0, 1, &byte), kNoForkOpenErr);
  }

  // The three objects of the caller come all together or not at all.
  OpenedVolume volume(small, true, VolumeKindWanted::Any, OpenThrough::LoopDevice);
  VolumeTrees& trees = volume.Trees();
  VolumeFileReader reader;
  const HFSUniStr255 hello = Name(u"hello.txt");
  const char* device = volume.Device().c_str();
  EXPECT_EQ(reader.OpenByUnicodeName(&hello, 2, device, kCache, trees.Catalog(), nullptr, nullptr, 0, 1), kParamErr);
  EXPECT_EQ(reader.OpenByUnicodeName(&hello, 2, device, kCache, nullptr, trees.Extents(), trees.Header(), 0, 1), kParamErr);
  EXPECT_EQ(reader.OpenByUnicodeName(&hello, 2, nullptr, kCache, nullptr, nullptr, nullptr, 0, 1), kParamErr);
  EXPECT_EQ(reader.OpenByUnicodeName(nullptr, 2, device, kCache, nullptr, nullptr, nullptr, 0, 1), kParamErr);
  // An HFS name with the trees of an HFS Plus volume.
  EXPECT_EQ(reader.OpenByName("hello.txt", 2, device, kCache, trees.Catalog(), trees.Extents(), trees.Header(), 0, 1),
            kParamErr);
}

TEST(VolumeFileReader, ReopeningNeedsAnOpenForkAndTransfersCheckTheirArguments) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string small = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  LoopDevice loop(small, {true});
  VolumeFileReader reader;
  const HFSUniStr255 hello = Name(u"hello.txt"), first = Name(u"first"), missing = Name(u"missing");
  EXPECT_EQ(reader.ReopenByUnicodeName(&hello, 2, kCache, 1), kNoForkOpenErr);
  EXPECT_EQ(reader.ReopenByName("hello.txt", 2, kCache, 1), kNoForkOpenErr);
  ASSERT_EQ(reader.OpenByUnicodeName(&hello, 2, loop.Name().c_str(), 0, nullptr, nullptr, nullptr, 0, 0), kNoErr);
  EXPECT_EQ(ReadFork(reader), Icat(small, 20));  // a cache of 0 bytes still moves data
  EXPECT_EQ(reader.TransferForkBytes(true, 0, 4, nullptr), kParamErr);
  char byte = 'x';
  EXPECT_EQ(reader.TransferForkBytes(true, 3, 0, &byte), kNoErr);
  EXPECT_EQ(reader.TransferForkBytes(true, UINT64_MAX, 2, &byte), kParamErr);
  ASSERT_EQ(reader.ReopenByUnicodeName(&first, 21, kCache, 1), kNoErr);
  EXPECT_EQ(ReadFork(reader), Icat(small, 22));
  // A switch to a file that is not there leaves no fork open.
  EXPECT_EQ(reader.ReopenByUnicodeName(&missing, 21, kCache, 1), kBTRecordNotFoundErr);
  EXPECT_FALSE(reader.IsForkOpen());
  EXPECT_EQ(reader.ReopenByUnicodeName(&first, 21, kCache, 1), kNoForkOpenErr);
  EXPECT_EQ(reader.Close(), kNoErr);
  EXPECT_EQ(reader.Close(), kNoErr);
}

TEST(VolumeFileReader, BytesWrittenThroughTheReaderReachTheDiskWhenItCloses) {
  BW_REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  const std::string original = Pattern(3000, 7);
  ReplaceFork(path, 20, 0, original, 8);
  std::string expected = original;
  const std::string patch(100, 'W');
  expected.replace(480, patch.size(), patch);
  expected.replace(2990, 10, std::string(10, 'E'));
  {
    LoopDevice loop(path);
    VolumeFileReader reader;
    const HFSUniStr255 hello = Name(u"hello.txt");
    ASSERT_EQ(reader.OpenByUnicodeName(&hello, 2, loop.Name().c_str(), kCache, nullptr, nullptr, nullptr, 0, 1), kNoErr);
    std::string copy = patch;
    ASSERT_EQ(reader.TransferForkBytes(false, 480, copy.size(), copy.data()), kNoErr);
    std::string end(10, 'E');
    ASSERT_EQ(reader.TransferForkBytes(false, 2990, end.size(), end.data()), kNoErr);
    EXPECT_TRUE(ReadFork(reader) == expected);  // the cache serves what was written
    EXPECT_EQ(reader.Close(), kNoErr);
  }
  EXPECT_EQ(Icat(path, 20), expected);
  const FsckVerdict verdict = Fsck(path);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

}  // namespace
}  // namespace bwtest

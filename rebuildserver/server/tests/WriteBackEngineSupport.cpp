// Volumes, the scavenge and build, the write-back as the step drives it, and the judges' view
// for the write-back engine's tests.
#include "WriteBackEngineSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "DirectoryScavengerClass.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "RunLoopClock.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "btree/LeafRecordWalk.h"
#include "names/TextEncodings.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

namespace wbtest {
namespace {

// A file's bytes as the views keep them: size and a digest.
std::string Digest(const std::string& bytes) {
  // std::hash promises equal results only within one run of the program, so a digest serves to
  // compare two views taken by the same test process, never as an expected value written into a
  // test.
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// The bytes are letters that depend on position and seed, so a block that ends up in the wrong
// place or file tends to show in the digest. With seed 0, byte 0 is 'a' and byte 1 is 'h'; the i /
// 511 term shifts the pattern as it goes, so it doesn't simply repeat every 26 bytes. Seeds that
// differ by a multiple of 26 give the same bytes.
void WriteFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + (i * 7 + size_t(seed) * 3 + i / 511) % 26);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Most significant byte first: the bytes 12 34 hex with width 2 give 0x1234. The cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended over the bytes already gathered. The
// caller keeps at + width within the string and width at 8 or less.
uint64_t ReadBE(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
  return v;
}

// The result is length bytes long whatever happens: what can't be read, past the end or from a
// file that doesn't open, stays zero.
std::string ReadAt(const std::string& image, uint64_t offset, size_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), std::streamsize(length));
  return bytes;
}

// Opening for both in and out keeps the rest of the image; out alone would truncate it to nothing.
// The file has to exist already.
void WriteAt(const std::string& image, uint64_t offset, const std::string& bytes) {
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(std::streamoff(offset));
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

uint64_t ImageSize(const std::string& image) {
  struct stat st {};
  EXPECT_EQ(stat(image.c_str(), &st), 0);
  return uint64_t(st.st_size);
}

// Answers 0 to every report and passes nothing on, so a scavenge can run without a client.
class NoScavengeReports : public ScavengeReportSender {
 public:
  int32_t SendReportStart(uint32_t, uint32_t) override { return 0; }
  int32_t SendReportSubCode(uint32_t) override { return 0; }
  int32_t SendReportDisk(uint32_t) override { return 0; }
  int32_t SendReportEnd() override { return 0; }
};

// The volume's name in both forms as the session hands it to the build.
void ReadVolumeName(const std::string& device, bool hfsPlus, const VolumeInfoBlock& header, uint8_t* pascal,
                    uint16_t* unicode) {
  VolumeTrees trees;
  ASSERT_EQ(trees.Open(device.c_str(), VolumeKindWanted::Any), kNoErr);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  // The root folder carries the volume's name in its catalog key, so the lookup by ID is made for
  // the key, not for the record.
  const StatusCode found = GetCatalogRecordByID(trees.Catalog(), hfsPlus, hfsid::kRootFolderID, key, record, 0);
  if (hfsPlus) {
    ASSERT_EQ(found, kNoErr);
    // Element 0 holds the length and the units follow it, so 255 units are the most that fit the
    // caller's array of 256.
    const uint16_t units = std::min<uint16_t>(LoadU16(key + hfskey::kPlusCatNameLength), 255);
    unicode[0] = units;
    for (uint16_t i = 0; i < units; ++i) unicode[1 + i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
    EXPECT_EQ(ConvertUnicodeToHFSName(unicode, 0, hfsid::kRootFolderID, pascal, true, false), kNoErr);
  } else {
    // On HFS a failed lookup is no test failure: the name then comes from the volume header. Both
    // sources are Pascal strings, with the length in their first byte, cut here to the 27
    // characters an HFS volume name may have.
    const uint8_t* name = found == kNoErr ? key + hfskey::kHFSCatName : header.bytes + mdb::kVN;
    const size_t length = std::min<size_t>(name[0], 27);
    std::memcpy(pascal + 1, name + 1, length);
    pascal[0] = uint8_t(length);
    EXPECT_EQ(ConvertPascalToUnicode(pascal, unicode), kNoErr);
  }
  trees.Close();
}

// Header offsets of the volume's two copies in the image.
uint64_t PrimaryOffset(const BuiltVolume& built) { return built.volumeOffset + 1024; }
// In a wrapper the copy lies 1024 bytes before the end of the embedded volume, not of the image.
// With first sector 20, start block 10, 100 blocks and 4096-byte blocks, that is 10240 + 110 *
// 4096 - 1024 = 459776. The cast makes the product 64 bits wide.
uint64_t AlternateOffset(const std::string& image, const BuiltVolume& built) {
  if (built.wrapper.wrapped)
    return built.wrapper.firstSector * 512 +
           (uint64_t(built.wrapper.embeddedStartBlock) + built.wrapper.embeddedBlockCount) * built.wrapper.blockSize -
           1024;
  return ImageSize(image) - 1024;
}

}  // namespace

std::string MakeFilledVolume(const bwtest::TempDir& dir, bwtest::VolumeKind kind, unsigned fragment,
                             unsigned manyFiles) {
  const std::string image = dir / "volume.img";
  // This branch uses neither fragment nor manyFiles. Each folder gets files of 7, 1907 and 3807
  // bytes.
  if (kind == bwtest::VolumeKind::ClassicHFS) {
    std::vector<bwtest::HfsItem> items;
    for (int f = 0; f < 2; ++f) {
      const std::string folder = "Folder " + std::to_string(f);
      items.push_back({folder, true, ""});
      for (int i = 0; i < 3; ++i)
        items.push_back({folder + ":File " + std::to_string(i), false,
                         std::string(size_t(i) * 1900 + 7, char('A' + i + f))});
    }
    bwtest::MakeClassicHFSWithFiles(image, 4ull << 20, "Classic", items);
    return image;
  }
  const bool journaled = kind == bwtest::VolumeKind::Journaled;
  bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = (journaled ? 12ull : 6ull) << 20, .blockSize = 512,
                             .name = "WriteBack"});
  // The populate tool fills plain HFS Plus volumes only: a wrapped volume stays empty.
  if (kind == bwtest::VolumeKind::Wrapped) return image;
  // TreeContents walks the same "tree" folder to learn what the volume should hold, so the name
  // must stay the same in both.
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  for (int f = 0; f < 2; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Sizes of 11, 5082 and 10153 bytes take 1, 10 and 20 blocks of 512. The seeds run 0 to 2 and
    // 5 to 7, so files of equal size in the two folders still differ in content.
    for (int i = 0; i < 3; ++i) WriteFile(folder + "/file " + std::to_string(i), size_t(i) * 5071 + 11, f * 5 + i);
  }
  WriteFile(root + "/large", 150000, 99);
  for (unsigned i = 0; i < manyFiles; ++i)
    WriteFile(root + "/folder 1/a small file whose name is long enough to fill its key " + std::to_string(i), 3,
              int(i % 7));
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

// Clearing first gives the destructor a defined state to release, even when no scavenge ever
// filled the results.
BuiltVolume::BuiltVolume() { ClearScavengeResults(&results); }
BuiltVolume::~BuiltVolume() { ReleaseScavengeResults(&results); }

// Null stands for a volume without an attributes tree, and the space plan and the write-back calls
// are handed that null as it is.
RAMBTreeClass* BuiltVolume::Attributes() {
  return builder.StateForTests().mHasAttributesTree ? &builder.StateForTests().mFinalAttributesTree : nullptr;
}

GrowableBuffer* BuiltVolume::Bitmap() { return builder.StateForTests().mAllocationBitmapH.get(); }

// Each ASSERT returns from this function at once, and a status not reached keeps its initial -1. A
// caller that goes on to use the result has to check for a fatal failure or look at buildStatus.
void ScavengeAndBuild(const std::string& device, const std::string& image, BuiltVolume* out) {
  EngineProgress progress;
  // The run-loop turns of the scavenge and the build pass at once.
  ManualRunLoopClock clock;
  SetRunLoopClock(&clock);
  // The clock is a local object, so the global pointer to it must be reset on every way out, the
  // early returns of the ASSERTs included. Being declared after the clock, the guard is destroyed
  // before it.
  struct Restore {
    ~Restore() { SetRunLoopClock(nullptr); }
  } restore;
  uint64_t primarySector = 0;
  ASSERT_EQ(ReadVolumeHeaderAndLocations(device.c_str(), &out->header, nullptr, &primarySector, nullptr), kNoErr);
  out->isHFSPlus = VolumeInfoSignature(out->header) != mdb::kHFSSignature;
  // The HFS Plus header lies two sectors into its volume, so a primary sector of 2 gives base 0.
  // For HFS the base is the sector where the allocation blocks begin, while volumeOffset stays 0.
  const uint64_t baseSector = out->isHFSPlus ? primarySector - 2 : LoadU16(out->header.bytes + mdb::kAlBlSt);
  out->volumeOffset = out->isHFSPlus ? baseSector * 512 : 0;
  // An HFS wrapper: where its embedded volume lies.
  const std::string mdbBytes = ReadAt(image, 1024, 512);
  // The header found above is the embedded volume's, so the wrapper's own block is read straight
  // from the image. A plain HFS Plus volume has no HFS signature at byte 1024 and leaves the
  // geometry unwrapped.
  if (out->isHFSPlus && ReadBE(mdbBytes, 0, 2) == mdb::kHFSSignature) {
    out->wrapper.wrapped = true;
    out->wrapper.firstSector = ReadBE(mdbBytes, mdb::kAlBlSt, 2);
    out->wrapper.blockSize = uint32_t(ReadBE(mdbBytes, mdb::kAlBlkSiz, 4));
    out->wrapper.embeddedStartBlock = uint16_t(ReadBE(mdbBytes, mdb::kEmbedExtent, 2));
    out->wrapper.embeddedBlockCount = uint16_t(ReadBE(mdbBytes, mdb::kEmbedExtent + 2, 2));
  }
  ASSERT_EQ(out->volume.OpenDevice(device.c_str()), kNoErr) << device;
  DirectoryScavengerClass stage;
  NoScavengeReports reports;
  stage.SetReportSender(&reports);
  int32_t privateCode = 0;
  out->scavengeStatus = stage.ScavengeDirectory(false, out->volume, &out->header, baseSector, 1 << 20,
                                                &out->results, &privateCode, true, false);
  ASSERT_EQ(out->scavengeStatus, kNoErr);
  uint8_t pascal[256] = {};
  uint16_t unicode[256] = {};
  // A fatal failure inside the helper ends only the helper; the macro makes this function stop
  // too, before the build gets an unfinished name.
  ASSERT_NO_FATAL_FAILURE(ReadVolumeName(device, out->isHFSPlus, out->header, pascal, unicode));
  // Either list may be null. Those present are put in CompareFolderEntries order before the build
  // receives them.
  for (QFList* list : {out->results.mCatalogFolderRecords, out->results.mSalvagedCatalogFolderRecords})
    if (list) {
      ASSERT_EQ(list->Sort(DirectoryScavengerClass::CompareFolderEntries), kNoErr);
    }
  const uint64_t sectors = ImageSize(image) / 512;
  BuildOptions options;
  options.pascalVolumeName = pascal;
  options.unicodeVolumeName = unicode;
  options.volume = &out->volume;
  options.volumeSectors = sectors;
  options.collectSystemFileCandidates = true;
  out->buildStatus = out->builder.BuildDirectory(out->header.bytes, &out->results, options);
  ASSERT_EQ(out->buildStatus, kNoErr);
}

WriteBackRun RunWriteBack(DirectoryCopyClass& engine, const std::string& device, BuiltVolume& built, WriteWay way) {
  VolumeHandle volume;
  volume.OpenDevice(device.c_str());
  return RunWriteBack(engine, volume, built, way);
}

// The order is plan, trees, then bitmap. AsPlanned falls back to writing in place when the plan
// finds no room for the copies.
WriteBackRun RunWriteBack(DirectoryCopyClass& engine, VolumeHandle& volume, BuiltVolume& built, WriteWay way) {
  WriteBackRun run;
  run.safe = PlanDirectorySpace(built.Catalog(), built.Extents(), built.Attributes(), built.Bitmap(),
                                built.header.bytes, &run.plan);
  // The plan is still made and kept in run.plan, but safe no longer tells whether it would have
  // fitted.
  if (way == WriteWay::InPlace) run.safe = false;
  if (run.safe) {
    run.writeStatus = engine.WriteDirectorySafely(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                                  built.Bitmap(), built.header.bytes, built.wrapper, run.plan.catalog,
                                                  run.plan.extents, run.plan.attributes, [&] { ++run.callbacks; });
  } else {
    run.writeStatus = engine.WriteDirectoryInPlace(volume, built.Catalog(), built.Extents(),
                                                   built.Attributes(), built.Bitmap(), built.header.bytes,
                                                   built.wrapper);
  }
  // After a failed write bitmapStatus keeps its -1, which tells a skipped step from one that ran.
  if (run.writeStatus == kNoErr)
    run.bitmapStatus = engine.WriteVolumeBitmap(volume, built.Catalog(), built.Extents(), built.Attributes(),
                                                built.Bitmap(), built.header.bytes, built.wrapper);
  return run;
}

void MarkClean(const std::string& image, const BuiltVolume& built) {
  for (uint64_t offset : {PrimaryOffset(built), AlternateOffset(image, built)}) {
    // The whole sector is read, changed and written back, so the other header fields stay as the
    // write-back left them.
    std::string header = ReadAt(image, offset, 512);
    if (built.isHFSPlus) {
      uint32_t attributes = uint32_t(ReadBE(header, vhdr::kAttributes, 4));
      // Only these bits change: 0x2800 becomes 0x2000 and then 0x2100. The loop below stores the
      // value most significant byte first.
      attributes = (attributes & ~0x4800u) | 0x0100u;
      for (int i = 0; i < 4; ++i) header[vhdr::kAttributes + size_t(i)] = char(attributes >> (24 - 8 * i));
    } else {
      uint32_t attributes = uint32_t(ReadBE(header, mdb::kAtrb, 2));
      // The HFS field is 16 bits wide and one bit fewer is cleared: 0x8800 becomes 0x8100.
      attributes = (attributes & ~0x0800u) | 0x0100u;
      header[mdb::kAtrb] = char(attributes >> 8);
      header[mdb::kAtrb + 1] = char(attributes);
    }
    WriteAt(image, offset, header);
  }
}

// Read from the image and not from built.header, so it shows what really reached the disk.
uint32_t PrimaryAttributes(const std::string& image, const BuiltVolume& built) {
  const std::string header = ReadAt(image, PrimaryOffset(built), 512);
  return built.isHFSPlus ? uint32_t(ReadBE(header, vhdr::kAttributes, 4)) : uint32_t(ReadBE(header, mdb::kAtrb, 2));
}

uint32_t AlternateAttributes(const std::string& image, const BuiltVolume& built) {
  const std::string header = ReadAt(image, AlternateOffset(image, built), 512);
  return built.isHFSPlus ? uint32_t(ReadBE(header, vhdr::kAttributes, 4)) : uint32_t(ReadBE(header, mdb::kAtrb, 2));
}

JudgedView Judge(const std::string& image, bool isHFSPlus, uint64_t volumeOffset, bool withContents) {
  JudgedView view;
  if (!isHFSPlus) {
    view.items = bwtest::HfsList(image);
    // A name ending in a colon is a folder and has no contents to digest.
    for (const std::string& item : view.items)
      if (withContents && !item.empty() && item.back() != ':')
        view.contents.push_back(item + "=" + Digest(bwtest::HfsCat(image, item)));
    // Sorted so that two views compare equal whatever order the listing came in; items keep the
    // listing's order.
    std::sort(view.contents.begin(), view.contents.end());
    return view;
  }
  view.items = bwtest::FlsLines(image, volumeOffset / 512);
  // Only live regular files count. A '$' anywhere in the path drops the entry, which leaves out
  // the names The Sleuth Kit makes up for the volume's special files, so a test file must not have
  // one in its name. The rfind at position 0 tests for a prefix.
  for (const bwtest::FlsEntry& entry : bwtest::Fls(image, volumeOffset / 512))
    if (withContents && entry.type == "r/r" && !entry.deleted && entry.path.find('$') == std::string::npos &&
        entry.path.rfind(".journal", 0) != 0)
      view.contents.push_back(entry.path + "=" + Digest(bwtest::Icat(image, entry.inode, volumeOffset / 512)));
  std::sort(view.contents.begin(), view.contents.end());
  return view;
}

std::vector<std::string> TreeContents(const bwtest::TempDir& dir) {
  std::vector<std::string> contents;
  const std::string root = dir / "tree";
  // Folders still to visit, each with a leading slash except the root, which is empty. For
  // "/folder 0" the substr drops that slash, so a file becomes "folder 0/file 1", the form in
  // which Judge gives paths.
  std::vector<std::string> folders = {""};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    DIR* d = opendir((root + folder).c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string relative = folder.empty() ? name : folder.substr(1) + "/" + name;
      struct stat st {};
      // lstat doesn't follow symbolic links, so a link is neither entered nor listed.
      if (lstat((root + folder + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) folders.push_back(folder + "/" + name);
      else if (S_ISREG(st.st_mode)) contents.push_back(relative + "=" + Digest(ImageBytes(root + folder + "/" + name)));
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting matches the contents Judge returns.
  std::sort(contents.begin(), contents.end());
  return contents;
}

// A file that can't be opened gives an empty string.
std::string ImageBytes(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<int64_t> ChangedBlocks(const std::string& before, const std::string& after, const BuiltVolume& built) {
  std::vector<int64_t> changed;
  const uint8_t* h = built.header.bytes;
  const uint64_t blockSize = built.isHFSPlus ? LoadU32(h + vhdr::kBlockSize) : LoadU32(h + mdb::kAlBlkSiz);
  // Block 0 starts here, as a byte offset in the image: at the volume itself for HFS Plus, at the
  // first allocation block for HFS.
  const uint64_t start = built.isHFSPlus ? built.volumeOffset : uint64_t(LoadU16(h + mdb::kAlBlSt)) * 512;
  bool outside = false;
  // Goes sector by sector over the length both images share. memcmp takes 512 bytes each time, so
  // the images have to be whole sectors long.
  for (uint64_t at = 0; at < std::min(before.size(), after.size()); at += 512) {
    if (std::memcmp(before.data() + at, after.data() + at, 512) == 0) continue;
    if (at < start) {
      outside = true;
      continue;
    }
    const int64_t block = int64_t((at - start) / blockSize);
    // Offsets only rise, so comparing with the last entry is enough to list a block once. With
    // start 0 and 4096-byte blocks, changes at 12288 and 12800 both give block 3.
    if (changed.empty() || changed.back() != block) changed.push_back(block);
  }
  // A difference in length counts as a change outside too. The -1 goes in front, which keeps the
  // list ascending.
  if (outside || before.size() != after.size()) changed.insert(changed.begin(), -1);
  return changed;
}

bool BlockInUse(const GrowableBuffer* bitmap, uint64_t block) {
  // A block beyond the bitmap counts as in use, so it never passes for free space.
  if (block / 8 >= bitmap->Size()) return true;
  // The highest bit of a byte is its first block: block 10 is mask 0x20 in byte 1.
  return (bitmap->Data()[block / 8] & (0x80u >> (block % 8))) != 0;
}

}  // namespace wbtest

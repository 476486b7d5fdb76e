// Volumes, scavenging, building and the two views the builder's whole-volume tests compare.
#include "WholeVolumeSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "DirectoryScavengerClass.h"
#include "HfsFixtureTool.h"
#include "LoopDevice.h"
#include "SessionScavenge.h"
#include "btree/LeafRecordWalk.h"
#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "names/TextEncodings.h"
#include "volume/CatalogLookup.h"
#include "volume/VolumeTrees.h"

namespace wholevol {
namespace {

// The ASSERT returns from this helper only, so a caller carries on after a failure, though the
// test is already marked failed. The parent must exist, because mkdir makes one level.
void Folder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// A file of size bytes (at least one) whose content depends on the seed.
void File(const std::string& path, size_t size, int seed) {
  std::string bytes(size == 0 ? 1 : size, '\0');
  // The step 7 shares no factor with 26, so the text runs through all 26 letters before it
  // repeats: seed 3 gives d, k, r and so on. Seeds that differ by a multiple of 26 give the same
  // bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Linux lets ordinary users set attributes of their own only in the "user." namespace, so
// com.apple.FinderInfo is stored on the host as user.com.apple.FinderInfo. Flags of 0 create the
// attribute or replace its value.
void Attribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(setxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// The volume's name in both forms, from the key of its root folder record (HFS: the header's
// drVN when the catalog cannot say, as on a damaged volume).
void ReadVolumeName(const DiskDevice& device, Scavenged* out) {
  VolumeTrees trees;
  ASSERT_EQ(trees.Open(device, VolumeKindWanted::Any), kNoErr);
  const bool hfsPlus = trees.IsHFSPlus();
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  // The result is not asserted, since a damaged catalog may lack the root folder. On HFS Plus both
  // names then stay as the caller left them; on HFS the header supplies the name, so out->header
  // must be filled before this call.
  const StatusCode found = GetCatalogRecordByID(trees.Catalog(), hfsPlus, hfsid::kRootFolderID, key, record, 0);
  if (hfsPlus) {
    if (found == kNoErr) {
      // The length comes from disk and is capped at 255, which bounds the copy loop below. The
      // result is a counted string: element 0 holds the number of units and the text starts at
      // element 1.
      const uint16_t units = std::min<uint16_t>(LoadU16(key + hfskey::kPlusCatNameLength), 255);
      out->unicodeName[0] = units;
      for (uint16_t i = 0; i < units; ++i) out->unicodeName[1 + i] = LoadU16(key + hfskey::kPlusCatName + 2 * i);
      EXPECT_EQ(ConvertUnicodeToHFSName(out->unicodeName, 0, hfsid::kRootFolderID, out->pascalName, true, false),
                kNoErr);
    }
  } else {
    const uint8_t* name = found == kNoErr ? key + hfskey::kHFSCatName : out->header.bytes + mdb::kVN;
    // An HFS volume name has at most 27 characters. A length byte of 40 copies 28 bytes, the
    // length and 27 characters, and the next line then lowers the stored length to 27 to match.
    std::memcpy(out->pascalName, name, std::min<size_t>(name[0], 27) + 1u);
    out->pascalName[0] = uint8_t(std::min<size_t>(name[0], 27));
    EXPECT_EQ(ConvertPascalToUnicode(out->pascalName, out->unicodeName), kNoErr);
  }
  trees.Close();
}

// The text-encoding hints of an HFS Plus catalog's folder and file records.
void ReadHints(BTreeAbstractClass* catalog, std::map<uint32_t, uint32_t>* hints) {
  LeafRecordWalk walk(catalog);
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  uint16_t size = 0;
  StatusCode walked = walk.First(key, record, sizeof record, &size);
  for (; walked == kNoErr; walked = walk.Next(key, record, sizeof record, &size)) {
    const int16_t type = int16_t(LoadU16(record));
    // Thread records carry no hint and are passed over. The size check keeps both loads below
    // within the bytes this record really filled, not in what an earlier, longer record left in
    // the buffer.
    if ((type != hfspluscat::kFolderRecord && type != hfspluscat::kFileRecord) || size < hfspluscat::kFolderRecordSize)
      continue;
    // Folder and file records keep their CNID and hint at the same offsets.
    (*hints)[LoadU32(record + hfspluscat::kFolderID)] = LoadU32(record + hfspluscat::kTextEncoding);
  }
  // Running out of records is the normal end of the walk. Any other code means it broke off early
  // and the hints are incomplete.
  EXPECT_EQ(walked, kBTRecordNotFoundErr);
}

}  // namespace

// The root folder must already exist. The tree holds 48 files in 4 folders, and files 0, 5 and 10
// of each folder carry an attribute.
void MakePlainTree(const std::string& root) {
  for (int f = 0; f < 4; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Folder(folder);
    for (int i = 0; i < 12; ++i) {
      const std::string file = folder + "/file " + std::to_string(i) + ".txt";
      // The sizes differ for every file, from 1 byte (f 0, i 0) to 11 * 1531 + 3 * 97 + 1 = 17133
      // bytes (f 3, i 11), which is 34 blocks of 512.
      File(file, size_t(i) * 1531 + size_t(f) * 97 + 1, i + f);
      if (i % 5 == 0) Attribute(file, "note", "value " + std::to_string(i));
    }
  }
  File(root + "/top level", 12000, 3);
  // The target is relative to the link's own folder, so the link does not depend on where the
  // temporary root lies.
  ASSERT_EQ(symlink("top level", (root + "/a symlink").c_str()), 0);
}

// Each folder lies inside the one before, 60 deep, with names that cycle through plain ASCII, a
// UTF-8 accented letter and 100 letters plus a number. The deepest path adds about 2600 bytes to
// the root, so more or longer levels must still fit Linux's path limit of 4096.
void MakeDeepTree(const std::string& root) {
  std::string folder = root;
  for (int depth = 0; depth < 60; ++depth) {
    folder += depth % 3 == 0 ? "/level " + std::to_string(depth) : depth % 3 == 1 ? "/caf\xC3\xA9 " + std::to_string(depth)
                                                                                   : "/" + std::string(100, 'n') + std::to_string(depth);
    Folder(folder);
    File(folder + "/at depth " + std::to_string(depth), size_t(depth) * 211 + 1, depth);
    // A 200-character name in every folder makes for long catalog keys, while staying under the
    // host's limit of 255 bytes per name.
    File(folder + "/" + std::string(200, 'x'), 5, depth);
  }
}

// Makes files with two, three and five names, spread over several folders, beside ordinary files
// that have one name each. The folders come first because link needs both the file and the target
// folder to exist.
void MakeHardLinkTree(const std::string& root) {
  for (const char* name : {"/a", "/b", "/c"}) Folder(root + name);
  File(root + "/a/two", 5000, 1);
  ASSERT_EQ(link((root + "/a/two").c_str(), (root + "/b/two again").c_str()), 0);
  File(root + "/a/three", 9000, 2);
  ASSERT_EQ(link((root + "/a/three").c_str(), (root + "/b/three").c_str()), 0);
  ASSERT_EQ(link((root + "/a/three").c_str(), (root + "/c/three").c_str()), 0);
  File(root + "/c/five", 300, 3);
  // Four links in the root plus the original in /c make five names.
  for (int i = 1; i < 5; ++i)
    ASSERT_EQ(link((root + "/c/five").c_str(), (root + "/five " + std::to_string(i)).c_str()), 0);
  for (int i = 0; i < 6; ++i) File(root + "/b/plain " + std::to_string(i), size_t(i) * 3001 + 1, i);
}

void MakeResourceForkTree(const std::string& root) {
  Folder(root + "/forks");
  for (int i = 0; i < 10; ++i) {
    const std::string file = root + "/forks/with fork " + std::to_string(i);
    File(file, size_t(i) * 700 + 1, i);
    // The forks grow from 40 to 2740 bytes, so with 512-byte blocks they take from one to six
    // blocks.
    std::string fork(size_t(i) * 300 + 40, '\0');
    for (size_t k = 0; k < fork.size(); ++k) fork[k] = char(k * 13 + size_t(i));
    Attribute(file, "com.apple.ResourceFork", fork);
    // Finder information is 32 bytes long: 8 of type and creator, then 24 zeros. The zeros are
    // added as a sized string because a literal converted to std::string would end at its first
    // zero byte. Files 0, 3, 6 and 9 get it.
    if (i % 3 == 0) Attribute(file, "com.apple.FinderInfo", std::string("TEXTttxt") + std::string(24, '\0'));
  }
  File(root + "/no fork", 2000, 9);
}

// All 160 files have the same size, three blocks of 512 bytes, so size cannot tell them apart;
// names, which carry both folder and file number, and times can.
void MakeUniformTree(const std::string& root) {
  for (int f = 0; f < 8; ++f) {
    const std::string folder = root + "/folder " + std::to_string(f);
    Folder(folder);
    for (int i = 0; i < 20; ++i) {
      const std::string file = folder + "/file " + std::to_string(f) + "." + std::to_string(i);
      File(file, 1500, i + f);
      // Files made in one second would share their creation date, which marks two records of one
      // ID as copies of one file: each gets a time of its own (a minute apart, in 2020).
      const timespec when{1577836800 + (f * 20 + i) * 60, 0};
      // One entry is the access time and the other the modification time. They are set after File
      // has written and closed the file, since a later write would replace the modification time.
      const timespec times[2] = {when, when};
      ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
  }
}

// The fill function receives an empty, existing folder. The tree and image names are fixed, so
// each call needs a TempDir of its own: a second mkdir of "tree" would fail.
std::string PopulatedVolume(const bwtest::TempDir& dir, bwtest::VolumeKind kind, void (*fill)(const std::string&),
                            unsigned fragment) {
  const std::string root = dir / "tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  fill(root);
  const std::string image = dir / "volume.img";
  // Small blocks, so that the small forks a host tree can carry still take several blocks.
  bwtest::MakeVolume(image, {.kind = kind, .sizeBytes = 24ull << 20, .blockSize = 512, .name = "Whole"});
  std::vector<std::string> args = {"populate", image, root};
  // With 0 the option is left out altogether, and populate lays out the forks in its default way.
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const bwtest::CommandResult populate = bwtest::RunHfsFixture(args);
  EXPECT_EQ(populate.exitCode, 0) << populate.err;
  return image;
}

std::string ClassicHFSVolume(const bwtest::TempDir& dir) {
  const std::string image = dir / "classic.img";
  std::vector<bwtest::HfsItem> items;
  // hfsutils takes one run per item: few items keep the volume quick to make.
  for (int f = 0; f < 3; ++f) {
    const std::string folder = "Folder " + std::to_string(f);
    items.push_back({folder, true, ""});
    // A folder is listed before whatever goes into it. Files with an odd number go to Inner and
    // the others to the outer folder, with ":" as the path separator.
    items.push_back({folder + ":Inner", true, ""});
    for (int i = 0; i < 4; ++i)
      items.push_back({folder + (i % 2 ? ":Inner" : "") + ":File " + std::to_string(i), false,
                       std::string(size_t(i) * 900 + 1, char('A' + i))});
  }
  bwtest::MakeClassicHFSWithFiles(image, 8ull << 20, "Classic", items);
  return image;
}

void ScavengeImage(const std::string& image, Scavenged* out) {
  // The loop device is declared before the volume handle, so it is destroyed after it and the
  // handle never outlives its device.
  bwtest::LoopDevice loop(image, {.readOnly = true});
  VolumeHandle volume;
  ASSERT_EQ(volume.OpenDevice(loop.Name().c_str()), kNoErr);
  ASSERT_NO_FATAL_FAILURE(ScavengeVolume(volume, out));
  EXPECT_EQ(out->sectors, scavtest::ImageSectors(image));
}

void ScavengeVolume(VolumeHandle& volume, Scavenged* out) {
  scavtest::RecordingSender recorder(&out->trustReport);
  scavtest::DeviceScavenge run;
  ASSERT_NO_FATAL_FAILURE(scavtest::ScavengeVolume(volume, &out->results, &recorder, &run));
  // The header is copied before ReadVolumeName runs, which falls back on it for HFS. A failed
  // scavenge is not asserted here: its status and private code go to the caller, who decides what
  // was expected.
  out->header = run.header;
  out->status = run.status;
  out->privateCode = run.privateCode;
  out->sectors = volume.SectorCount();
  ASSERT_NO_FATAL_FAILURE(ReadVolumeName(volume.Device(), out));
}

std::vector<uint32_t> TrustEntry(uint32_t subCode) { return {kTrustReportMessage, 0, subCode, 2, 0}; }

Build RunBuild(DirectoryBuilderClass& builder, Scavenged& scavenged, VolumeHandle* volume) {
  // These helpers live until the function returns and so span the whole build. The sink's lines
  // are copied into the result before the sink goes away.
  buildertest::ManualClockScope clock;
  buildertest::QuietProgress progress;
  buildertest::RecordingSink sink;
  Build build;
  // The session sorts the two folder lists before it starts the build.
  const StatusCode sorted = scavtest::SortFolderLists(&scavenged.results);
  EXPECT_EQ(sorted, kNoErr);
  if (sorted != kNoErr) {
    build.status = sorted;
    return build;
  }
  BuildOptions options;
  options.pascalVolumeName = scavenged.pascalName;
  options.unicodeVolumeName = scavenged.unicodeName;
  options.volume = volume;
  options.volumeSectors = scavenged.sectors;
  options.collectSystemFileCandidates = true;
  build.status = builder.BuildDirectory(scavenged.header.bytes, &scavenged.results, options);
  build.failedStage = builder.FailedStage();
  build.report = sink.lines;
  return build;
}

TreeView OriginalView(const std::string& image) {
  bwtest::LoopDevice loop(image, {.readOnly = true});
  // The temporary DiskDevice lasts until the full call has returned, and the loop device until
  // after that.
  return OriginalView(DiskDevice(loop.Name().c_str()));
}

TreeView OriginalView(const DiskDevice& device) {
  TreeView view;
  VolumeTrees trees;
  const StatusCode err = trees.Open(device, VolumeKindWanted::Any);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and a
  // default view is returned by hand.
  EXPECT_EQ(err, kNoErr) << device.BSDName() << device.ImagePath();
  if (err != kNoErr) return view;
  // The listing and fork statuses are kept in the view, not checked here, so a test must look at
  // them before it relies on the contents.
  view.listStatus = bwtest::ListCatalog(trees.Catalog(), trees.IsHFSPlus(), &view.listing);
  view.forkStatus = bwtest::ListForkExtents(trees.Catalog(), trees.Extents(), trees.IsHFSPlus(), &view.forks);
  view.hfsPlus = trees.IsHFSPlus();
  if (view.hfsPlus) {
    view.headerEncodings = LoadU64(trees.Header()->bytes + vhdr::kEncodingsBitmap);
    ReadHints(trees.Catalog(), &view.hints);
  }
  trees.Close();
  return view;
}

// Computes the encodings bitmap that a set of hints calls for, to compare with a volume header's.
// Hints below 64 set the bit of their own number, and larger ones wrap: 140 sets bit 12. Hint 126
// is skipped, or it would set bit 62.
uint64_t EncodingsOfHints(const std::map<uint32_t, uint32_t>& hints) {
  constexpr uint32_t kMacUnicodeHint = 126;
  uint64_t bits = 0;
  for (const auto& [cnid, hint] : hints)
    if (hint != kMacUnicodeHint) bits |= uint64_t(1) << (hint % 64);
  return bits;
}

namespace {

// Uses the same listing calls as OriginalView, so the two views can be compared field by field.
// Only headerEncodings is left unset, because no volume header is read here.
TreeView ViewOfTrees(RAMBTreeClass* catalog, RAMBTreeClass* extents, bool hfsPlus) {
  TreeView view;
  view.listStatus = bwtest::ListCatalog(catalog, hfsPlus, &view.listing);
  view.forkStatus = bwtest::ListForkExtents(catalog, extents, hfsPlus, &view.forks);
  view.hfsPlus = hfsPlus;
  if (view.hfsPlus) ReadHints(catalog, &view.hints);
  return view;
}

}  // namespace

TreeView FinalView(DirectoryBuilderClass& builder) {
  return ViewOfTrees(&builder.StateForTests().mFinalCatalogTree, &builder.StateForTests().mFinalExtentsTree, builder.StateForTests().mIsHFSPlus);
}

// Views the trees handed over for writing back, whereas the other overload looks at the builder's
// internal state.
TreeView FinalView(RebuiltDirectory& rebuilt) {
  const RebuiltDirectory::WriteBackParts parts = rebuilt.ForWriteBack();
  return ViewOfTrees(parts.catalog, parts.extents, rebuilt.IsHFSPlus());
}

std::vector<ListedItem> ParseListing(const std::vector<std::string>& lines) {
  std::vector<ListedItem> items;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    ListedItem item;
    std::string cnid, data, rsrc;
    std::getline(fields, item.kind, '\t');
    std::getline(fields, cnid, '\t');
    std::getline(fields, data, '\t');
    std::getline(fields, rsrc, '\t');
    // The path comes last and is read to the end of the line, so a tab within a name stays in it.
    // The number conversions below throw if a field is empty or not a number.
    std::getline(fields, item.path);
    item.cnid = uint32_t(std::stoul(cnid));
    item.dataSize = std::stoull(data);
    item.rsrcSize = std::stoull(rsrc);
    items.push_back(item);
  }
  return items;
}

// Joins the sink's lines into one string per entry, with "end" closing each: the lines "start 7",
// "x 20", "end" become "start 7 x 20".
std::vector<std::string> ReportEntries(const std::vector<std::string>& sinkLines) {
  std::vector<std::string> entries;
  std::string entry;
  for (const std::string& line : sinkLines) {
    if (line == "end") {
      entries.push_back(entry);
      entry.clear();
    } else {
      entry += (entry.empty() ? "" : " ") + line;
    }
  }
  // Lines left without a closing "end" are kept but marked, so an unfinished entry cannot pass for
  // a complete one in Reported.
  if (!entry.empty()) entries.push_back(entry + " (no end)");
  return entries;
}

bool Reported(const std::vector<std::string>& entries, uint32_t item, const std::string& what, uint32_t id) {
  // The whole entry must be equal to this text, so an entry with further lines after the ID does
  // not count as a match.
  const std::string wanted = "start " + std::to_string(item) + " " + what + " " + std::to_string(id);
  for (const std::string& entry : entries)
    if (entry == wanted) return true;
  return false;
}

}  // namespace wholevol

// The folder reader against independent readers of the same volumes: a walk of every folder in
// catalog order equals The Sleuth Kit's `fls -r -p` (hidden folders and special files left
// out), file bytes equal `icat`'s, sizes, modes, owners, link counts and dates equal `istat`'s;
// classic HFS against hfsutils; extended attributes and resource forks against the host folder
// a volume was filled from; damaged copies end every call with a status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "DamageTool.h"
#include "DirLinkVolumes.h"
#include "Fixtures.h"
#include "ForkImages.h"
#include "HfsFixtureTool.h"
#include "Judges.h"
#include "ResourceForks.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "volume/CatalogLookup.h"
#include "volume/FolderReader.h"
#include "volume/VolumeTrees.h"

namespace bwtest {
namespace {

// One entry of a walk through the reader.
struct Walked {
  std::string path;  // from the root, '/'-separated, names as the reader shows them
  FolderReaderItem item;
  bool throughDirLink = false;  // a directory link lies on the path
};

std::string KindTag(FolderReaderItemKind kind) {
  switch (kind) {
    case FolderReaderItemKind::Folder: return "d/d";
    case FolderReaderItemKind::File: return "r/r";
    case FolderReaderItemKind::Symlink: return "l/l";
    default: return "-/-";
  }
}

// Every item under the root, depth first in catalog order (as fls prints them), each folder
// listed in pieces of `piece` entries resumed from the positions the listing handed out.
std::vector<Walked> Walk(FolderReader& reader, size_t piece = 5, bool includeHidden = false) {
  std::vector<Walked> out;
  std::function<void(uint32_t, const std::string&, int, bool)> visit = [&](uint32_t folder, const std::string& prefix,
                                                                            int depth, bool viaLink) {
    if (depth > 200) {
      ADD_FAILURE() << "walk too deep at " << prefix;
      return;
    }
    std::vector<FolderReaderItem> entries;
    uint64_t position = 0;
    while (true) {
      size_t got = 0;
      uint64_t next = position;
      const StatusCode err = reader.ListFolder(folder, position, includeHidden,
                                               [&](const FolderReaderItem& entry, uint64_t after) {
                                                 entries.push_back(entry);
                                                 next = after;
                                                 return ++got < piece;
                                               });
      EXPECT_EQ(err, kNoErr) << "listing " << prefix;
      if (err != kNoErr || got < piece) break;
      position = next;
    }
    for (const FolderReaderItem& entry : entries) {
      const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      out.push_back({path, entry, viaLink});
      if (entry.kind == FolderReaderItemKind::Folder && !entry.damaged)
        visit(entry.cnid, path, depth + 1, viaLink || entry.hardLink);
    }
  };
  visit(kFolderReaderRootCNID, "", 0, false);
  return out;
}

std::vector<std::string> WalkLines(const std::vector<Walked>& walked) {
  std::vector<std::string> lines;
  for (const Walked& w : walked)
    lines.push_back(KindTag(w.item.kind) + " " + std::to_string(w.item.cnid) + " " + FlsForm(w.path));
  return lines;
}

// fls's view, less the special files, the private folders and what they hold, the journal
// files and deleted entries.
std::vector<std::string> FlsView(const std::string& image, uint64_t offset, bool journaled) {
  std::vector<std::string> lines;
  for (const FlsEntry& e : Fls(image, offset)) {
    if (e.deleted) continue;
    if (e.path.find('/') == std::string::npos && !e.path.empty() && e.path[0] == '$') continue;
    if (e.path.rfind("^^^^HFS+ Private Data", 0) == 0 || e.path.rfind(".HFS+ Private Directory Data^", 0) == 0)
      continue;
    if (journaled && (e.path == ".journal" || e.path == ".journal_info_block")) continue;
    lines.push_back(e.type + " " + std::to_string(e.inode) + " " + e.path);
  }
  return lines;
}

std::string ReadAll(FolderReader& reader, uint32_t cnid, FolderReaderFork fork, StatusCode* status,
                    size_t piece = 70000) {
  std::string bytes;
  std::vector<char> buffer(piece);
  for (uint64_t offset = 0;; offset += piece) {
    size_t got = 0;
    *status = reader.ReadFork(cnid, fork, offset, piece, buffer.data(), &got);
    if (*status != kNoErr) return bytes;
    bytes.append(buffer.data(), got);
    if (got < piece) return bytes;
  }
}

// istat's fields of an item.
std::map<std::string, std::string> Istat(const std::string& image, uint64_t cnid, uint64_t offset) {
  std::vector<std::string> args = {"istat"};
  if (offset != 0) args.insert(args.end(), {"-o", std::to_string(offset)});
  args.insert(args.end(), {image, std::to_string(cnid)});
  const CommandResult r = RunCommand(args);
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon + 1 >= line.size() || (line[colon + 1] != '\t' && line[colon + 1] != ' '))
      continue;
    if (!fields.count(line.substr(0, colon))) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::string IstatDate(int64_t unixTime) {
  if (unixTime == -int64_t(2082844800)) return "0000-00-00 00:00:00 (UTC)";
  const time_t t = time_t(unixTime);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S (UTC)", &tm);
  return text;
}

std::string Permissions(uint16_t mode) {
  std::string p;
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) p += (mode & (0400 >> i)) ? letters[i] : '-';
  return p;
}

// An item's size, mode, owner, link count and dates as istat shows them.
void ExpectIstat(const std::string& image, uint64_t offset, const Walked& w) {
  const FolderReaderItem& item = w.item;
  std::map<std::string, std::string> f = Istat(image, item.cnid, offset);
  SCOPED_TRACE(w.path);
  if (item.kind != FolderReaderItemKind::Folder) {
    EXPECT_EQ(f["Size"], std::to_string(item.size));
    EXPECT_EQ(f["Link count"], std::to_string(item.linkCount));
  }
  const std::string mode = f["Mode"];
  ASSERT_GE(mode.size(), 9u);
  EXPECT_EQ(mode.substr(mode.size() - 9), Permissions(item.mode));
  EXPECT_EQ(f["uid / gid"], std::to_string(item.ownerID) + " / " + std::to_string(item.groupID));
  EXPECT_EQ(f["Created"], IstatDate(item.createTime));
  EXPECT_EQ(f["Content Modified"], IstatDate(item.modifyTime));
  EXPECT_EQ(f["Attributes Modified"], IstatDate(item.changeTime));
  EXPECT_EQ(f["Accessed"], IstatDate(item.accessTime));
}

void WriteHostFile(const std::string& path, const std::string& bytes) { WriteFileBytes(path, bytes); }

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

void SetHostAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// A folder in memory (/dev/shm), whose files hold extended attributes larger than a disk
// file system's block, removed with everything in it.
class MemoryDir {
 public:
  MemoryDir() {
    char templ[] = "/dev/shm/bwtest.XXXXXX";
    if (mkdtemp(templ) != nullptr) mPath = templ;
  }
  ~MemoryDir() {
    if (!mPath.empty()) RunCommand({"rm", "-rf", mPath});
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// The host tree the populated volumes are filled from: files of many sizes, hard links,
// symbolic links, Unicode and ':' names, attributes (inline and large), Finder info, resource
// forks and a deep tree.
std::string MakeHostTree(const MemoryDir& dir) {
  const std::string root = dir.Path() + "/tree";
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  mkdir((root + "/docs").c_str(), 0750);
  mkdir((root + "/docs/empty").c_str(), 0700);
  for (size_t size : {0, 1, 511, 512, 513, 4096, 70000, 300000})
    WriteHostFile(root + "/docs/size-" + std::to_string(size), Pattern(size, unsigned(size)));
  WriteHostFile(root + "/caf\xC3\xA9", "nfc name");
  WriteHostFile(root + "/Fun \xF0\x9F\x8C\x88 today", "emoji");
  WriteHostFile(root + "/\xE8\x9D\x83\xE8\x9D\x80", "cjk");
  WriteHostFile(root + "/a:b", "colon");
  WriteHostFile(root + "/MixedCase", "mixed");
  WriteHostFile(root + "/linked", Pattern(9000, 5));
  link((root + "/linked").c_str(), (root + "/docs/linked again").c_str());
  link((root + "/linked").c_str(), (root + "/docs/empty/third name").c_str());
  symlink("docs/size-512", (root + "/relative link").c_str());
  symlink("/etc/hostname", (root + "/absolute link").c_str());
  symlink(std::string(900, 'x').c_str(), (root + "/long link").c_str());
  WriteHostFile(root + "/attributes", "has attributes");
  SetHostAttribute(root + "/attributes", "small", "value");
  SetHostAttribute(root + "/attributes", "large", Pattern(10000, 9));
  std::string finderInfo = std::string("TEXTttxt") + std::string(24, '\0');
  SetHostAttribute(root + "/attributes", "com.apple.FinderInfo", finderInfo);
  WriteHostFile(root + "/forked", "data fork");
  SetHostAttribute(root + "/forked", "com.apple.ResourceFork", Pattern(6000, 11));
  std::string deep = root + "/deep";
  for (int i = 0; i < 30; ++i) {
    mkdir(deep.c_str(), 0755);
    deep += "/level" + std::to_string(i);
  }
  mkdir(deep.c_str(), 0755);
  WriteHostFile(deep + "/bottom", "bottom");
  for (int i = 0; i < 40; ++i) WriteHostFile(root + "/docs/many " + std::to_string(i), Pattern(100 + i, unsigned(i)));
  return root;
}

// A volume of the kind made by mkfs.hfsplus and filled from the host tree (--fragment 1 spreads
// every file over one-block extents).
std::string MakePopulated(const TempDir& dir, const std::string& root, const std::string& name, VolumeKind kind,
                          bool fragment, uint64_t sizeBytes = 16ull << 20) {
  const std::string image = dir / name;
  VolumeSpec spec;
  spec.kind = kind;
  spec.sizeBytes = sizeBytes;
  spec.blockSize = 4096;
  MakeVolume(image, spec);
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", "1"});
  const CommandResult r = RunHfsFixture(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return image;
}

// A volume to compare with the judges: its image (what the judges read), the sector offset of
// the HFS Plus volume inside it, and whether it is journaled.
struct JudgedVolume {
  std::string label;
  std::string image;
  uint64_t offset = 0;
  bool journaled = false;
  FolderReaderVolumeKind kind = FolderReaderVolumeKind::HFSPlus;
  std::string hostRoot;  // the folder a populated volume was filled from
};

// icat's bytes of a file. The Sleuth Kit refuses a file whose extended attribute is kept as
// fork data: such a file of a populated volume is judged by its source on the host.
std::optional<std::string> JudgedBytes(const JudgedVolume& v, const Walked& w) {
  try {
    return Icat(v.image, w.item.cnid, v.offset);
  } catch (const std::exception& e) {
    if (v.hostRoot.empty()) {
      // A Mac-made file no judge reads (the one whose attribute is fork data) is not compared.
      const std::map<std::string, std::string> f = Istat(v.image, w.item.cnid, v.offset);
      EXPECT_NE(f.count("Size"), 0u) << e.what();
      return std::nullopt;
    }
    const std::string host = v.hostRoot + "/" + w.path;
    if (w.item.kind == FolderReaderItemKind::Symlink) {
      char target[4096];
      const ssize_t n = readlink(host.c_str(), target, sizeof target);
      return n < 0 ? std::string(e.what()) : std::string(target, size_t(n));
    }
    return ReadFileBytes(host);
  }
}

// The volumes compared with the judges, by label: each Mac-made image, populated volumes
// (plain, fragmented, HFSX, journaled, and wrapped inside an HFS wrapper), and one with
// directory hard links.
std::vector<std::string> JudgedVolumeLabels() {
  std::vector<std::string> labels;
  for (const MacImage& mac : MacMadeImages()) labels.push_back(mac.name);
  for (const char* label : {"populated", "populated, fragmented", "populated HFSX", "populated, journaled", "wrapped",
                            "directory links"})
    labels.push_back(label);
  return labels;
}

JudgedVolume MakeJudgedVolume(const std::string& label, const TempDir& dir, const MemoryDir& hostDir) {
  for (const MacImage& mac : MacMadeImages()) {
    if (mac.name == label)
      return {mac.name, UnpackImage(mac, dir), 0, mac.journaled,
              mac.caseSensitive ? FolderReaderVolumeKind::HFSX : FolderReaderVolumeKind::HFSPlus, ""};
  }
  if (label == "directory links") {
    LinkedItems linked;
    return {label, MakeLinkedVolume(dir, 2, &linked), 0, false, FolderReaderVolumeKind::HFSPlus, ""};
  }
  const std::string root = MakeHostTree(hostDir);
  if (label == "populated")
    return {label, MakePopulated(dir, root, "populated.img", VolumeKind::Plain, false), 0, false,
            FolderReaderVolumeKind::HFSPlus, root};
  if (label == "populated, fragmented")
    return {label, MakePopulated(dir, root, "fragmented.img", VolumeKind::Plain, true), 0, false,
            FolderReaderVolumeKind::HFSPlus, root};
  if (label == "populated HFSX")
    return {label, MakePopulated(dir, root, "hfsx.img", VolumeKind::CaseSensitive, false), 0, false,
            FolderReaderVolumeKind::HFSX, root};
  if (label == "populated, journaled")
    return {label, MakePopulated(dir, root, "journaled.img", VolumeKind::Journaled, false), 0, true,
            FolderReaderVolumeKind::HFSPlus, root};
  // A populated volume as the embedded volume of an HFS wrapper.
  const std::string inner = MakePopulated(dir, root, "inner.img", VolumeKind::Plain, false, 8ull << 20);
  const std::string wrapped = dir / "wrapped.img";
  VolumeSpec spec;
  spec.kind = VolumeKind::Wrapped;
  MakeVolume(wrapped, spec);
  const uint64_t start = EmbedInWrapper(wrapped, inner);
  return {label, wrapped, start, false, FolderReaderVolumeKind::WrappedHFSPlus, root};
}

// The item at a path from the root ("docs/empty/third name").
StatusCode LookUpPath(FolderReader& reader, const std::string& path, FolderReaderItem* item) {
  uint32_t folder = kFolderReaderRootCNID;
  std::istringstream in(path);
  std::string name;
  while (std::getline(in, name, '/')) {
    const StatusCode err = reader.LookUp(folder, name, item);
    if (err != kNoErr) return err;
    folder = item->cnid;
  }
  return kNoErr;
}

class FolderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }
};

class JudgedVolumeTest : public FolderReaderTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(JudgedVolumeTest, ReadsAsTheJudgesReadIt) {
  TempDir dir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  const JudgedVolume v = MakeJudgedVolume(GetParam(), dir, hostDir);
  {
    SCOPED_TRACE(v.label);
    LoopDevice loop(v.image, {.readOnly = true});
    FolderReader reader;
    ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
    FolderReaderVolumeInfo info;
    ASSERT_EQ(reader.GetVolumeInfo(&info), kNoErr);
    EXPECT_EQ(info.kind, v.kind);
    EXPECT_EQ(info.journaled, v.journaled);

    // The walk equals fls's listing, entry for entry in the same order.
    const std::vector<Walked> walked = Walk(reader);
    EXPECT_EQ(WalkLines(walked), FlsView(v.image, v.offset, v.journaled));

    // Paths and look-ups lead back to each entry; bytes and attributes are the judges'.
    size_t files = 0, stats = 0;
    // Every item of a small volume; a sample of a large one (icat reads its whole catalog each time).
    const size_t step = walked.size() <= 60 ? 1 : walked.size() / 40;
    for (size_t i = 0; i < walked.size(); ++i) {
      const Walked& w = walked[i];
      if (i % step != 0 && w.item.kind != FolderReaderItemKind::Symlink && !w.item.hardLink) continue;
      SCOPED_TRACE(w.path);
      std::string path;
      EXPECT_EQ(reader.GetPath(w.item.entryCNID, &path), kNoErr);
      if (w.throughDirLink) {
        // Without a first-link attribute the target folder stays in the private folder.
        EXPECT_EQ(path.rfind("/.HFS+ Private Directory Data\r/dir_", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - w.item.name.size() - 1), "/" + w.item.name);
      } else {
        EXPECT_EQ(path, "/" + w.path);
      }
      FolderReaderItem found;
      EXPECT_EQ(reader.LookUp(w.item.parentCNID, w.item.name, &found), kNoErr);
      EXPECT_EQ(found.cnid, w.item.cnid);
      FolderReaderItem byID;
      EXPECT_EQ(reader.GetItem(w.item.cnid, &byID), kNoErr);
      EXPECT_EQ(byID.size, w.item.size);
      EXPECT_EQ(byID.linkCount, w.item.linkCount);
      if (w.item.kind == FolderReaderItemKind::File) {
        StatusCode status = kNoErr;
        const std::string bytes = ReadAll(reader, w.item.cnid, FolderReaderFork::Data, &status);
        EXPECT_EQ(status, kNoErr);
        EXPECT_EQ(bytes.size(), w.item.size);
        const std::optional<std::string> judged = JudgedBytes(v, w);
        EXPECT_TRUE(!judged || bytes == *judged) << "bytes differ from the judge's";
        ++files;
      } else if (w.item.kind == FolderReaderItemKind::Symlink) {
        std::string target;
        EXPECT_EQ(reader.ReadSymlink(w.item.cnid, &target), kNoErr);
        EXPECT_EQ(target, JudgedBytes(v, w).value_or(target));
      }
      if (stats++ < 40) ExpectIstat(v.image, v.offset, w);
    }
    if (v.label != "hfsp-blank.img") {
      EXPECT_GT(files, 0u);
    }

    // The image file itself, read without a loop device, and the device read through the page
    // cache (as a read-only mount reads it) read the same: every entry, every file's bytes
    // (compressed ones too) and every symbolic link's target.
    FolderReader fromImage;
    ASSERT_EQ(fromImage.OpenImage(v.image.c_str()), kNoErr);
    FolderReader throughCache;
    ASSERT_EQ(throughCache.OpenThroughCache(loop.Name().c_str()), kNoErr);
    for (FolderReader* other : {&fromImage, &throughCache}) {
      SCOPED_TRACE(other == &fromImage ? "image file" : "through the page cache");
      FolderReaderVolumeInfo otherInfo;
      ASSERT_EQ(other->GetVolumeInfo(&otherInfo), kNoErr);
      EXPECT_EQ(otherInfo.kind, v.kind);
      const std::vector<Walked> otherWalk = Walk(*other);
      EXPECT_EQ(WalkLines(otherWalk), WalkLines(walked));
      for (const Walked& w : otherWalk) {
        SCOPED_TRACE(w.path);
        StatusCode viaOther = kNoErr, viaLoop = kNoErr;
        if (w.item.kind == FolderReaderItemKind::File) {
          EXPECT_EQ(ReadAll(*other, w.item.cnid, FolderReaderFork::Data, &viaOther),
                    ReadAll(reader, w.item.cnid, FolderReaderFork::Data, &viaLoop));
          EXPECT_EQ(viaOther, viaLoop);
        } else if (w.item.kind == FolderReaderItemKind::Symlink) {
          std::string a, b;
          EXPECT_EQ(other->ReadSymlink(w.item.cnid, &a), reader.ReadSymlink(w.item.cnid, &b));
          EXPECT_EQ(a, b);
        }
      }
    }
  }
}

TEST_F(FolderReaderTest, OpenImageTakesOnlyAVolumeInARegularFile) {
  TempDir dir;
  const std::string zeros = dir / "zeros.img";
  { std::ofstream(zeros) << std::string(1 << 20, '\0'); }
  FolderReader reader;
  // A folder, a path that leads nowhere, a file without a volume: refused, nothing stays open.
  EXPECT_EQ(reader.OpenImage(dir.Path().c_str()), kInvalidArgumentErr);
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_NE(reader.OpenImage((dir / "missing.img").c_str()), kNoErr);
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_NE(reader.OpenImage(zeros.c_str()), kNoErr);
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_EQ(reader.OpenImage(nullptr), kParamErr);
}

INSTANTIATE_TEST_SUITE_P(Volumes, JudgedVolumeTest, ::testing::ValuesIn(JudgedVolumeLabels()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(uint8_t(c)) ? c : '_';
                           return name;
                         });

TEST_F(FolderReaderTest, ClassicHFSReadsAsHfsutilsReadsIt) {
  TempDir dir;
  const std::string image = dir / "classic.img";
  MakeClassicHFSWithFiles(image, 4 << 20, "Classic",
                          {{"Folder", true, ""},
                           {"Folder:Sub", true, ""},
                           {"Folder:Sub:Deep file", false, Pattern(3000, 1)},
                           {"File", false, Pattern(20000, 2)},
                           {"Empty", false, ""}});
  const std::string forks = dir / "forks.img";
  MakeClassicHFSWithForks(forks, 4 << 20, {{"Forked", Pattern(5000, 3), Pattern(9000, 4)}}, true);

  for (const std::string& volume : {image, forks}) {
    SCOPED_TRACE(volume);
    LoopDevice loop(volume, {.readOnly = true});
    FolderReader reader;
    ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
    FolderReaderVolumeInfo info;
    ASSERT_EQ(reader.GetVolumeInfo(&info), kNoErr);
    EXPECT_EQ(info.kind, FolderReaderVolumeKind::HFS);

    // hfsutils' list: HFS paths, folders ending in ':'.
    std::vector<std::string> ours;
    for (const Walked& w : Walk(reader)) {
      std::string hfsPath = w.path;
      std::replace(hfsPath.begin(), hfsPath.end(), '/', ':');
      ours.push_back(hfsPath + (w.item.kind == FolderReaderItemKind::Folder ? ":" : ""));
      // Each hfsutils call mounts the volume afresh: the filler files of a fragmented volume are sampled.
      if (w.item.kind != FolderReaderItemKind::File || (w.path.rfind("fill", 0) == 0 && ours.size() % 100 != 0))
        continue;
      StatusCode status = kNoErr;
      EXPECT_TRUE(ReadAll(reader, w.item.cnid, FolderReaderFork::Data, &status) == HfsCat(volume, hfsPath)) << hfsPath;
      EXPECT_EQ(status, kNoErr);
      std::string path;
      EXPECT_EQ(reader.GetPath(w.item.cnid, &path), kNoErr);
      EXPECT_EQ(path, "/" + w.path);
      const std::string rsrc = HfsResourceFork(volume, hfsPath);
      EXPECT_EQ(w.item.resourceSize, rsrc.size());
      if (!rsrc.empty()) {
        std::vector<uint8_t> value;
        uint64_t full = 0;
        EXPECT_EQ(reader.GetExtendedAttribute(w.item.cnid, "com.apple.ResourceFork", 1 << 20, &value, &full), kNoErr);
        EXPECT_TRUE(std::string(value.begin(), value.end()) == rsrc);
        EXPECT_EQ(full, rsrc.size());
      }
    }
    std::vector<std::string> theirs = HfsList(volume);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
  }

  // Names compare without regard to case, as the volume's key order does.
  LoopDevice loop(image, {.readOnly = true});
  FolderReader reader;
  ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
  FolderReaderItem folder, file;
  ASSERT_EQ(reader.LookUp(kFolderReaderRootCNID, "FOLDER", &folder), kNoErr);
  EXPECT_EQ(folder.name, "Folder");
  EXPECT_EQ(reader.LookUp(folder.cnid, "sub", &file), kNoErr);
  EXPECT_EQ(reader.LookUp(kFolderReaderRootCNID, "Nothing", &file), kNoSuchEntryErr);
}

// Volumes to look names up on, made once for the table below.
TEST_F(FolderReaderTest, LookUpFollowsTheVolumesKeyOrder) {
  TempDir dir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  const std::string root = MakeHostTree(hostDir);
  std::map<std::string, std::string> images = {
      {"small", UnpackImage(MacMadeImage("hfsp-small.img"), dir)},
      {"hfsx", UnpackImage(MacMadeImage("test-disk-image-hfsp-c.partition4.hfsx"), dir)},
      {"populated", MakePopulated(dir, root, "populated.img", VolumeKind::Plain, false)},
      {"populated hfsx", MakePopulated(dir, root, "hfsx.img", VolumeKind::CaseSensitive, false)},
  };
  struct Case {
    const char* volume;
    const char* folder;  // a path from the root, "" the root
    std::string name;
    StatusCode status;
    const char* shownName;  // the name of the entry found
  };
  const std::vector<Case> cases = {
      {"small", "files", "MixedCase", kNoErr, "MixedCase"},
      {"small", "files", "mixedcase", kNoErr, "MixedCase"},
      {"small", "files", "MIXEDCASE", kNoErr, "MixedCase"},
      {"small", "files", "Fun \xF0\x9F\x8C\x88 today", kNoErr, "Fun \xF0\x9F\x8C\x88 today"},
      {"small", "", "%0000%0000%0000%0000HFS+ Private Data", kNoErr, "%0000%0000%0000%0000HFS+ Private Data"},
      {"small", "", "%0000%0000%0000%0000hfs+ private data", kNoErr, "%0000%0000%0000%0000HFS+ Private Data"},
      {"small", "", "Missing", kNoSuchEntryErr, ""},
      {"small", "", std::string(256, 'a'), kNameTooLongErrno, ""},
      {"small", "", "bad \xC3 UTF-8", kNoSuchEntryErr, ""},
      {"hfsx", "", "file-a.txt", kNoErr, "file-a.txt"},
      {"hfsx", "", "FILE-A.TXT", kNoSuchEntryErr, ""},
      {"populated", "", "a:b", kNoErr, "a:b"},
      {"populated", "", "A:B", kNoErr, "a:b"},
      {"populated", "", "a/b", kNoSuchEntryErr, ""},
      // Names are matched in the form stored (decomposed), never normalized.
      {"populated", "", "cafe\xCC\x81", kNoErr, "cafe\xCC\x81"},
      {"populated", "", "caf\xC3\xA9", kNoSuchEntryErr, ""},
      {"populated", "docs", "LINKED AGAIN", kNoErr, "linked again"},
      {"populated hfsx", "docs", "LINKED AGAIN", kNoSuchEntryErr, ""},
      {"populated hfsx", "docs", "linked again", kNoErr, "linked again"},
  };
  std::map<std::string, std::unique_ptr<LoopDevice>> loops;
  std::map<std::string, std::unique_ptr<FolderReader>> readers;
  for (const auto& [label, image] : images) {
    loops[label] = std::make_unique<LoopDevice>(image, LoopOptions{.readOnly = true});
    readers[label] = std::make_unique<FolderReader>();
    ASSERT_EQ(readers[label]->Open(loops[label]->Name().c_str()), kNoErr) << label;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + c.folder + " " + c.name);
    FolderReader& reader = *readers[c.volume];
    uint32_t folder = kFolderReaderRootCNID;
    FolderReaderItem item;
    if (*c.folder != 0) {
      ASSERT_EQ(reader.LookUp(folder, c.folder, &item), kNoErr);
      folder = item.cnid;
    }
    ASSERT_EQ(reader.LookUp(folder, c.name, &item), c.status) << c.name;
    if (c.status != kNoErr) continue;
    EXPECT_EQ(item.name, c.shownName);
    EXPECT_EQ(item.parentCNID, folder);
    // The private folder is found, but hidden; ordinary items are not.
    EXPECT_EQ(item.hidden, std::string(c.shownName).find("Private") != std::string::npos);
  }

  // A file hard link shows its inode file's number and link count, under every name.
  FolderReader& populated = *readers["populated"];
  FolderReaderItem first, second, docs;
  ASSERT_EQ(populated.LookUp(kFolderReaderRootCNID, "linked", &first), kNoErr);
  ASSERT_EQ(populated.LookUp(kFolderReaderRootCNID, "docs", &docs), kNoErr);
  ASSERT_EQ(populated.LookUp(docs.cnid, "linked again", &second), kNoErr);
  EXPECT_TRUE(first.hardLink && second.hardLink);
  EXPECT_EQ(first.cnid, second.cnid);
  EXPECT_NE(first.entryCNID, second.entryCNID);
  EXPECT_EQ(first.linkCount, 3u);
}

TEST_F(FolderReaderTest, ListingResumesFromAnyPosition) {
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-many2.img"), dir);
  LoopDevice loop(image, {.readOnly = true});
  FolderReader reader;
  ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);

  // The largest folder of the volume, listed whole in one call.
  uint32_t largest = 0;
  size_t largestCount = 0;
  for (const Walked& w : Walk(reader, 1000)) {
    if (w.item.kind == FolderReaderItemKind::Folder && w.item.valence > largestCount) {
      largest = w.item.cnid;
      largestCount = w.item.valence;
    }
  }
  ASSERT_GT(largestCount, 20u);
  std::vector<std::pair<std::string, uint64_t>> whole;
  ASSERT_EQ(reader.ListFolder(largest, 0, true,
                              [&](const FolderReaderItem& e, uint64_t next) {
                                whole.emplace_back(e.name, next);
                                return true;
                              }),
            kNoErr);
  ASSERT_EQ(whole.size(), largestCount);
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i].second, i + 1);

  // From any position on: what a listing from the start gives after that many entries. The
  // second of each pair resumes where the first stopped; the rest start afresh.
  for (uint64_t position : {uint64_t(0), uint64_t(1), uint64_t(17), uint64_t(17), uint64_t(whole.size() - 1),
                            uint64_t(whole.size()), uint64_t(whole.size() + 5), uint64_t(3)}) {
    SCOPED_TRACE(position);
    std::vector<std::string> names;
    ASSERT_EQ(reader.ListFolder(largest, position, true,
                                [&](const FolderReaderItem& e, uint64_t) {
                                  names.push_back(e.name);
                                  return names.size() < 10;
                                }),
              kNoErr);
    std::vector<std::string> expected;
    for (uint64_t i = position; i < whole.size() && expected.size() < 10; ++i) expected.push_back(whole[i].first);
    EXPECT_EQ(names, expected);
  }

  // As a mount lists: each answer takes a few entries and refuses the next one, which the
  // following call asks for again (at the position before the last one handed out), sometimes
  // after another folder was listed in between. The pieces make up the whole listing.
  for (size_t take : {size_t(1), size_t(3), size_t(7)}) {
    SCOPED_TRACE(take);
    std::vector<std::string> names;
    uint64_t position = 0;
    for (size_t call = 0; call <= whole.size(); ++call) {
      size_t taken = 0;
      uint64_t next = position;
      ASSERT_EQ(reader.ListFolder(largest, position, true,
                                  [&](const FolderReaderItem& e, uint64_t after) {
                                    if (taken == take) return false;  // the answer is full
                                    names.push_back(e.name);
                                    ++taken;
                                    next = after;
                                    return true;
                                  }),
                kNoErr);
      if (taken == 0) break;
      position = next;
      if (call % 3 == 1) {
        ASSERT_EQ(reader.ListFolder(kFolderReaderRootCNID, 1, true, [](const FolderReaderItem&, uint64_t) { return false; }),
                  kNoErr);
      }
    }
    std::vector<std::string> expected;
    for (const auto& [name, next] : whole) expected.push_back(name);
    EXPECT_EQ(names, expected);
  }

  // What is not a folder.
  FolderReaderItem file;
  ASSERT_EQ(reader.LookUp(largest == kFolderReaderRootCNID ? kFolderReaderRootCNID : largest, whole[0].first, &file),
            kNoErr);
  if (file.kind != FolderReaderItemKind::Folder) {
    EXPECT_EQ(reader.ListFolder(file.cnid, 0, true, [](const FolderReaderItem&, uint64_t) { return true; }),
              kFolderReaderNotFolderErr);
  }
  EXPECT_EQ(reader.ListFolder(0x7FFFFFF0, 0, true, [](const FolderReaderItem&, uint64_t) { return true; }),
            kNoSuchEntryErr);
  FolderReaderItem none;
  EXPECT_EQ(reader.GetItem(0x7FFFFFF0, &none), kNoSuchEntryErr);
}

TEST_F(FolderReaderTest, ExtendedAttributesAreThoseOfTheSourceFolder) {
  TempDir dir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  const std::string root = MakeHostTree(hostDir);
  const std::string image = MakePopulated(dir, root, "populated.img", VolumeKind::Plain, false);
  LoopDevice loop(image, {.readOnly = true});
  FolderReader reader;
  ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);

  struct Case {
    const char* path;
    std::vector<std::string> names;  // as listed
  };
  for (const Case& c : std::vector<Case>{
           {"attributes", {"com.apple.FinderInfo", "large", "small"}},
           {"forked", {"com.apple.ResourceFork"}},
           {"docs/empty/third name", {}},
           {"docs", {}},
           {"relative link", {}},
       }) {
    SCOPED_TRACE(c.path);
    FolderReaderItem item;
    ASSERT_EQ(LookUpPath(reader, c.path, &item), kNoErr);
    std::vector<std::string> names;
    ASSERT_EQ(reader.ListExtendedAttributes(item.cnid, &names), kNoErr);
    EXPECT_EQ(names, c.names);

    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      char host[65536];
      const ssize_t n = lgetxattr((root + "/" + c.path).c_str(), ("user." + name).c_str(), host, sizeof host);
      ASSERT_GT(n, 0);
      std::vector<uint8_t> value;
      uint64_t full = 0;
      ASSERT_EQ(reader.GetExtendedAttribute(item.cnid, name, sizeof host, &value, &full), kNoErr);
      EXPECT_EQ(full, uint64_t(n));
      EXPECT_TRUE(std::string(value.begin(), value.end()) == std::string(host, size_t(n)));
      // A shorter room takes the value's start and still tells its whole size.
      ASSERT_EQ(reader.GetExtendedAttribute(item.cnid, name, 7, &value, &full), kNoErr);
      EXPECT_EQ(full, uint64_t(n));
      EXPECT_TRUE(std::string(value.begin(), value.end()) == std::string(host, std::min<size_t>(7, size_t(n))));
    }
    std::vector<uint8_t> value;
    EXPECT_EQ(reader.GetExtendedAttribute(item.cnid, "not.there", 100, &value, nullptr), kNoSuchEntryErr);
  }

  // The resource fork as The Sleuth Kit reads it.
  FolderReaderItem forked;
  ASSERT_EQ(reader.LookUp(kFolderReaderRootCNID, "forked", &forked), kNoErr);
  StatusCode status = kNoErr;
  EXPECT_TRUE(ReadAll(reader, forked.cnid, FolderReaderFork::Resource, &status, 1000) ==
              TskResourceFork(image, forked.cnid));
  EXPECT_EQ(status, kNoErr);
}

// A resource fork holding the resource-fork form of a compressed file: a block count, a table
// of {offset, length} from the count, the blocks (little-endian numbers).
std::string CompressedResource(const std::vector<std::string>& blocks) {
  std::string data;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) data.push_back(char(v >> (8 * i)));
  };
  le32(uint32_t(blocks.size()));
  uint32_t at = uint32_t(4 + 8 * blocks.size());
  for (const std::string& b : blocks) {
    le32(at);
    le32(uint32_t(b.size()));
    at += uint32_t(b.size());
  }
  for (const std::string& b : blocks) data += b;
  return BuildResourceFork({{0x636D7066 /* 'cmpf' */, 1, data, ""}}).bytes;
}

std::string Zlib(const std::string& bytes) {
  uLongf size = compressBound(uLong(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      uLong(bytes.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string DecmpfsHeader(uint32_t form, uint64_t size) {
  std::string h = "fpmc";
  for (int i = 0; i < 4; ++i) h.push_back(char(form >> (8 * i)));
  for (int i = 0; i < 8; ++i) h.push_back(char(size >> (8 * i)));
  return h;
}

std::string Text(size_t size, unsigned seed) {
  std::string s;
  for (unsigned i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * seed % 977) + " of the text\n";
  s.resize(size);
  return s;
}

TEST_F(FolderReaderTest, CompressedFilesReadAsTheirContent) {
  TempDir dir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  const std::string root = hostDir.Path() + "/tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);

  struct Case {
    std::string name;
    std::string content;     // what the file holds
    std::string attribute;   // com.apple.decmpfs
    std::string resource;    // com.apple.ResourceFork (empty: none)
    StatusCode status;       // reading the whole file
    uint64_t goodBytes;      // with an error: bytes that still read from the start
  };
  const std::string small = Text(3000, 3);
  const std::string stored = Pattern(300, 4);
  const std::string large = Text(200000, 5) + Pattern(1000, 6);
  const std::string mixed = Text(65536, 7) + Pattern(4464, 8);
  std::vector<std::string> largeBlocks;
  for (size_t at = 0; at < large.size(); at += 65536) largeBlocks.push_back(Zlib(large.substr(at, 65536)));
  std::vector<std::string> damagedBlocks = largeBlocks;
  damagedBlocks[1][damagedBlocks[1].size() / 2] ^= 0x5A;
  damagedBlocks[1][2] ^= 0x33;
  const std::vector<Case> cases = {
      {"inline zlib", small, DecmpfsHeader(3, small.size()) + Zlib(small), "", kNoErr, 0},
      {"inline stored", stored, DecmpfsHeader(3, stored.size()) + "\xFF" + stored, "", kNoErr, 0},
      {"resource zlib", large, DecmpfsHeader(4, large.size()), CompressedResource(largeBlocks), kNoErr, 0},
      {"resource stored block", mixed, DecmpfsHeader(4, mixed.size()),
       CompressedResource({Zlib(mixed.substr(0, 65536)), "\xFF" + mixed.substr(65536)}), kNoErr, 0},
      {"lzvn form", small, DecmpfsHeader(7, small.size()) + "\x06", "", kFolderReaderCompressionErr, 0},
      {"damaged block", large, DecmpfsHeader(4, large.size()), CompressedResource(damagedBlocks),
       kFolderReaderDamagedErr, 65536},
      {"inline too short", small, DecmpfsHeader(3, small.size()) + Zlib(small).substr(0, 20), "",
       kFolderReaderDamagedErr, 0},
  };
  for (const Case& c : cases) {
    const std::string path = root + "/" + c.name;
    WriteHostFile(path, "");
    SetHostAttribute(path, "com.apple.decmpfs", c.attribute);
    if (!c.resource.empty()) SetHostAttribute(path, "com.apple.ResourceFork", c.resource);
  }
  WriteHostFile(root + "/plain", "plain file");
  const std::string image = dir / "compressed.img";
  VolumeSpec spec;
  spec.sizeBytes = 16ull << 20;
  MakeVolume(image, spec);
  const CommandResult populate = RunHfsFixture({"populate", image, root});
  ASSERT_EQ(populate.exitCode, 0) << populate.err;

  // The compressed flag, set on the disk as the system sets it.
  std::map<std::string, uint32_t> ids;
  {
    LoopDevice loop(image);
    FolderReader reader;
    ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
    for (const Case& c : cases) {
      FolderReaderItem item;
      ASSERT_EQ(reader.LookUp(kFolderReaderRootCNID, c.name, &item), kNoErr);
      ids[c.name] = item.cnid;
    }
    reader.Close();
    VolumeTrees trees;
    ASSERT_EQ(trees.Open(loop.Name().c_str(), VolumeKindWanted::HFSPlus), kNoErr);
    for (const auto& [name, cnid] : ids) {
      alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
      alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
      uint16_t size = 0;
      ASSERT_EQ(GetCatalogRecordByID(trees.Catalog(), true, cnid, key, record, 0, &size), kNoErr);
      record[hfspluscat::kOwnerFlags] |= uint8_t(kFolderReaderCompressedFlag);
      ASSERT_EQ(trees.Catalog()->ReplaceRecord(key, 0, record, size, nullptr), kNoErr);
    }
    ASSERT_EQ(trees.Close(), kNoErr);
  }

  LoopDevice loop(image, {.readOnly = true});
  FolderReader reader;
  ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t cnid = ids[c.name];
    FolderReaderItem item;
    // The header is sound in every case: the item stands even where its bytes do not read.
    ASSERT_EQ(reader.GetItem(cnid, &item), kNoErr);
    EXPECT_TRUE(item.compressed);
    EXPECT_EQ(item.size, c.content.size());
    EXPECT_EQ(item.resourceSize, 0u);
    std::vector<std::string> names;
    ASSERT_EQ(reader.ListExtendedAttributes(cnid, &names), kNoErr);
    EXPECT_TRUE(names.empty()) << names[0];

    StatusCode status = kNoErr;
    const std::string bytes = ReadAll(reader, cnid, FolderReaderFork::Data, &status, 65536);
    EXPECT_EQ(status, c.status);
    if (c.status == kNoErr) {
      EXPECT_TRUE(bytes == c.content);
      // The Sleuth Kit reads zlib-compressed files too.
      EXPECT_TRUE(Icat(image, cnid) == c.content);
      // Reads that start inside a block and cross into the next.
      std::string piece(70000, '\0');
      size_t got = 0;
      const uint64_t at = std::min<uint64_t>(c.content.size() / 3, 65000);
      ASSERT_EQ(reader.ReadFork(cnid, FolderReaderFork::Data, at, piece.size(), piece.data(), &got), kNoErr);
      EXPECT_TRUE(piece.substr(0, got) == c.content.substr(at, piece.size()));
    } else {
      EXPECT_EQ(bytes.size(), c.goodBytes);
      EXPECT_TRUE(bytes == c.content.substr(0, c.goodBytes));
    }
  }
  // The other files of the volume read on.
  FolderReaderItem plain;
  ASSERT_EQ(reader.LookUp(kFolderReaderRootCNID, "plain", &plain), kNoErr);
  StatusCode status = kNoErr;
  EXPECT_EQ(ReadAll(reader, plain.cnid, FolderReaderFork::Data, &status), "plain file");
  EXPECT_EQ(status, kNoErr);
  EXPECT_TRUE(Fsck(image).ok) << Fsck(image).output;
}

// A walk that takes every status: each folder listed to its end or its first error, at most
// `limit` entries in all.
std::vector<Walked> TolerantWalk(FolderReader& reader, size_t limit = 5000) {
  std::vector<Walked> out;
  std::vector<std::pair<uint32_t, std::string>> folders = {{kFolderReaderRootCNID, ""}};
  std::set<uint32_t> seen;
  for (size_t f = 0; f < folders.size() && out.size() < limit; ++f) {
    const uint32_t folder = folders[f].first;
    const std::string prefix = folders[f].second;
    if (!seen.insert(folder).second) continue;
    reader.ListFolder(folder, 0, false, [&](const FolderReaderItem& entry, uint64_t) {
      const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      out.push_back({path, entry, false});
      if (entry.kind == FolderReaderItemKind::Folder && !entry.damaged) folders.emplace_back(entry.cnid, path);
      return out.size() < limit;
    });
  }
  return out;
}

TEST_F(FolderReaderTest, DamagedVolumesGiveErrorsOnlyForWhatIsDamaged) {
  TempDir dir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  const std::string root = MakeHostTree(hostDir);
  const std::string base = MakePopulated(dir, root, "base.img", VolumeKind::Plain, false);
  const std::string original = ReadFileBytes(base);

  // The intact volume: every item's path, and every file's bytes as icat reads them.
  std::map<uint32_t, std::string> pathOf;
  std::map<std::string, std::string> bytesOf;
  {
    LoopDevice loop(base, {.readOnly = true});
    FolderReader reader;
    ASSERT_EQ(reader.Open(loop.Name().c_str()), kNoErr);
    JudgedVolume judged{"base", base, 0, false, FolderReaderVolumeKind::HFSPlus, root};
    std::vector<Walked> files;
    for (const Walked& w : Walk(reader)) {
      pathOf[w.item.entryCNID] = w.path;
      if (w.item.kind == FolderReaderItemKind::File) files.push_back(w);
    }
    // icat's bytes of every file, read in one process; a file icat refuses is judged as
    // JudgedBytes judges it.
    std::vector<uint64_t> cnids;
    for (const Walked& w : files) cnids.push_back(w.item.cnid);
    const std::vector<IcatRead> icat = IcatMany(base, cnids);
    ASSERT_EQ(icat.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i)
      bytesOf[files[i].path] = icat[i].ok ? icat[i].bytes : JudgedBytes(judged, files[i]).value_or("");
  }
  // Kinds that change what single records say but leave every node readable: the rest of the
  // volume must read in full. (A record made unreadable takes its whole node with it, since the
  // tree refuses such a node.)
  const std::set<std::string> recordKinds = {"wrong-valence", "duplicate-cnid", "cross-linked-files",
                                             "extent-past-end"};
  // Kinds that move a file's data: its bytes are no longer the original's.
  const std::set<std::string> dataKinds = {"cross-linked-files", "extent-past-end", "duplicate-cnid"};

  int damaged = 0;
  for (const std::string& kind : DamageKindNames()) {
    SCOPED_TRACE(kind);
    const std::string image = dir / "damaged.img";
    WriteFileBytes(image, original);
    const DamageReport report = DamageImage(image, kind);
    if (report.exitCode == 3) continue;
    ASSERT_EQ(report.exitCode, 0) << report.err;
    ++damaged;
    std::set<uint32_t> destroyed = report.DestroyedItems();
    for (uint32_t cnid : report.DestroyedThreads()) destroyed.insert(cnid);

    LoopDevice loop(image, {.readOnly = true});
    FolderReader reader;
    const auto start = std::chrono::steady_clock::now();
    const StatusCode opened = reader.Open(loop.Name().c_str());
    if (opened != kNoErr) continue;  // refused with a status
    const std::vector<Walked> walked = TolerantWalk(reader);
    std::set<std::string> found;
    for (const Walked& w : walked) {
      found.insert(w.path);
      FolderReaderItem item;
      std::string path, target;
      std::vector<std::string> names;
      reader.GetItem(w.item.entryCNID, &item);
      reader.GetPath(w.item.entryCNID, &path);
      reader.LookUp(w.item.parentCNID, w.item.name, &item);
      reader.ReadSymlink(w.item.cnid, &target);
      reader.ListExtendedAttributes(w.item.cnid, &names);
      if (w.item.damaged || w.item.kind != FolderReaderItemKind::File) continue;
      StatusCode status = kNoErr;
      const std::string bytes = ReadAll(reader, w.item.cnid, FolderReaderFork::Data, &status);
      const auto was = bytesOf.find(w.path);
      // What reads without an error reads as it was, unless the damage moved the file's data.
      if (status == kNoErr && was != bytesOf.end() && !destroyed.count(w.item.entryCNID) && !dataKinds.count(kind)) {
        EXPECT_TRUE(bytes == was->second) << w.path;
      }
    }
    if (recordKinds.count(kind)) {
      // Every item of the intact volume is still there, but for the destroyed ones and what
      // lies inside a destroyed folder.
      for (const auto& [cnid, path] : pathOf) {
        bool lost = destroyed.count(cnid) != 0;
        for (uint32_t gone : destroyed) {
          const auto it = pathOf.find(gone);
          if (it != pathOf.end() && path.rfind(it->second + "/", 0) == 0) lost = true;
        }
        if (!lost) {
          EXPECT_TRUE(found.count(path)) << path << " missing";
        }
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  EXPECT_GT(damaged, 20);
}

}  // namespace
}  // namespace bwtest

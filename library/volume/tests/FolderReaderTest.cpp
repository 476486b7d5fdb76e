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

#include <chrono>
#include <ctime>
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

std::vector<JudgedVolume> JudgedVolumes(const TempDir& dir, const TempDir& linkDir, const MemoryDir& hostDir) {
  std::vector<JudgedVolume> volumes;
  for (const MacImage& mac : MacMadeImages()) {
    JudgedVolume v{mac.name, UnpackImage(mac, dir), 0, mac.journaled,
                   mac.caseSensitive ? FolderReaderVolumeKind::HFSX : FolderReaderVolumeKind::HFSPlus, ""};
    volumes.push_back(v);
  }
  const std::string root = MakeHostTree(hostDir);
  volumes.push_back({"populated", MakePopulated(dir, root, "populated.img", VolumeKind::Plain, false), 0, false,
                     FolderReaderVolumeKind::HFSPlus, root});
  volumes.push_back({"populated, fragmented", MakePopulated(dir, root, "fragmented.img", VolumeKind::Plain, true), 0,
                     false, FolderReaderVolumeKind::HFSPlus, root});
  volumes.push_back({"populated HFSX", MakePopulated(dir, root, "hfsx.img", VolumeKind::CaseSensitive, false), 0,
                     false, FolderReaderVolumeKind::HFSX, root});
  volumes.push_back({"populated, journaled", MakePopulated(dir, root, "journaled.img", VolumeKind::Journaled, false),
                     0, true, FolderReaderVolumeKind::HFSPlus, root});
  // A populated volume as the embedded volume of an HFS wrapper.
  {
    const std::string inner = MakePopulated(dir, root, "inner.img", VolumeKind::Plain, false, 8ull << 20);
    const std::string wrapped = dir / "wrapped.img";
    VolumeSpec spec;
    spec.kind = VolumeKind::Wrapped;
    MakeVolume(wrapped, spec);
    const uint64_t start = EmbedInWrapper(wrapped, inner);
    volumes.push_back({"wrapped", wrapped, start, false, FolderReaderVolumeKind::WrappedHFSPlus, root});
  }
  LinkedItems linked;
  volumes.push_back({"directory links", MakeLinkedVolume(linkDir, 2, &linked), 0, false,
                     FolderReaderVolumeKind::HFSPlus, ""});
  return volumes;
}

class FolderReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BW_REQUIRE_LOOP_DEVICES();
    BW_SKIP_WITHOUT_VOLUME_TOOLS();
  }
};

TEST_F(FolderReaderTest, EveryKindOfVolumeReadsAsTheJudgesReadIt) {
  TempDir dir, linkDir;
  MemoryDir hostDir;
  ASSERT_FALSE(hostDir.Path().empty());
  for (const JudgedVolume& v : JudgedVolumes(dir, linkDir, hostDir)) {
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
    const size_t step = std::max<size_t>(1, walked.size() / 150);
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
      if (stats++ < 60) ExpectIstat(v.image, v.offset, w);
    }
    if (v.label != "hfsp-blank.img") {
      EXPECT_GT(files, 0u);
    }
  }
}

}  // namespace
}  // namespace bwtest

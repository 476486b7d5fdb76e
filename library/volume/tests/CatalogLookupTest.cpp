// Catalog records by CNID, ancestry and folder paths on real volumes: every item of every
// Mac-made volume against The Sleuth Kit's listing; classic HFS files, which hfsutils writes
// without thread records, found by scanning the leaves (CNIDs from hfsutils); directory hard
// links shown where their first link is; the first-link attribute; and damaged copies whose
// chain of threads or leaf chain leads back to itself, which must end with kBTInvalidNodeErr.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "CraftedVolumes.h"
#include "Fixtures.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "Judges.h"
#include "Subprocess.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// Compares catalog lookups with what outside tools report for the same image, then repeats them on
// volumes changed to hold odd or damaged records. A test that needs a volume works on an image in
// its own temporary directory, so its edits reach no other test. Records are added in two ways:
// CatalogKey, ThreadRecord and FolderRecord build host-order bytes that go in through the open
// tree, while EditTreeFile and EditLeafRecord change big-endian bytes in the image itself. Raw
// edits are made while the test has no volume open, and the volume is opened afterwards to see
// them.
std::string VolumeName(const std::string& image) {
  const CommandResult r = RunCommand({"fsstat", image});
  const size_t at = r.out.find("Volume Name: ");
  if (at == std::string::npos) throw std::runtime_error("fsstat shows no volume name");
  return r.out.substr(at + 13, r.out.find('\n', at) - at - 13);
}

// Takes the CNID from a folder or file record, whose ID fields may lie at different offsets.
// Whatever is not a folder record is read as a file record, so a thread record must not be passed
// in.
uint32_t RecordID(const uint8_t* record, bool hfsPlus) {
  if (hfsPlus) return LoadU32(record + (int16_t(LoadU16(record)) == hfspluscat::kFolderRecord ? hfspluscat::kFolderID
                                                                                             : hfspluscat::kFileID));
  return LoadU16(record) == hfscat::kFolderRecord ? LoadU32(record + hfscat::kFolderID)
                                                  : LoadU32(record + hfscat::kFileNumber);
}

// Both tests are needed: a user's item whose name starts with '$' has a higher CNID and stays in
// the comparison, and the low-numbered root folder is not dropped for its ID alone.
bool IsSpecialFileEntry(const FlsEntry& e) { return e.inode <= hfsid::kAttributesFileID && !e.path.empty() && e.path[0] == '$'; }

TEST(CatalogLookup, EveryItemOfTheMacMadeVolumesIsFoundByItsCNIDWithThePathTheSleuthKitShows) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  for (const MacImage& image : MacMadeImages()) {
    SCOPED_TRACE(image.name);
    TempDir dir;
    const std::string path = UnpackImage(image, dir);
    const std::string volumeName = VolumeName(path);
    OpenedVolume volume(path, true);
    BTreeAbstractClass* catalog = volume.Trees().Catalog();

    std::string rootPath;
    // A folder's path ends in a slash, the root's too. The prefix checks and the comparisons with
    // fls below count on that.
    ASSERT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, hfsid::kRootFolderID, 0, &rootPath), kNoErr);
    EXPECT_EQ(rootPath, volumeName + "/");

    // Every path fls shows for an inode (hard links show theirs several times).
    std::map<uint64_t, std::set<std::string>> pathsOf;
    std::map<uint64_t, std::string> typeOf;
    for (const FlsEntry& e : Fls(path)) {
      if (e.deleted || IsSpecialFileEntry(e)) continue;
      pathsOf[e.inode].insert(e.path);
      typeOf[e.inode] = e.type;
    }
    // Only the blank image may list nothing. For the others an empty listing would let the loop
    // below pass without checking a single record.
    ASSERT_FALSE(pathsOf.empty() && image.name != "hfsp-blank.img");
    // Paths of parents already walked, by CNID, so that items in the same folder share one walk up
    // the threads.
    std::map<uint32_t, std::string> folderPaths;
    for (const auto& [inode, paths] : pathsOf) {
      alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
      alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
      uint16_t size = 0;
      ASSERT_EQ(GetCatalogRecordByID(catalog, true, uint32_t(inode), key, record, 0, &size), kNoErr) << inode;
      EXPECT_EQ(RecordID(record, true), inode);
      // The record type decides the least size: a folder record is shorter than a file record, so
      // a folder record returned for a file fails here.
      EXPECT_GE(size, typeOf[inode] == "d/d" ? hfspluscat::kFolderRecordSize : hfspluscat::kFileRecordSize);
      const uint32_t parent = LoadU32(key + hfskey::kPlusCatParentID);
      auto it = folderPaths.find(parent);
      if (it == folderPaths.end()) {
        std::string parentPath;
        ASSERT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, parent, 0, &parentPath), kNoErr) << parent;
        it = folderPaths.emplace(parent, parentPath).first;
      }
      // The library's path starts with the volume's name; fls starts below the root. The record
      // lies in the folder of one of the paths fls shows for it (a folder's own path is compared
      // whole below).
      const std::string folder = FlsForm(it->second);
      // The prefix has to be there before it is cut off below. On a volume named "Small", the
      // folder "Small/files/" becomes "files/", which equals the directory part of "files/second";
      // an item at the root compares "" with "".
      ASSERT_EQ(folder.compare(0, volumeName.size() + 1, volumeName + "/"), 0) << folder;
      std::string matched;
      for (const std::string& p : paths) {
        const size_t slash = p.rfind('/');
        const std::string dirname = slash == std::string::npos ? "" : p.substr(0, slash + 1);
        if (folder.substr(volumeName.size() + 1) == dirname) matched = p;
      }
      EXPECT_FALSE(matched.empty()) << folder;
      if (typeOf[inode] == "d/d") {
        std::string own;
        ASSERT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, uint32_t(inode), 0, &own), kNoErr);
        // A folder is expected under one path, so the first of the set is taken. The record's
        // parent was checked above; this walk starts at the folder's own ID and must add its name
        // and a closing slash.
        EXPECT_EQ(FlsForm(own), volumeName + "/" + *paths.begin() + "/");
        std::u16string units;
        uint32_t bytes = 0;
        ASSERT_EQ(GetUnicodePathOfCNID(catalog, nullptr, true, uint32_t(inode), 0, &units, &bytes), kNoErr);
        // The byte count is two for each UTF-16 unit, with no terminator counted.
        EXPECT_EQ(bytes, units.size() * 2);
        EXPECT_EQ(units.back(), u'/');
      }
    }
  }
}

// Pairs each listed folder with each item that has one path and derives the expected answer from
// the two path strings, so the walk up the threads is checked against text that fls produced.
TEST(CatalogLookup, AncestryFollowsTheThreadsUpToTheRoot) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  OpenedVolume volume(path, true);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  // Folders and the items whose one path fls shows (hard-linked inodes left out).
  std::map<uint64_t, std::vector<std::string>> paths;
  std::map<uint64_t, std::string> folders;
  for (const FlsEntry& e : Fls(path)) {
    if (IsSpecialFileEntry(e)) continue;
    paths[e.inode].push_back(e.path);
    if (e.type == "d/d") folders[e.inode] = e.path;
  }
  int checked = 0;
  for (const auto& [folder, folderPath] : folders) {
    for (const auto& [item, itemPaths] : paths) {
      // An inode with several paths would need several answers from the prefix test, so it is left
      // out.
      if (itemPaths.size() != 1) continue;
      // rfind with position 0 is a "starts with" test. The added slash keeps a folder "files" from
      // counting as an ancestor of "files2/x". A folder counts as its own ancestor.
      const bool expected = folder == item || itemPaths[0].rfind(folderPath + "/", 0) == 0;
      EXPECT_EQ(IsAncestorOf(uint32_t(folder), uint32_t(item), catalog, true, false), expected)
          << folderPath << " of " << itemPaths[0];
      // With the last argument true, the answer is yes only when both IDs are the same; real
      // ancestors are no longer accepted.
      EXPECT_EQ(IsAncestorOf(uint32_t(folder), uint32_t(item), catalog, true, true), folder == item);
      EXPECT_TRUE(IsAncestorOf(hfsid::kRootFolderID, uint32_t(item), catalog, true, false));
      ++checked;
    }
  }
  // Guards against a listing so short that the loops prove nothing.
  EXPECT_GT(checked, 50);
  const uint32_t files = 21, second = 23;  // files, files/second
  EXPECT_TRUE(IsAncestorOf(files, second, catalog, true, false));
  EXPECT_FALSE(IsAncestorOf(second, files, catalog, true, false));
  // Folder ID 0, a missing catalog and an unknown item all give a plain false, since the function
  // has no status to return.
  EXPECT_FALSE(IsAncestorOf(0, second, catalog, true, false));
  EXPECT_FALSE(IsAncestorOf(files, second, nullptr, true, false));
  EXPECT_FALSE(IsAncestorOf(files, 999999, catalog, true, false));
}

TEST(CatalogLookup, MissingRecordsAndThreadsOfTheWrongKindAreRefused) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
  OpenedVolume volume(path);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  std::string text;
  // The key output may be null and the size output left out; the lookup still reports that the
  // record is missing.
  EXPECT_EQ(GetCatalogRecordByID(catalog, true, 999999, nullptr, record, 0), kBTRecordNotFoundErr);
  EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, 999999, 0, &text), kBTRecordNotFoundErr);
  // A file's thread is no folder thread.
  EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, 20, 0, &text), kParamErr);  // hello.txt
  // The UTF-8 form insists on an output, unlike the UTF-16 form below, which accepts null for both
  // of its outputs.
  EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, 21, 0, nullptr), kParamErr);
  EXPECT_EQ(GetCatalogRecordByID(nullptr, true, 21, nullptr, record, 0), kParamErr);
  // Without a path output the walk only checks the chain.
  EXPECT_EQ(GetUnicodePathOfCNID(catalog, nullptr, true, 23, 0, nullptr, nullptr), kNoErr);
  // The root's parent has an empty path.
  std::u16string units = u"x";
  // Both outputs start with something in them, so the checks show that the call empties them and
  // does not merely leave them alone.
  uint32_t bytes = 7;
  EXPECT_EQ(GetUnicodePathOfCNID(catalog, nullptr, true, hfsid::kRootParentID, 0, &units, &bytes), kNoErr);
  EXPECT_TRUE(units.empty());
  EXPECT_EQ(bytes, 0u);

  // A folder record where a thread belongs.
  const uint32_t unused = 777777;
  alignas(4) uint8_t key[hfskey::kPlusCatName] = {};
  // A thread is filed under the item's own ID with an empty name. Putting a folder record under
  // that key makes the lookup find a record, but one of the wrong kind.
  MakeThreadKey(unused, true, key);
  alignas(4) uint8_t folder[hfspluscat::kFolderRecordSize] = {};
  StoreU16(folder + hfspluscat::kRecordType, uint16_t(hfspluscat::kFolderRecord));
  StoreU32(folder + hfspluscat::kFolderID, unused);
  ASSERT_EQ(catalog->InsertRecord(key, folder, sizeof folder, nullptr), kNoErr);
  // The answer is kParamErr and not kBTRecordNotFoundErr, because the key exists. IsAncestorOf
  // turns the same condition into false.
  EXPECT_EQ(GetCatalogRecordByID(catalog, true, unused, nullptr, record, 0), kParamErr);
  EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, unused, 0, &text), kParamErr);
  EXPECT_FALSE(IsAncestorOf(hfsid::kRootFolderID, unused, catalog, true, false));
}

TEST(CatalogLookup, KeysAndTreeFacts) {
  alignas(4) uint8_t plus[8] = {};
  MakeThreadKey(0x01020304, true, plus);
  // The length field does not count itself: 4 bytes of parent ID and 2 of name length make 6, and
  // the whole key is 2 + 6 = 8 bytes.
  EXPECT_EQ(LoadU16(plus), 6);
  EXPECT_EQ(LoadU32(plus + 2), 0x01020304u);
  EXPECT_EQ(LoadU16(plus + 6), 0);
  EXPECT_EQ(GetKeySize(plus, true), 8u);
  // The bytes set to 0xFF must be overwritten. A classic key has a one-byte length, a reserved
  // byte, the parent ID and a one-byte name length, so the length reads 6 and the key takes 1 + 6
  // = 7 bytes.
  alignas(4) uint8_t hfs[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0xFF};
  MakeThreadKey(77, false, hfs);
  EXPECT_EQ(hfs[0], 6);
  EXPECT_EQ(hfs[1], 0);
  EXPECT_EQ(LoadU32(hfs + 2), 77u);
  EXPECT_EQ(hfs[6], 0);
  EXPECT_EQ(GetKeySize(hfs, false), 7u);
  // Starts at 5 so that the zero reported for a missing tree is seen to be written.
  uint32_t value = 5;
  GetBTreeNodeSize(nullptr, &value);
  EXPECT_EQ(value, 0u);
  GetBTreeTotalNodes(nullptr, &value);
  EXPECT_EQ(value, 0u);
}

TEST(CatalogLookup, OpenTreesReportTheNodeSizeAndCountTheirHeadersHold) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const MacImage image = MacMadeImage("hfsp-many2.img");
  const std::string path = UnpackImage(image, dir);
  const std::string contents = ReadFileBytes(path);
  // The expected numbers are parsed from the image's bytes before the volume is opened, so they do
  // not come through the tree object under test.
  const VolumeLayout layout = ReadVolumeLayout(contents);
  const BTreeHeader header = ParseBTreeHeader(ReadSpecialFile(contents, layout, layout.catalogFile));
  OpenedVolume volume(path, true);
  uint32_t nodeSize = 0, totalNodes = 0;
  GetBTreeNodeSize(volume.Trees().Catalog(), &nodeSize);
  GetBTreeTotalNodes(volume.Trees().Catalog(), &totalNodes);
  EXPECT_EQ(nodeSize, header.nodeSize);
  EXPECT_EQ(totalNodes, header.totalNodes);
}

// hfsutils' CNIDs of the items of a classic HFS volume, by HFS path.
std::map<std::string, uint32_t> HfsCNIDs(const std::string& image, const std::vector<std::string>& folders) {
  // hfsutils keeps the current volume in a file in the home directory between commands. A
  // temporary HOME carries that state from hmount to hls and humount and keeps it away from the
  // user's own.
  TempDir home;
  std::map<std::string, uint32_t> ids;
  RunCommand({"env", "HOME=" + home.Path(), "hmount", image});
  for (const std::string& folder : folders) {
    // Prints one item on a line with its CNID in front, invisible items included. For a line "21
    // File0" the number goes to id, the rest is " File0", and substr(1) drops the space; under
    // "Alpha:Beta" the entry becomes "Alpha:Beta:File0".
    const CommandResult r = RunCommand({"env", "HOME=" + home.Path(), "hls", "-1", "-i", "-a", ":" + folder});
    std::istringstream in(r.out);
    uint32_t id = 0;
    std::string name;
    while (in >> id && std::getline(in, name)) ids[(folder.empty() ? "" : folder + ":") + name.substr(1)] = id;
  }
  RunCommand({"env", "HOME=" + home.Path(), "humount"});
  return ids;
}

// Lists parents before their children. Three folders, forty files and the file with a slash in its
// name make 44 items, the count the scanning test expects; the looping test relies on them filling
// more than one leaf.
std::vector<HfsItem> ClassicTree() {
  std::vector<HfsItem> items = {{"Alpha", true, ""}, {"Alpha:Beta", true, ""}, {"Alpha:Beta:Gamma", true, ""}};
  for (int i = 0; i < 40; ++i) items.push_back({"Alpha:Beta:File" + std::to_string(i), false, "data " + std::to_string(i)});
  items.push_back({"Alpha:Slash/Name", false, "slash"});
  return items;
}

// The classic HFS volume of ClassicTree, made by hfsutils.
std::string ClassicTreeImage(const TempDir& dir) {
  const std::string path = dir / "classic.img";
  MakeClassicHFSWithFiles(path, 4 << 20, "Classic", ClassicTree());
  return path;
}

TEST(CatalogLookup, ClassicHFSFilesWithoutThreadsAreFoundByScanningTheLeaves) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = ClassicTreeImage(dir);
  // The listing of a folder shows just its direct contents, so the folders that hold something are
  // all named: 1 item at the root, 2 in Alpha and 41 in Alpha:Beta give 44.
  const std::map<std::string, uint32_t> ids = HfsCNIDs(path, {"", "Alpha", "Alpha:Beta"});
  ASSERT_EQ(ids.size(), 44u);
  OpenedVolume volume(path, true);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  ASSERT_FALSE(volume.IsHFSPlus());
  for (const auto& [hfsPath, id] : ids) {
    SCOPED_TRACE(hfsPath);
    alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
    alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
    ASSERT_EQ(GetCatalogRecordByID(catalog, false, id, key, record, 0), kNoErr);
    EXPECT_EQ(RecordID(record, false), id);
    // The name in a classic key is a length byte followed by that many characters, with no
    // terminator to rely on.
    const std::string name(reinterpret_cast<const char*>(key + hfskey::kHFSCatName + 1), key[hfskey::kHFSCatName]);
    const size_t colon = hfsPath.rfind(':');
    EXPECT_EQ(name, colon == std::string::npos ? hfsPath : hfsPath.substr(colon + 1));
    std::string parentPath;
    // The parent is a folder, and folders have threads on classic HFS too, so the path walk works
    // even for a file that was found by scanning.
    ASSERT_EQ(GetUTF8PathOfCNID(catalog, nullptr, false, LoadU32(key + hfskey::kHFSCatParentID), 0, &parentPath), kNoErr);
    // hfsutils writes ':' between names; a '/' inside a name shows as ':' in the library's path.
    std::string expected = "Classic/" + (colon == std::string::npos ? "" : hfsPath.substr(0, colon) + "/");
    // For "Alpha:Beta:File0" the text is first "Classic/Alpha:Beta/" and then
    // "Classic/Alpha/Beta/". Replacing all the colons is right here because no folder of the tree
    // has a slash in its name.
    std::replace(expected.begin(), expected.end(), ':', '/');
    EXPECT_EQ(parentPath, expected);
  }
  EXPECT_TRUE(IsAncestorOf(ids.at("Alpha"), ids.at("Alpha:Beta:Gamma"), catalog, false, false));
  EXPECT_FALSE(IsAncestorOf(ids.at("Alpha:Beta:Gamma"), ids.at("Alpha"), catalog, false, false));
  // An absent ID makes the scan run to the end of the leaf chain, where it must report a missing
  // record. Both outputs may be null.
  EXPECT_EQ(GetCatalogRecordByID(catalog, false, 99999, nullptr, nullptr, 0), kBTRecordNotFoundErr);
}

// Declared ahead of their definitions because MoveFolderUnder uses them first.
std::vector<uint8_t> CatalogKey(uint32_t parent, const std::u16string& name);
std::vector<uint8_t> ThreadRecord(int16_t type, uint32_t parent, const std::u16string& name);

// Moves folder cnid (named name) under a new parent the way a damaged volume shows it: its
// thread names the new parent, and a copy of its folder record sits under that parent.
void MoveFolderUnder(const std::string& image, uint32_t cnid, const std::u16string& name, uint32_t parent) {
  OpenedVolume volume(image);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  alignas(4) uint8_t key[kBTreeMaxKeyBufferSize] = {};
  alignas(4) uint8_t record[kCatalogRecordBufferSize] = {};
  uint16_t size = 0;
  // The folder's record is read before anything changes, since the copy inserted below needs its
  // bytes and its size.
  ASSERT_EQ(GetCatalogRecordByID(catalog, true, cnid, key, record, 0, &size), kNoErr);
  const std::vector<uint8_t> threadKey = CatalogKey(cnid, u"");
  const std::vector<uint8_t> thread = ThreadRecord(hfspluscat::kFolderThreadRecord, parent, name);
  // Replaces the thread alone. The folder's old record stays under its old parent, so the catalog
  // now disagrees with itself about where the folder is.
  ASSERT_EQ(catalog->ReplaceRecord(threadKey.data(), 0, thread.data(), uint16_t(thread.size()), nullptr), kNoErr);
  const std::vector<uint8_t> movedKey = CatalogKey(parent, name);
  ASSERT_EQ(catalog->InsertRecord(movedKey.data(), record, size, nullptr), kNoErr);
}

TEST(CatalogLookup, AChainOfThreadsThatLeadsBackToItselfEndsAsAnInvalidNode) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* name;
    uint32_t moved;       // the folder moved
    std::u16string as;    // its name
    uint32_t under;       // its new parent
    uint32_t walked;      // the folder whose path is asked
    uint32_t unreached;   // an item the root no longer reaches
  };
  // hfsp-small: 21 files, 23 files/second, 22 files/first.
  const Case cases[] = {
      {"two folders each the other's parent", 21, u"files", 23, 23, 22},
      {"a folder its own parent", 23, u"second", 23, 23, 23},
  };
  // In the first case, second (23) has parent files (21), whose thread now names 23, so the walk
  // goes 23, 21, 23. Item 22 enters the same ring through 21. In the second case 23 leads straight
  // to itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = UnpackImage(MacMadeImage("hfsp-small.img"), dir);
    MoveFolderUnder(path, c.moved, c.as, c.under);
    OpenedVolume volume(path, true);
    BTreeAbstractClass* catalog = volume.Trees().Catalog();
    std::string text;
    std::u16string units;
    EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, c.walked, 0, &text), kBTInvalidNodeErr);
    EXPECT_EQ(GetUnicodePathOfCNID(catalog, nullptr, true, c.walked, 0, &units, nullptr), kBTInvalidNodeErr);
    // The loop must be noticed even when no path is being built.
    EXPECT_EQ(GetUnicodePathOfCNID(catalog, nullptr, true, c.walked, 0, nullptr, nullptr), kBTInvalidNodeErr);
    EXPECT_FALSE(IsAncestorOf(hfsid::kRootFolderID, c.walked, catalog, true, false));
    EXPECT_FALSE(IsAncestorOf(hfsid::kRootFolderID, c.unreached, catalog, true, false));
    // An item is its own ancestor, so this holds although the chain above it never reaches the
    // root.
    EXPECT_TRUE(IsAncestorOf(c.walked, c.walked, catalog, true, false));
    // The rest of the volume is untouched.
    EXPECT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, 18, 0, &text), kNoErr);
    EXPECT_EQ(text, "Small/.fseventsd/");
  }
}

TEST(CatalogLookup, AClassicHFSLeafChainThatLoopsEndsTheScanAsAnInvalidNode) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  std::string why;
  if (!HaveVolumeTools(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = ClassicTreeImage(dir);
  const std::map<std::string, uint32_t> ids = HfsCNIDs(path, {"Alpha:Beta"});
  uint32_t leaves = 0;
  EditTreeFile(path, TreeKind::Catalog, [&](std::string& file, const BTreeHeader& header) {
    // The last leaf leads back to the first.
    auto* last = reinterpret_cast<uint8_t*>(&file[uint64_t(header.lastLeafNode) * header.nodeSize]);
    // A forward link of 0 marks the end of the leaf chain. This confirms that the edit hits the
    // last leaf before the link is overwritten in big-endian order.
    EXPECT_EQ(LoadBE32(last + btnode::kFLink), 0u);
    StoreBE32(last + btnode::kFLink, header.firstLeafNode);
    // Not a count: 2 stands for more than one leaf and 1 for a single leaf, which the assertion
    // below refuses.
    leaves = header.lastLeafNode != header.firstLeafNode ? 2 : 1;
    return true;
  });
  ASSERT_EQ(leaves, 2u) << "the catalog needs more than one leaf";
  OpenedVolume volume(path, true);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  // No leaf holds this ID, so the scan follows the chain past the last leaf and back to the first.
  // It must stop there instead of going round for ever.
  EXPECT_EQ(GetCatalogRecordByID(catalog, false, 99999, nullptr, nullptr, 0), kBTInvalidNodeErr);
  // A file that the scan meets before it comes round again is still found.
  alignas(4) uint8_t record[kCatalogRecordBufferSize];
  EXPECT_EQ(GetCatalogRecordByID(catalog, false, ids.at("Alpha:Beta:File7"), nullptr, record, 0), kNoErr);
}

// Inserts host-order records through the tree.
void Insert(BTreeAbstractClass* tree, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  // A failed assertion leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_EQ(tree->InsertRecord(key.data(), data.data(), uint16_t(data.size()), nullptr), kNoErr);
}

// Builds a key whose length field leaves out its own two bytes. For "dir_900", seven units, the
// field is 6 + 14 = 20 and the buffer 22 bytes. An empty name gives the key of a thread.
std::vector<uint8_t> CatalogKey(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> key(hfskey::kPlusCatName + 2 * name.size());
  StoreU16(&key[0], uint16_t(6 + 2 * name.size()));
  StoreU32(&key[2], parent);
  StoreU16(&key[6], uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(&key[8 + 2 * i], name[i]);
  return key;
}

// Builds the record that leads from an item's ID back to its parent and name. The name length
// counts UTF-16 units, not bytes, and fields not set here stay zero. The buffer ends right after
// the name.
std::vector<uint8_t> ThreadRecord(int16_t type, uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> record(hfspluscat::kThreadName + 2 * name.size());
  StoreU16(&record[0], uint16_t(type));
  StoreU32(&record[hfspluscat::kThreadParentID], parent);
  StoreU16(&record[hfspluscat::kThreadNameLength], uint16_t(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreU16(&record[hfspluscat::kThreadName + 2 * i], name[i]);
  return record;
}

// Sets just the type and the ID and leaves the rest zero. That is enough for these tests, whose
// path walks take names and parents from the threads.
std::vector<uint8_t> FolderRecord(uint32_t id) {
  std::vector<uint8_t> record(hfspluscat::kFolderRecordSize);
  StoreU16(&record[0], uint16_t(hfspluscat::kFolderRecord));
  StoreU32(&record[hfspluscat::kFolderID], id);
  return record;
}

TEST(CatalogLookup, AFolderBehindADirectoryHardLinkIsShownWhereItsFirstLinkIs) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);
  // keramics: the directory hard-link folder is CNID 17. A link "Linked" at the root leads to
  // the target folder "dir_900" there, which holds "Sub".
  const uint32_t privateDir = 17, target = 900, sub = 901, link = 902;
  OpenedVolume volume(path);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  BTreeAbstractClass* attributes = volume.Attributes();
  ASSERT_NE(attributes, nullptr);
  // A folder needs two records: its own under parent and name, and a thread under its ID. The walk
  // from Sub uses the threads to climb to dir_900 and on to the private folder.
  Insert(catalog, CatalogKey(privateDir, u"dir_900"), FolderRecord(target));
  Insert(catalog, CatalogKey(target, u""), ThreadRecord(hfspluscat::kFolderThreadRecord, privateDir, u"dir_900"));
  Insert(catalog, CatalogKey(target, u"Sub"), FolderRecord(sub));
  Insert(catalog, CatalogKey(sub, u""), ThreadRecord(hfspluscat::kFolderThreadRecord, target, u"Sub"));
  // A directory hard link is a file record with type 'fdrp' and creator 'MACS' whose special field
  // holds the target folder's ID. It has a thread of its own, from which the link's name and
  // parent can be read.
  std::vector<uint8_t> linkRecord(hfspluscat::kFileRecordSize);
  StoreU16(&linkRecord[0], uint16_t(hfspluscat::kFileRecord));
  StoreU32(&linkRecord[hfspluscat::kFileID], link);
  StoreU32(&linkRecord[hfspluscat::kUserInfo + finderinfo::kFileType], FourCC("fdrp"));
  StoreU32(&linkRecord[hfspluscat::kUserInfo + finderinfo::kFileCreator], FourCC("MACS"));
  StoreU32(&linkRecord[hfspluscat::kSpecial], target);
  Insert(catalog, CatalogKey(hfsid::kRootFolderID, u"Linked"), linkRecord);
  Insert(catalog, CatalogKey(link, u""), ThreadRecord(hfspluscat::kFileThreadRecord, hfsid::kRootFolderID, u"Linked"));

  std::string text;
  ASSERT_EQ(GetUTF8PathOfCNID(catalog, attributes, true, sub, privateDir, &text), kNoErr);
  EXPECT_EQ(text, "hfsplus_test/.HFS+ Private Directory Data\r/dir_900/Sub/");  // no first link yet
  uint32_t value = link;
  // The first argument chooses the direction: false stores the value, true reads it back. The
  // value is set to 0 in between so that the read is seen to fill it.
  ASSERT_EQ(FirstLinkAttribute(false, attributes, target, &value), kNoErr);
  value = 0;
  ASSERT_EQ(FirstLinkAttribute(true, attributes, target, &value), kNoErr);
  EXPECT_EQ(value, link);

  // The walk from 901 reaches 900, whose parent is the private folder 17. The first link, 902,
  // then takes its place: its thread gives the name "Linked" and the root as parent.
  ASSERT_EQ(GetUTF8PathOfCNID(catalog, attributes, true, sub, privateDir, &text), kNoErr);
  EXPECT_EQ(text, "hfsplus_test/Linked/Sub/");
  std::u16string units;
  ASSERT_EQ(GetUnicodePathOfCNID(catalog, attributes, true, sub, privateDir, &units, nullptr), kNoErr);
  EXPECT_EQ(units, u"hfsplus_test/Linked/Sub/");
  // Without the folder's ID or without the attributes the target shows where it lies.
  ASSERT_EQ(GetUTF8PathOfCNID(catalog, attributes, true, sub, 0, &text), kNoErr);
  EXPECT_EQ(text, "hfsplus_test/.HFS+ Private Directory Data\r/dir_900/Sub/");
  ASSERT_EQ(GetUTF8PathOfCNID(catalog, nullptr, true, sub, privateDir, &text), kNoErr);
  EXPECT_EQ(text, "hfsplus_test/.HFS+ Private Directory Data\r/dir_900/Sub/");
  // A first link that names nothing is an error of the walk.
  value = 903;
  // CNID 903 has no thread. The walk reports that instead of falling back to the place where the
  // target lies.
  ASSERT_EQ(FirstLinkAttribute(false, attributes, target, &value), kNoErr);
  EXPECT_EQ(GetUTF8PathOfCNID(catalog, attributes, true, sub, privateDir, &text), kBTRecordNotFoundErr);
}

// The first-link attribute's data in the raw attributes file, replaced by text of the same size.
void SetFirstLinkText(const std::string& image, uint32_t fileID, const std::string& text) {
  const bool edited = EditLeafRecord(image, TreeKind::Attributes, [&](uint8_t* record, size_t size) {
    // The key holds the file ID at byte 4 and the name length at byte 12, so 16 bytes must exist
    // before they are read. The attribute is picked by file ID and by a name length of 30, the
    // length of "com.apple.system.hfs.firstlink"; the name itself is not compared.
    if (size < 16 || LoadBE32(record + 4) != fileID || LoadBE16(record + 12) != 30) return false;
    uint8_t* data = record + RecordDataOffset(record, true);
    EXPECT_EQ(LoadBE32(data), hfsplusattr::kInlineDataRecord);
    // The stored size follows the text, so it may become smaller than the room in the record, such
    // as 5 where 16 were reserved. The text must not be longer than that room.
    StoreBE32(data + hfsplusattr::kInlineSize, uint32_t(text.size()));
    std::memcpy(data + hfsplusattr::kInlineData, text.data(), text.size());
    return true;
  });
  ASSERT_TRUE(edited);
}

TEST(CatalogLookup, FirstLinkAttributeReadsOnlyDecimalDigits) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  struct Case {
    const char* name;
    std::string stored;  // the data as stored, its terminator included
    uint32_t expected;
  };
  // The explicit lengths keep the zero bytes in the strings; without them each text would end at
  // its first zero. Refused text reads as 0 with kNoErr, so a caller sees bad text as the value 0
  // and not as an error.
  const Case cases[] = {
      {"digits", std::string("4711\0", 5), 4711},
      {"a letter among the digits", std::string("47a1\0", 5), 0},
      {"a sign", std::string("-471\0", 5), 0},
      {"no digits", std::string("\0\0\0\0\0", 5), 0},
      {"no terminator", std::string("47115", 5), 47115},
      {"longer than the record buffer", std::string("123456789012345\0", 16), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);
    {
      // An inline record with room for 16 bytes of text, which the raw edit then fills.
      OpenedVolume volume(path);
      alignas(4) uint8_t key[hfskey::kAttrName + 60] = {};
      // The length leaves out its own two bytes: 2 of padding, 4 of file ID, 4 of start block, 2
      // of name length and 60 of name make 72.
      StoreU16(key + hfskey::kAttrKeyLength, 72);
      StoreU32(key + hfskey::kAttrFileID, 35);
      StoreU16(key + hfskey::kAttrNameLength, 30);
      const char16_t* name = u"com.apple.system.hfs.firstlink";
      for (int i = 0; i < 30; ++i) StoreU16(key + hfskey::kAttrName + 2 * i, name[i]);
      std::vector<uint8_t> record(hfsplusattr::kInlineData + 16, 0);
      StoreU32(&record[hfsplusattr::kRecordType], hfsplusattr::kInlineDataRecord);
      StoreU32(&record[hfsplusattr::kInlineSize], 16);
      ASSERT_EQ(volume.Attributes()->InsertRecord(key, record.data(), uint16_t(record.size()), nullptr), kNoErr);
    }
    // The block above has closed the volume, so the inserted record is in the image before the raw
    // edit looks for it.
    SetFirstLinkText(path, 35, c.stored);
    OpenedVolume volume(path, true);
    // Starts at 99 so that an expected 0 must have been written by the call.
    uint32_t value = 99;
    EXPECT_EQ(FirstLinkAttribute(true, volume.Attributes(), 35, &value), kNoErr);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(CatalogLookup, FirstLinkAttributeWritesAReplaceableRecordTheCheckerAccepts) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string path = UnpackImage(MacMadeImage("hfsplus_zlib.partition4.hfs"), dir);
  {
    OpenedVolume volume(path);
    BTreeAbstractClass* attributes = volume.Attributes();
    uint32_t value = 7;
    // A missing attribute is an error here, unlike unreadable text, and the output is cleared all
    // the same.
    EXPECT_EQ(FirstLinkAttribute(true, attributes, 35, &value), kBTRecordNotFoundErr);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(FirstLinkAttribute(true, nullptr, 35, &value), kParamErr);
    // The texts grow from 1 digit to 6 to 10, so each later write replaces a record with a longer
    // one. The last is the largest 32-bit value.
    for (uint32_t written : {5u, 123456u, 4294967295u}) {
      value = written;
      ASSERT_EQ(FirstLinkAttribute(false, attributes, 35, &value), kNoErr);
      value = 0;
      ASSERT_EQ(FirstLinkAttribute(true, attributes, 35, &value), kNoErr);
      EXPECT_EQ(value, written);
    }
  }
  // The record lies in the attributes file as macOS writes it.
  bool found = false;
  EditLeafRecord(path, TreeKind::Attributes, [&](uint8_t* record, size_t size) {
    if (size < 16 || LoadBE32(record + 4) != 35 || LoadBE16(record + 12) != 30) return false;
    const uint8_t* data = record + RecordDataOffset(record, true);
    // Ten digits and a terminator make 11 bytes. With the 16 bytes in front of the text that is
    // 27, and the record is padded to an even 28.
    EXPECT_EQ(LoadBE32(data + hfsplusattr::kInlineSize), 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 16), 11), std::string("4294967295\0", 11));
    EXPECT_EQ(size - RecordDataOffset(record, true), 28u);
    found = true;
    // The callback has only looked, so it returns false, as for a record it does not change.
    return false;
  });
  EXPECT_TRUE(found);
  EXPECT_TRUE(Fsck(path).ok) << Fsck(path).output;
}

}  // namespace
}  // namespace bwtest

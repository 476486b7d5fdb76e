// hfsfixture's list command: every folder and file of a volume image's catalog, one a line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "volume/CatalogLookup.h"
#include "CatalogView.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSFormat.h"
#include "HfsFixtureCommands.h"
#include "btree/LeafRecordWalk.h"

namespace {

// Prints one line for each folder, file and link that the catalog of a volume image yields.
// ListCommand first gathers every item in a single pass over the leaf records, and only then looks
// up hard link inodes and parent folders in the same tree. FolderPaths remembers each parent's
// path, so siblings share one walk up the threads. The finished lines are sorted before anything
// goes to standard output, so a failed catalog read prints no partial list. Wrong arguments give
// 2, and failures or unreachable folders give 1.
int ListUsage() {
  std::fprintf(stderr,
               "usage: hfsfixture list IMAGE\n"
               "Lists every folder and file of the catalog of the volume in IMAGE (HFS Plus, HFSX,\n"
               "classic HFS, or HFS Plus inside an HFS wrapper), one line each, sorted by PATH\n"
               "byte by byte. Five fields separated by one tab:\n"
               "  KIND CNID DATA RSRC PATH\n"
               "KIND   dir, file, symlink, hardlink:N (a file hard link to inode CNID N) or\n"
               "       dirlink:N (a directory hard link to folder CNID N)\n"
               "CNID   the item's own catalog node ID, in decimal\n"
               "DATA   the data fork's logical size in bytes (a hard link: its inode's)\n"
               "RSRC   the resource fork's logical size in bytes (a hard link: its inode's)\n"
               "PATH   '/' and the names from the root folder down, joined by '/' (the root\n"
               "       folder itself is '/'); names are UTF-8 as stored (HFS Plus: decomposed),\n"
               "       a '/' inside a name is shown as ':', a '\\' as '\\\\', and control\n"
               "       characters and DEL as '\\xNN' (two lower-case hex digits).\n"
               "An item whose folder cannot be reached is listed as '?P/NAME' (P its parent's\n"
               "CNID) and makes the exit status 1.\n");
  return 2;
}

// The result points either at a literal or into scratch, so scratch must outlive the use of the
// text and stay unchanged meanwhile. A hard link with linkTarget 21 gives "hardlink:21".
const char* KindText(const hfsfixture::CatalogItem& item, std::string* scratch) {
  switch (item.kind) {
    case hfsfixture::ItemKind::Folder: return "dir";
    case hfsfixture::ItemKind::File: return "file";
    case hfsfixture::ItemKind::Symlink: return "symlink";
    case hfsfixture::ItemKind::HardLink: *scratch = "hardlink:" + std::to_string(item.linkTarget); break;
    case hfsfixture::ItemKind::DirLink: *scratch = "dirlink:" + std::to_string(item.linkTarget); break;
  }
  return scratch->c_str();
}

// Paths of folders, through the library's walk up the threads, without the volume's name.
class FolderPaths {
 public:
  FolderPaths(BTreeAbstractClass* catalog, bool isHFSPlus) : mCatalog(catalog), mIsHFSPlus(isHFSPlus) {}

  // "/A/B/" for a folder; false when its chain of threads is broken.
  bool PathOf(uint32_t folderID, std::string* path) {
    // Failures are remembered as well as successes, so a broken folder with many children is
    // walked and reported on stderr only once.
    auto it = mPaths.find(folderID);
    if (it == mPaths.end()) {
      std::string full;
      const StatusCode err = GetUTF8PathOfCNID(mCatalog, nullptr, mIsHFSPlus, folderID, 0, &full);
      if (err != kNoErr) {
        std::fprintf(stderr, "hfsfixture: no path to folder %u (status %d)\n", folderID, err);
        // An empty string marks a failed lookup. It cannot be mistaken for a path, because a path
        // that was found starts with '/'.
        full.clear();
      } else {
        // "Vol/A/B/" becomes "/A/B/", and the root's "Vol/" becomes "/".
        full = full.substr(full.find('/'));  // the volume's name goes
      }
      it = mPaths.emplace(folderID, full).first;
    }
    *path = it->second;
    return !path->empty();
  }

 private:
  BTreeAbstractClass* mCatalog;
  bool mIsHFSPlus;
  std::map<uint32_t, std::string> mPaths;
};

}  // namespace

int ListCommand(int argc, char** argv) {
  // Here argv[0] is the image argument, not the program's name. Anything starting with '-' gets
  // the usage text, so an image named "-x" has to be given as "./-x".
  if (argc != 1 || std::strncmp(argv[0], "-", 1) == 0) return ListUsage();
  try {
    hfsfixture::ImageVolume volume(argv[0]);
    const bool plus = volume.IsHFSPlus();
    BTreeAbstractClass* catalog = volume.Trees().Catalog();
    std::vector<hfsfixture::CatalogItem> items;
    LeafRecordWalk walk(catalog);
    alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize];
    alignas(4) uint8_t record[kCatalogRecordBufferSize];
    uint16_t size = 0;
    StatusCode err = walk.First(key, record, sizeof record, &size);
    for (; err == kNoErr; err = walk.Next(key, record, sizeof record, &size)) {
      hfsfixture::CatalogItem item;
      // The size is capped at the buffer's length, so ItemFromRecord is not told of bytes the
      // buffer does not hold. Records for which it returns false get no line.
      if (hfsfixture::ItemFromRecord(key, record, std::min<uint16_t>(size, sizeof record), plus, &item))
        items.push_back(item);
    }
    // The loop stops at the first status other than kNoErr. Record-not-found is the normal end of
    // the leaves; any other status means the list would be incomplete.
    if (err != kBTRecordNotFoundErr) {
      std::fprintf(stderr, "hfsfixture: reading the catalog failed (status %d)\n", err);
      return 1;
    }

    int status = 0;
    FolderPaths folders(catalog, plus);
    std::vector<std::pair<std::string, std::string>> lines;  // path, line
    lines.reserve(items.size());
    for (hfsfixture::CatalogItem& item : items) {
      // A hard link shows the sizes of its inode.
      if (item.kind == hfsfixture::ItemKind::HardLink) {
        alignas(4) uint8_t inodeKey[kBTreeMaxKeyBufferSize];
        alignas(4) uint8_t inode[kCatalogRecordBufferSize];
        uint16_t inodeSize = 0;
        hfsfixture::CatalogItem target;
        // When the inode cannot be found or decoded, the link keeps the sizes from its own record
        // and the exit status is not changed.
        if (GetCatalogRecordByID(catalog, plus, item.linkTarget, inodeKey, inode, 0, &inodeSize) == kNoErr &&
            hfsfixture::ItemFromRecord(inodeKey, inode, std::min<uint16_t>(inodeSize, sizeof inode), plus, &target)) {
          item.dataSize = target.dataSize;
          item.rsrcSize = target.rsrcSize;
        }
      }
      std::string path;
      // The root is handled before the parent lookup, since it has no parent folder inside the
      // volume to take a path from.
      if (item.cnid == hfsid::kRootFolderID) {
        path = "/";
      } else if (folders.PathOf(item.parentID, &path)) {
        // A folder's path already ends in '/', so the name follows without a separator.
        path += item.name;
      } else {
        path = "?" + std::to_string(item.parentID) + "/" + item.name;
        // The item is still listed and the loop goes on; only the exit status records the problem.
        status = 1;
      }
      std::string kind;
      const std::string escaped = hfsfixture::EscapePath(path);
      std::string line = std::string(KindText(item, &kind)) + "\t" + std::to_string(item.cnid) + "\t" +
                               std::to_string(item.dataSize) + "\t" + std::to_string(item.rsrcSize) + "\t" + escaped;
      lines.emplace_back(escaped, std::move(line));
    }
    // Pairs compare by escaped path first and by the whole line on a tie, so the output order does
    // not depend on the order in the catalog. std::string compares chars as unsigned bytes, which
    // puts UTF-8 bytes above ASCII.
    std::sort(lines.begin(), lines.end());
    for (const auto& [path, line] : lines) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    // Output is buffered, so a write error such as a full disk may only show up at this flush.
    if (std::fflush(stdout) != 0) return 1;
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture: %s\n", e.what());
    return 1;
  }
}

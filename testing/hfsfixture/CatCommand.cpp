// hfsfixture's cat command: the bytes of one fork of a file of a volume image.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/ByteOrder.h"
#include "volume/CatalogLookup.h"
#include "CatalogView.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "HfsFixtureCommands.h"
#include "volume/VolumeFileReader.h"

namespace {

// Copies one fork of a file in a volume image to standard output. CatCommand walks the catalog
// from the root folder one name at a time, replaces a hard link's key by its inode's, and opens
// the fork by the parent ID and name in that key. Messages go to standard error, so the output
// holds nothing but fork bytes. The exit status is 2 for wrong usage, 1 for a failure and 0 once
// the whole fork is copied and the reader closed.
int CatUsage() {
  std::fprintf(stderr,
               "usage: hfsfixture cat IMAGE PATH [--rsrc]\n"
               "Writes the data fork (with --rsrc the resource fork) of the file at PATH of the\n"
               "volume in IMAGE to standard output. PATH is written as hfsfixture list shows it\n"
               "('/' between names, ':' for a '/' inside a name, '\\\\' and '\\xNN' escapes). A file\n"
               "hard link gives its inode's fork; a symbolic link its own data (the target path).\n");
  return 2;
}

// One write may take fewer bytes than asked, for example on a pipe, so the rest is sent again from
// where it stopped. An interrupted call is retried; a result of 0 counts as failure, which keeps
// the loop from spinning.
bool WriteAll(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

// The names of a path, unescaped.
bool SplitPath(const std::string& text, std::vector<std::string>* names) {
  std::string path;
  if (!hfsfixture::UnescapePath(text, &path)) return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty names are dropped, so leading, doubled and trailing slashes do not matter: "/a//b/"
    // gives a and b, and "/" gives no names, which the caller reports as the root folder.
    if (!name.empty()) names->push_back(name);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

int CatCommand(int argc, char** argv) {
  bool resource = false;
  std::vector<std::string> arguments;
  // Index 0 is already an argument here, so argv has to begin after the command's own name.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rsrc") == 0) {
      resource = true;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return CatUsage();
    } else {
      arguments.push_back(argv[i]);
    }
  }
  std::vector<std::string> names;
  if (arguments.size() != 2 || !SplitPath(arguments[1], &names)) return CatUsage();
  if (names.empty()) {
    std::fprintf(stderr, "hfsfixture: %s is the root folder\n", arguments[1].c_str());
    return 1;
  }
  try {
    hfsfixture::ImageVolume volume(arguments[0]);
    const bool plus = volume.IsHFSPlus();
    uint32_t parent = hfsid::kRootFolderID;
    hfsfixture::CatalogItem item;
    // After the walk, item and key describe the last name of the path; the code below relies on
    // both.
    std::vector<uint8_t> key;
    for (size_t i = 0; i < names.size(); ++i) {
      const StatusCode err = hfsfixture::LookUpItem(volume, parent, names[i], &item, &key);
      if (err != kNoErr) {
        std::fprintf(stderr, "hfsfixture: %s: not found (status %d)\n", names[i].c_str(), err);
        return 1;
      }
      const bool last = i + 1 == names.size();
      // Links are not followed in the middle of a path: anything but a real folder ends the walk
      // here.
      if (!last && item.kind != hfsfixture::ItemKind::Folder) {
        std::fprintf(stderr, "hfsfixture: %s is not a folder\n", names[i].c_str());
        return 1;
      }
      if (last && item.kind == hfsfixture::ItemKind::Folder) {
        std::fprintf(stderr, "hfsfixture: %s is a folder\n", names[i].c_str());
        return 1;
      }
      parent = item.cnid;
    }
    // A file hard link's bytes are its inode's: find the inode's own key through its thread.
    if (item.kind == hfsfixture::ItemKind::HardLink) {
      // The inode has another parent and name than the link, and the reader opens by those two, so
      // the link's key must be replaced. The buffer is set to the largest key size before the
      // lookup fills it.
      key.assign(kBTreeMaxKeyBufferSize, 0);
      const StatusCode err = GetCatalogRecordByID(volume.Trees().Catalog(), plus, item.linkTarget, key.data(),
                                                  nullptr, 0);
      if (err != kNoErr) {
        std::fprintf(stderr, "hfsfixture: inode %u of the hard link not found (status %d)\n", item.linkTarget, err);
        return 1;
      }
    }

    VolumeFileReader reader;
    VolumeTrees& trees = volume.Trees();
    const uint8_t fork = resource ? kResourceForkKind : kDataForkKind;
    constexpr uint32_t kCacheBytes = 64 * 1024;
    StatusCode err = kNoErr;
    if (plus) {
      HFSUniStr255 name;
      // The stored length is capped at 255 because name.unicode has room for no more units.
      name.length = std::min<uint16_t>(LoadU16(key.data() + hfskey::kPlusCatNameLength), 255);
      for (uint16_t i = 0; i < name.length; ++i) name.unicode[i] = LoadU16(key.data() + hfskey::kPlusCatName + 2 * i);
      err = reader.OpenByUnicodeName(&name, LoadU32(key.data() + hfskey::kPlusCatParentID),
                                     volume.Device(), kCacheBytes, trees.Catalog(), trees.Extents(),
                                     trees.Header(), trees.EmbeddedOffset(), fork);
    } else {
      char name[hfskey::kMaxHFSNameLength + 1] = {};
      // An HFS name is a length byte followed by its characters. The cap and the extra zeroed
      // element of name leave a terminator after the longest name.
      const uint8_t length = std::min<uint8_t>(key[hfskey::kHFSCatName], hfskey::kMaxHFSNameLength);
      std::memcpy(name, key.data() + hfskey::kHFSCatName + 1, length);
      // OpenByName takes a C string, which would end at an embedded NUL and so stand for a
      // different, shorter name.
      if (std::memchr(name, 0, length) != nullptr) {
        std::fprintf(stderr, "hfsfixture: an HFS name holding a NUL cannot be opened\n");
        return 1;
      }
      err = reader.OpenByName(name, LoadU32(key.data() + hfskey::kHFSCatParentID), volume.Device(),
                              kCacheBytes, trees.Catalog(), trees.Extents(), trees.Header(), trees.EmbeddedOffset(),
                              fork);
    }
    if (err != kNoErr) {
      std::fprintf(stderr, "hfsfixture: cannot open the fork (status %d)\n", err);
      return 1;
    }
    std::vector<uint8_t> buffer(kCacheBytes);
    // An empty fork skips the loop and succeeds with no output. A fork of 150000 bytes goes out as
    // 65536, 65536 and 18928.
    for (uint64_t offset = 0; offset < reader.ForkLength();) {
      const uint64_t piece = std::min<uint64_t>(buffer.size(), reader.ForkLength() - offset);
      err = reader.TransferForkBytes(true, offset, piece, buffer.data());
      if (err != kNoErr) {
        std::fprintf(stderr, "hfsfixture: reading at byte %llu failed (status %d)\n",
                     static_cast<unsigned long long>(offset), err);
        // Pieces already written stay in the output, so a caller must look at the exit status to
        // know whether the copy is complete.
        return 1;
      }
      if (!WriteAll(buffer.data(), size_t(piece))) {
        std::fprintf(stderr, "hfsfixture: writing to standard output failed\n");
        return 1;
      }
      offset += piece;
    }
    return reader.Close() == kNoErr ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hfsfixture: %s\n", e.what());
    return 1;
  }
}

// Host trees, names and attribute values for the tests of hfsfixture populate.
#include "PopulateSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/ByteOrder.h"
#include "Subprocess.h"

namespace bwtest {
namespace {

// Builds host folders for tests and reads both sides back: the host tree with its links and user
// attributes, and the attribute values stored in an HFS Plus image. ReadAttributeValues works down
// from the volume header to the leaf nodes of the attributes B-tree, leaning on the small helpers
// here for bounds checks, UTF-16 names and extents. Fail puts errno into the exception's text, so
// it must be reached before another call can change errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::string ReadLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n < 0) Fail("cannot read link", path);
  target.resize(size_t(n));
  return target;
}

std::map<std::string, std::string> UserAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string list(65536, '\0');
  // The l-variants look at a symbolic link itself, not its target. 65536 bytes is Linux's limit
  // for a name list and for one value, so neither call needs a first round to ask for the size.
  const ssize_t size = llistxattr(path.c_str(), list.data(), list.size());
  if (size < 0) Fail("cannot list attributes of", path);
  list.resize(size_t(size));
  for (size_t at = 0; at < list.size();) {
    const std::string name = list.c_str() + at;
    // The list holds NUL-terminated names back to back: after "user.a" at 0 the next name starts
    // at 7.
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::string value(65536, '\0');
    const ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0) Fail("cannot read attribute " + name + " of", path);
    value.resize(size_t(n));
    out[name.substr(5)] = value;
  }
  return out;
}

// An image file read at byte offsets.
class ImageFile {
 public:
  // A throw from here skips the destructor, so close() is not called on a negative descriptor.
  explicit ImageFile(const std::string& path) : mFD(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (mFD < 0) Fail("cannot open", path);
  }
  ~ImageFile() { close(mFD); }
  // pread leaves the file position alone, so reads can come in any order. A range that runs past
  // the end of the image throws instead of giving fewer bytes.
  std::string Read(uint64_t offset, size_t length) const {
    std::string bytes(length, '\0');
    if (pread(mFD, bytes.data(), length, off_t(offset)) != ssize_t(length))
      throw std::runtime_error("short read of the image");
    return bytes;
  }

 private:
  int mFD;
};

// Bounds-checked view into s, valid while s lives and is not changed. The offset is compared first
// so that the subtraction can't wrap: with 10 bytes, offset 8 and length 4, 2 < 4 throws.
const uint8_t* U8(const std::string& s, size_t offset, size_t length) {
  if (offset > s.size() || s.size() - offset < length) throw std::runtime_error("a record runs past its node");
  return reinterpret_cast<const uint8_t*>(s.data()) + offset;
}

// The caller must have checked that 2 * units bytes are readable. Surrogate pairs join up in the
// UnicodeString; an unpaired surrogate comes out as U+FFFD.
std::string UTF16BEToUTF8(const uint8_t* p, size_t units) {
  icu::UnicodeString text;
  for (size_t i = 0; i < units; ++i) text.append(char16_t(LoadBE16(p + 2 * i)));
  std::string out;
  text.toUTF8String(out);
  return out;
}

struct Extent {
  uint32_t start, count;
};

// Reads 64 bytes: eight pairs of big-endian start block and block count. Unused slots have count 0
// and are dropped.
std::vector<Extent> ExtentRecord(const uint8_t* p) {
  std::vector<Extent> out;
  for (int i = 0; i < 8; ++i) {
    const Extent e{LoadBE32(p + 8 * i), LoadBE32(p + 8 * i + 4)};
    if (e.count) out.push_back(e);
  }
  return out;
}

}  // namespace

// When the mount fails the throw destroys mDir but runs no ~TmpfsMount, so no umount is tried.
TmpfsMount::TmpfsMount(const std::string& size) {
  const CommandResult r = RunCommand({"mount", "-t", "tmpfs", "-o", "size=" + size, "bwtest", mDir.Path()});
  if (r.exitCode != 0) throw std::runtime_error("mount of a tmpfs failed: " + r.err);
  mMounted = true;
}

// The body runs before mDir is destroyed, so the tmpfs is gone before its mount point is.
TmpfsMount::~TmpfsMount() {
  if (mMounted) RunCommand({"umount", mDir.Path()});
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
  if (lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0)
    Fail("cannot set attribute " + name + " on", path);
}

void MakeFile(const std::string& path, const std::string& content) { WriteFileBytes(path, content); }

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) Fail("cannot make folder", path);
}

void MakeSymlink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) Fail("cannot make symbolic link", path);
}

// Both paths then share one inode, which ReadHostTree shows as equal device and inode values.
void MakeHardLink(const std::string& existing, const std::string& path) {
  if (link(existing.c_str(), path.c_str()) != 0) Fail("cannot make hard link", path);
}

std::vector<HostEntry> ReadHostTree(const std::string& root) {
  std::vector<HostEntry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) Fail("cannot read", path);
    HostEntry e;
    // Root must come without a trailing slash: for "/tmp/t" the path "/tmp/t/a/b" is cut at 7 and
    // gives "a/b".
    e.path = path.substr(root.size() + 1);
    e.device = st.st_dev;
    e.inode = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.data = ReadLink(path);
    } else {
      e.kind = 'r';
      e.data = ReadFileBytes(path);
    }
    // Linux allows no user attributes on symbolic links.
    if (e.kind != 'l') e.attributes = UserAttributes(path);
    entries.push_back(std::move(e));
  }
  // Directory iteration has no fixed order. This one goes by bytes, so "a.txt" comes before "a/b"
  // ('.' is 0x2E, '/' is 0x2F).
  std::sort(entries.begin(), entries.end(), [](const HostEntry& a, const HostEntry& b) { return a.path < b.path; });
  return entries;
}

std::string Composed(const std::string& utf8) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(error);
  if (U_FAILURE(error)) throw std::runtime_error("no NFC normalizer");
  const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString::fromUTF8(utf8), error);
  if (U_FAILURE(error)) throw std::runtime_error("NFC normalization failed");
  std::string out;
  composed.toUTF8String(out);
  return out;
}

std::string TskName(const std::string& hostPath) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(Composed(hostPath));
  // Each replaced character is a single UTF-16 unit, so the length stays the same: "a", tab, "b"
  // becomes "a^b".
  for (int32_t i = 0; i < text.length(); ++i)
    if (text[i] == 0x2400 || text[i] < 0x20) text.setCharAt(i, u'^');
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::map<std::pair<uint32_t, std::string>, std::string> ReadAttributeValues(const std::string& image) {
  const ImageFile file(image);
  // The volume header lies 1024 bytes into the volume. Its block size is at 40 and the attributes
  // file's fork at 352: logical size first, extents 16 bytes further on.
  const std::string header = file.Read(1024, 512);
  const uint8_t* vh = U8(header, 0, 512);
  const uint32_t blockSize = LoadBE32(vh + 40);
  const uint64_t attributesSize = LoadBE64(vh + 352);
  std::string tree;
  for (const Extent& e : ExtentRecord(vh + 352 + 16))
    tree += file.Read(uint64_t(e.start) * blockSize, size_t(e.count) * blockSize);
  // The header has room for eight extents; a file that needs more is refused here, not read in
  // part.
  if (tree.size() < attributesSize) throw std::runtime_error("the attributes file continues in overflow extents");

  const uint8_t* head = U8(tree, 0, 512);
  const uint32_t firstLeaf = LoadBE32(head + 24);
  const uint16_t nodeSize = LoadBE16(head + 32);
  const uint32_t totalNodes = LoadBE32(head + 36);
  // Makes sure that each node number below totalNodes lies wholly inside tree, which the substr
  // below relies on.
  if (nodeSize < 512 || uint64_t(totalNodes) * nodeSize > tree.size()) throw std::runtime_error("bad attributes header");

  struct Value {
    bool inlineData = false;
    std::string bytes;
    uint64_t logicalSize = 0;
    std::map<uint32_t, std::vector<Extent>> extents;  // by the fork block each record starts at
  };
  std::map<std::pair<uint32_t, std::string>, Value> values;
  uint32_t visited = 0;
  for (uint32_t n = firstLeaf; n != 0;) {
    // Counting visited nodes ends a chain that loops back on itself. Node 0 is the header node, so
    // a link of 0 can mean the end.
    if (n >= totalNodes || ++visited > totalNodes) throw std::runtime_error("the leaf chain leaves the tree");
    const std::string node = tree.substr(size_t(n) * nodeSize, nodeSize);
    if (int8_t(node[8]) != -1) throw std::runtime_error("the leaf chain reaches a node that is no leaf");
    const uint16_t records = LoadBE16(U8(node, 10, 2));
    for (uint16_t i = 0; i < records; ++i) {
      // Record offsets are stored backwards from the node's end: with 8192-byte nodes, record 0's
      // is at 8190 and record 1's at 8188.
      const uint16_t start = LoadBE16(U8(node, nodeSize - 2 * (i + 1), 2));
      const uint8_t* key = U8(node, start, 14);
      // The key length leaves out its own two bytes. A four-unit name gives 12 + 8 = 20, so the
      // data starts at start + 22.
      const size_t dataAt = start + 2 + LoadBE16(key);
      const uint32_t fileID = LoadBE32(key + 4);
      const uint32_t startBlock = LoadBE32(key + 8);
      const std::string name = UTF16BEToUTF8(U8(node, start + 14, 2 * LoadBE16(key + 12)), LoadBE16(key + 12));
      // The start block is not part of this key, so a fork record and its overflow records meet in
      // one Value.
      Value& v = values[{fileID, name}];
      const uint8_t* data = U8(node, dataAt, 4);
      switch (LoadBE32(data)) {
        case 0x10:
          v.inlineData = true;
          v.bytes.assign(reinterpret_cast<const char*>(U8(node, dataAt + 16, LoadBE32(U8(node, dataAt + 12, 4)))),
                         LoadBE32(U8(node, dataAt + 12, 4)));
          break;
        case 0x20:
          v.logicalSize = LoadBE64(U8(node, dataAt + 8, 8));
          v.extents[startBlock] = ExtentRecord(U8(node, dataAt + 24, 64));
          break;
        case 0x30:
          v.extents[startBlock] = ExtentRecord(U8(node, dataAt + 8, 64));
          break;
        default:
          throw std::runtime_error("an attribute record of unknown type");
      }
    }
    n = LoadBE32(U8(node, 0, 4));
  }

  std::map<std::pair<uint32_t, std::string>, std::string> out;
  for (auto& [key, v] : values) {
    if (v.inlineData) {
      out[key] = v.bytes;
      continue;
    }
    std::string bytes;
    for (const auto& [startBlock, extents] : v.extents) {
      // The map runs in start block order, so each record must begin where the bytes so far end:
      // after 10 blocks the next one must be keyed 10.
      if (uint64_t(startBlock) * blockSize != bytes.size())
        throw std::runtime_error("an attribute's extents records leave a hole: " + key.second);
      for (const Extent& e : extents) bytes += file.Read(uint64_t(e.start) * blockSize, size_t(e.count) * blockSize);
    }
    if (bytes.size() < v.logicalSize) throw std::runtime_error("an attribute's extents are too short: " + key.second);
    // Extents cover whole blocks: a value of 5000 bytes in two 4096-byte blocks is read as 8192
    // and cut back.
    bytes.resize(size_t(v.logicalSize));
    out[key] = bytes;
  }
  return out;
}

}  // namespace bwtest

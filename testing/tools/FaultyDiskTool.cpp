// bwfaultydisk: a FUSE file system with one file, "disk", that serves an image file and can
// be told to fail, slow down or garble transfers in byte ranges. Attached to a loop device it
// is a block device with faults on demand. A second file, "control", takes one command per
// write and reads back the transfers made since the last "reset":
//   read-error  <offset> <length> <count>   fail the next count reads touching the range (EIO)
//   write-error <offset> <length> <count>   the same for writes
//   read-delay  <offset> <length> <ms>      delay every read touching the range
//   write-delay <offset> <length> <ms>      delay every write touching the range
//   read-flip   <offset> <length> <count>   return other bytes (different each time) for the
//                                           next count reads touching the range
//   write-error-after <n>                   let the next n writes through, then fail every
//                                           write after them (EIO): a disk that died there
//   clear                                   drop every rule
//   reset                                   forget the transfers recorded so far
// A count of -1 means every time. Reading "control" gives one line per transfer: "R <offset>
// <length>" or "W <offset> <length>", after any fault was applied ("r"/"w" for failed ones).
// Usage: bwfaultydisk <image> <mount point>   (runs in the foreground until unmounted)
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rule {
  enum Kind { ReadError, WriteError, ReadDelay, WriteDelay, ReadFlip } kind;
  off_t offset;
  off_t length;
  long value;  // remaining count, or milliseconds
};

int gImage = -1;
off_t gImageSize = 0;
std::vector<Rule> gRules;
// Writes still let through before every write fails; -1: no such rule.
long long gWritesBeforeDeath = -1;
std::string gLog;
unsigned gFlipSerial = 0;

constexpr const char kDiskPath[] = "/disk";
constexpr const char kControlPath[] = "/control";

bool Touches(const Rule& r, off_t offset, size_t size) {
  return offset < r.offset + r.length && r.offset < offset + static_cast<off_t>(size);
}

// The first rule of the kind that touches the range and is still active; counts one use.
Rule* Take(Rule::Kind kind, off_t offset, size_t size, bool consume) {
  for (auto& r : gRules) {
    if (r.kind != kind || !Touches(r, offset, size) || r.value == 0) continue;
    if (consume && r.value > 0) --r.value;
    return &r;
  }
  return nullptr;
}

void Delay(Rule::Kind kind, off_t offset, size_t size) {
  if (Rule* r = Take(kind, offset, size, false)) usleep(static_cast<useconds_t>(r->value) * 1000);
}

void Record(char kind, off_t offset, size_t size) {
  char line[80];
  snprintf(line, sizeof line, "%c %lld %zu\n", kind, static_cast<long long>(offset), size);
  gLog += line;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (strcmp(path, kDiskPath) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = gImageSize;
  } else if (strcmp(path, kControlPath) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "disk", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "control", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (strcmp(path, kDiskPath) != 0 && strcmp(path, kControlPath) != 0) return -ENOENT;
  // Every transfer reaches this program: nothing is served from the page cache.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (strcmp(path, kControlPath) == 0) {
    if (offset >= static_cast<off_t>(gLog.size())) return 0;
    size_t n = gLog.size() - static_cast<size_t>(offset);
    if (n > size) n = size;
    memcpy(buf, gLog.data() + offset, n);
    return static_cast<int>(n);
  }
  if (strcmp(path, kDiskPath) != 0) return -ENOENT;
  Delay(Rule::ReadDelay, offset, size);
  if (Take(Rule::ReadError, offset, size, true)) {
    Record('r', offset, size);
    return -EIO;
  }
  if (offset >= gImageSize) return 0;
  if (offset + static_cast<off_t>(size) > gImageSize) size = static_cast<size_t>(gImageSize - offset);
  ssize_t n = pread(gImage, buf, size, offset);
  if (n < 0) return -errno;
  if (Rule* flip = Take(Rule::ReadFlip, offset, static_cast<size_t>(n), true)) {
    unsigned char mask = static_cast<unsigned char>((++gFlipSerial % 255) + 1);
    off_t from = flip->offset > offset ? flip->offset : offset;
    off_t to = flip->offset + flip->length < offset + n ? flip->offset + flip->length : offset + n;
    for (off_t i = from; i < to; ++i) buf[i - offset] = static_cast<char>(buf[i - offset] ^ mask);
  }
  Record('R', offset, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int WriteControl(const char* buf, size_t size) {
  std::string command(buf, size);
  char verb[32] = {};
  long long offset = 0, length = 0;
  long value = 0;
  int fields = sscanf(command.c_str(), "%31s %lld %lld %ld", verb, &offset, &length, &value);
  std::string v(verb);
  if (v == "clear") {
    gRules.clear();
    gWritesBeforeDeath = -1;
  } else if (v == "write-error-after" && fields == 2 && offset >= 0) {
    gWritesBeforeDeath = offset;
  } else if (v == "reset") {
    gLog.clear();
  } else if (fields == 4 && offset >= 0 && length > 0) {
    Rule::Kind kind;
    if (v == "read-error") kind = Rule::ReadError;
    else if (v == "write-error") kind = Rule::WriteError;
    else if (v == "read-delay") kind = Rule::ReadDelay;
    else if (v == "write-delay") kind = Rule::WriteDelay;
    else if (v == "read-flip") kind = Rule::ReadFlip;
    else return -EINVAL;
    gRules.push_back({kind, static_cast<off_t>(offset), static_cast<off_t>(length), value});
  } else {
    return -EINVAL;
  }
  return static_cast<int>(size);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (strcmp(path, kControlPath) == 0) return WriteControl(buf, size);
  if (strcmp(path, kDiskPath) != 0) return -ENOENT;
  Delay(Rule::WriteDelay, offset, size);
  if (gWritesBeforeDeath == 0 || Take(Rule::WriteError, offset, size, true)) {
    Record('w', offset, size);
    return -EIO;
  }
  if (gWritesBeforeDeath > 0) --gWritesBeforeDeath;
  if (offset >= gImageSize) return -ENOSPC;
  if (offset + static_cast<off_t>(size) > gImageSize) size = static_cast<size_t>(gImageSize - offset);
  ssize_t n = pwrite(gImage, buf, size, offset);
  if (n < 0) return -errno;
  Record('W', offset, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int Truncate(const char*, off_t, fuse_file_info*) { return 0; }

int Fsync(const char* path, int, fuse_file_info*) {
  if (strcmp(path, kDiskPath) == 0 && fdatasync(gImage) != 0) return -errno;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <image> <mount point>\n", argv[0]);
    return 2;
  }
  gImage = open(argv[1], O_RDWR | O_CLOEXEC);
  if (gImage < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st {};
  if (fstat(gImage, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  gImageSize = st.st_size;

  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.fsync = Fsync;
  char* fuseArgs[] = {argv[0], argv[2], const_cast<char*>("-s"), const_cast<char*>("-f"), nullptr};
  return fuse_main(4, fuseArgs, &ops, nullptr);
}

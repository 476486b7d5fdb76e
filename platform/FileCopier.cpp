// The file copy over open/openat, read/write, posix_fadvise, fallocate, the attribute name map,
// libacl, fchown/fchmod/futimens and the inode flags.
#include "FileCopier.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "AppleAttributeNames.h"
#include "FolderDescriptors.h"
#include "ItemProbes.h"

namespace {

constexpr size_t kLargestBuffer = 1u << 30;
// Reads and writes below this size cost more in calls than they save in memory.
constexpr size_t kSmallestBuffer = 128u << 10;
constexpr int kZeroWritesAllowed = 3;
// The copied data leaves the file-system cache a window of this size at a time.
constexpr off_t kCacheWindow = 8 << 20;

size_t BufferSizeFor(blksize_t preferred) {
  size_t size = preferred > 0 ? static_cast<size_t>(preferred) : kSmallestBuffer;
  return std::clamp(size, kSmallestBuffer, kLargestBuffer);
}

// The folder part and the name of a path ("name" alone: the working folder).
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::string_view whole(path);
  const size_t slash = whole.rfind('/');
  if (slash == std::string_view::npos) {
    folder->assign(".");
    name->assign(whole);
  } else {
    folder->assign(slash == 0 ? std::string_view("/") : whole.substr(0, slash));
    name->assign(whole.substr(slash + 1));
  }
}

bool LinuxSpaceName(const std::string& name) {
  return name.rfind("system.", 0) == 0 || name.rfind("security.", 0) == 0 || name.rfind("trusted.", 0) == 0;
}

// Removes the destination file this copy made, when the name still holds it.
void RemoveOwnFile(int folder, const char* name, int fd) {
  struct stat mine {}, named {};
  if (fstat(fd, &mine) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
    unlinkat(folder, name, 0);
  }
}

// Keeps a copy's data out of the file-system cache while the disk writes behind the copy.
// The source's pages go as soon as they have been read. The destination's pages can only go once
// written to the disk, so its write-back is started a window at a time, as soon as the window is
// full, and the window before it, whose write-back has had a whole window's copying to finish,
// is waited for and let go. When the file ends, the write-back of its last window is started and
// that window is left to the system: at most one window of each file stays, being written.
// A write-back failure seen while waiting is the copy's failure.
class CacheRelease {
 public:
  CacheRelease(int source, int destination) : mSource(source), mDestination(destination) {}

  // After each write; written: the destination's length so far.
  int Wrote(off_t written) { return written - mStarted >= kCacheWindow ? Advance(written) : 0; }

  // Once the whole file has been written.
  int Finished(off_t written) { return written > mStarted ? Advance(written) : 0; }

 private:
  // The source's pages in [mStarted, written) go and the destination's start their write-back;
  // then the window before, [mReleased, mStarted), is waited for and let go.
  int Advance(off_t written) {
    const off_t window = mStarted;
    posix_fadvise(mSource, window, written - window, POSIX_FADV_DONTNEED);
    mStarted = written;
    if (mRangesWork && sync_file_range(mDestination, window, written - window, SYNC_FILE_RANGE_WRITE) != 0) {
      if (int status = Failed(); status != 0) return status;
    }
    if (!mRangesWork) posix_fadvise(mDestination, window, written - window, POSIX_FADV_DONTNEED);
    if (window <= mReleased) return 0;
    if (mRangesWork && sync_file_range(mDestination, mReleased, window - mReleased,
                                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                           SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      if (int status = Failed(); status != 0) return status;
    }
    posix_fadvise(mDestination, mReleased, window - mReleased, POSIX_FADV_DONTNEED);
    mReleased = window;
    return 0;
  }

  // A file system without ranged write-back only has the advice left, which starts the
  // write-back and lets go what is already written. Any other error is a write-back that failed:
  // the copy's failure.
  int Failed() {
    if (errno != EINVAL && errno != ESPIPE && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    mRangesWork = false;
    return 0;
  }

  const int mSource;
  const int mDestination;
  off_t mStarted = 0;   // write-back started below this offset
  off_t mReleased = 0;  // let go below this offset
  bool mRangesWork = true;
};

// The data onto a destination that is empty (destinationStat: its fstat).
int CopyData(int source, int destination, const struct stat& sourceStat, const struct stat& destinationStat,
             FileCopyListener* listener) {
  const size_t bufferSize = BufferSizeFor(sourceStat.st_blksize);
  const size_t pieceSize = std::min(bufferSize, BufferSizeFor(destinationStat.st_blksize));
  // A file that fits the buffer is read in one call: read-ahead has nothing to gain.
  if (static_cast<uint64_t>(std::max<off_t>(sourceStat.st_size, 0)) > bufferSize)
    posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool preallocated = false;
  if (sourceStat.st_size > 0) {
    if (fallocate(destination, 0, 0, sourceStat.st_size) == 0)
      preallocated = true;
    else if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)
      return errno;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize]);
  if (!buffer) return ENOMEM;
  CacheRelease cache(source, destination);
  off_t written = 0;
  for (;;) {
    ssize_t got = read(source, buffer.get(), bufferSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    size_t at = 0;
    int zeroWrites = 0;
    while (at < static_cast<size_t>(got)) {
      size_t piece = std::min(pieceSize, static_cast<size_t>(got) - at);
      ssize_t put = write(destination, buffer.get() + at, piece);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (put == 0) {
        if (++zeroWrites >= kZeroWritesAllowed) return EIO;
        continue;
      }
      at += static_cast<size_t>(put);
      written += put;
      if (listener && listener->WroteData(static_cast<uint64_t>(put))) return ECANCELED;
    }
    if (int status = cache.Wrote(written); status != 0) return status;
  }
  // Preallocation past a source that shrank is given back.
  if (preallocated && written < sourceStat.st_size && ftruncate(destination, written) != 0) return errno;
  return cache.Finished(written);
}

constexpr char kAccessACLAttribute[] = "system.posix_acl_access";

// An attribute's value under the host name the source's listing holds it, in one read: a
// buffer of the largest value Linux passes (XATTR_SIZE_MAX) takes any. ENODATA when it is gone
// meanwhile, E2BIG when it is longer than that or than the copy takes.
int ReadHostAttribute(int fd, const std::string& host, std::vector<uint8_t>* value) {
  value->resize(std::min<size_t>(XATTR_SIZE_MAX, kLargestCopiedAttribute));
  const ssize_t got = fgetxattr(fd, host.c_str(), value->data(), value->size());
  if (got < 0) {
    value->clear();
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL) return ENODATA;
    return errno == ERANGE ? E2BIG : errno;
  }
  value->resize(static_cast<size_t>(got));
  return 0;
}

// The source's attributes onto the destination, from one listing of the source's names
// (listed): each read once under the name the listing holds it.
int CopyAttributes(int source, int destination, const std::vector<std::string>& listed,
                   FileCopyListener* listener) {
  int status = RemoveMacAttributes(destination);
  if (status != 0 && status != ENOTSUP && status != EOPNOTSUPP) return status;
  std::vector<std::string> names;
  for (const auto& host : listed) {
    std::string mac = MacAttributeName(host);
    if (std::find(names.begin(), names.end(), mac) == names.end()) names.push_back(std::move(mac));
  }
  std::vector<uint8_t> value;
  for (const auto& name : names) {
    if (LinuxSpaceName(name)) continue;  // ACLs, labels and the system's own: not attributes to copy
    std::string host;
    if (HostAttributeNameIn(listed, name, &host) != 0) continue;
    status = ReadHostAttribute(source, host, &value);
    if (status == ENODATA) continue;  // gone meanwhile
    if (status == E2BIG) {
      if (listener) listener->LostAttribute(name, status);
      continue;
    }
    if (status != 0) return status;
    status = SetMacAttribute(destination, name, value.data(), value.size());
    if (status == E2BIG || status == ENOSPC || status == ERANGE || status == ENOTSUP || status == EOPNOTSUPP) {
      if (listener) listener->LostAttribute(name, status);
      continue;
    }
    if (status != 0) return status;
    if (name == kMacResourceForkAttribute && listener) listener->SetResourceFork(value.size());
  }
  return 0;
}

// The extended part of an access-control list; a list that only restates the mode is not copied.
int CopyACL(int source, int destination) {
  acl_t acl = acl_get_fd(source);
  if (!acl) return (errno == ENOTSUP || errno == EOPNOTSUPP) ? 0 : errno;
  int status = 0;
  mode_t mode = 0;
  if (acl_equiv_mode(acl, &mode) != 0 && acl_set_fd(destination, acl) != 0) status = errno;
  acl_free(acl);
  return status;
}

int CopyStat(int destination, const struct stat& s) {
  // Only root may give a file away; anyone else keeps the file as their own.
  if (fchown(destination, s.st_uid, s.st_gid) != 0 && errno != EPERM) return errno;
  if (fchmod(destination, s.st_mode & 07777) != 0) return errno;
  timespec times[2] = {s.st_atim, s.st_mtim};
  if (futimens(destination, times) != 0) return errno;
  return 0;
}

int CopyLink(int fromFolder, const char* fromName, int folder, const char* name, const struct stat& s,
             const FileCopyParts& parts, FileCopyListener* listener) {
  std::string target(static_cast<size_t>(std::max<off_t>(s.st_size, 0)) + 1, '\0');
  ssize_t n = readlinkat(fromFolder, fromName, target.data(), target.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // it grew meanwhile
  target.resize(static_cast<size_t>(n));
  if (listener) listener->ReadLinkTarget(static_cast<uint64_t>(s.st_size));
  struct stat existing {};
  if (fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return EISDIR;
    if (unlinkat(folder, name, 0) != 0) return errno;
  }
  if (symlinkat(target.c_str(), folder, name) != 0) return errno;
  if (parts.stat) {
    if (fchownat(folder, name, s.st_uid, s.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) return errno;
    timespec times[2] = {s.st_atim, s.st_mtim};
    if (utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  return 0;
}

}  // namespace

int CopyFileParts(const char* from, const char* to, const FileCopyParts& parts, FileCopyListener* listener) {
  if (!from || !to || !*from || !*to) return EINVAL;
  std::string folderPath, name;
  SplitPath(to, &folderPath, &name);
  if (name.empty() || name == "." || name == "..") return EINVAL;
  Descriptor folder;
  int status = OpenFolderFollowing(folderPath.c_str(), &folder);
  if (status != 0) return status;
  return CopyFilePartsAt(-1, from, folder.Get(), name.c_str(), parts, listener);
}

int CopyFilePartsAt(int fromFolder, const char* fromName, int toFolder, const char* toName, const FileCopyParts& parts,
                    FileCopyListener* listener) {
  if (!fromName || !toName || !*fromName || !*toName) return EINVAL;
  if (strchr(toName, '/') != nullptr || strcmp(toName, ".") == 0 || strcmp(toName, "..") == 0) return EINVAL;
  const int from = fromFolder < 0 ? AT_FDCWD : fromFolder;
  const int folder = toFolder < 0 ? AT_FDCWD : toFolder;
  struct stat s {};
  if (fstatat(from, fromName, &s, parts.noFollowSource ? AT_SYMLINK_NOFOLLOW : 0) != 0) return errno;
  int status = 0;
  if (S_ISLNK(s.st_mode)) return CopyLink(from, fromName, folder, toName, s, parts, listener);

  const bool aclOnly = parts.acl && !parts.stat && !parts.xattr && !parts.data;
  if (S_ISDIR(s.st_mode)) {
    if (!aclOnly) return EISDIR;
    // A folder's list onto the folder already made at the destination.
    Descriptor source, destination;
    if ((status = OpenFolder(from, fromName, &source)) != 0) return status;
    if ((status = OpenFolder(folder, toName, &destination)) != 0) return status;
    return CopyACL(source.Get(), destination.Get());
  }
  if (!S_ISREG(s.st_mode)) return ENOTSUP;

  int sourceFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (parts.noFollowSource ? O_NOFOLLOW : 0);
  Descriptor source(openat(from, fromName, sourceFlags));
  if (!source.IsOpen()) return errno;
  if (fstat(source.Get(), &s) != 0) return errno;
  if (!S_ISREG(s.st_mode)) return ENOTSUP;  // replaced meanwhile

  Descriptor destination(openat(folder, toName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!destination.IsOpen()) return errno;
  struct stat d {};
  if (fstat(destination.Get(), &d) != 0) return errno;
  if (!S_ISREG(d.st_mode)) return EEXIST;  // a FIFO or device at the name is never written
  if (parts.data) {
    if (d.st_size != 0 && ftruncate(destination.Get(), 0) != 0) return errno;
    status = CopyData(source.Get(), destination.Get(), s, d, listener);
    if (status != 0) {
      RemoveOwnFile(folder, toName, destination.Get());
      return status;
    }
  }
  // The source's attribute names are listed once: for its attributes and to know whether it
  // has an access-control list to read (a list is an attribute its file system lists).
  bool mayHaveACL = true;
  if (parts.xattr) {
    std::vector<std::string> listed;
    status = ListHostAttributeNames(source.Get(), nullptr, false, &listed);
    if (status == ENOTSUP || status == EOPNOTSUPP) {
      listed.clear();
      status = 0;
    }
    if (status != 0) return status;
    mayHaveACL = std::find(listed.begin(), listed.end(), kAccessACLAttribute) != listed.end();
    if ((status = CopyAttributes(source.Get(), destination.Get(), listed, listener)) != 0) return status;
  }
  if (parts.stat && (status = CopyStat(destination.Get(), s)) != 0) return status;
  if (parts.acl && mayHaveACL && (status = CopyACL(source.Get(), destination.Get())) != 0) return status;
  if (parts.stat) {
    uint32_t flags = 0;
    if (ReadDescriptorFlags(source.Get(), &flags) == 0 && flags != 0 &&
        (status = WriteDescriptorFlags(destination.Get(), flags)) != 0)
      return status;
  }
  return destination.Close();
}

// Folder reads by descriptor, following no link.
#include "FolderItems.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace {

// The folder at an absolute path, opened component by component with O_NOFOLLOW. The
// descriptor, or -1 with errno set (ELOOP for a link on the way).
int OpenFolderNoLinks(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  // Each step is opened relative to the descriptor of the one before, so a folder already passed
  // cannot be swapped for a link afterwards. "/a//b/./c" opens "/", "a", "b" and "c"; empty parts
  // and "." are skipped.
  int at = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  std::istringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      close(at);
      errno = EINVAL;
      return -1;
    }
    // flags applies to every component below "/": O_RDONLY needs read permission on each folder
    // passed, O_PATH only search permission.
    const int next = openat(at, part.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(at);
    if (next < 0) {
      // O_DIRECTORY together with O_NOFOLLOW reports a link as ENOTDIR, hence the translation; a
      // plain file in the way comes out as ELOOP too.
      errno = error == ENOTDIR ? ELOOP : error;
      return -1;
    }
    at = next;
  }
  return at;
}

FolderItem ItemFromStat(const std::string& name, const struct stat& st) {
  FolderItem item;
  item.name = name;
  item.kind = S_ISREG(st.st_mode)   ? FolderItemKind::kFile
              : S_ISDIR(st.st_mode) ? FolderItemKind::kFolder
              : S_ISLNK(st.st_mode) ? FolderItemKind::kLink
                                    : FolderItemKind::kOther;
  item.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size: a sparse file of 1
  // MiB with 8 blocks gives 4096 here.
  item.allocatedBytes = static_cast<uint64_t>(st.st_blocks) * 512;
  item.modTime = static_cast<int64_t>(st.st_mtime);
  return item;
}

uint64_t FolderBytesAt(int folder, int depthLeft) {
  if (depthLeft <= 0) return 0;
  // Once fdopendir succeeds the descriptor belongs to d and closedir closes it; after a failure it
  // has to be closed by hand.
  DIR* d = fdopendir(folder);
  if (!d) {
    close(folder);
    return 0;
  }
  uint64_t total = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW is needed again although fstatat saw a folder: the entry may have become a link
      // in between.
      const int child = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // With depthLeft 1 the files directly in this folder count and its subfolders add 0. Each
      // level keeps its descriptor open while it recurses.
      if (child >= 0) total += FolderBytesAt(child, depthLeft - 1);
    }
  }
  closedir(d);
  return total;
}

}  // namespace

int ReadFolderItems(const std::string& path, std::vector<FolderItem>* items, size_t maxItems) {
  if (!items) return EINVAL;
  items->clear();
  const int folder = OpenFolderNoLinks(path, O_RDONLY);
  if (folder < 0) return errno;
  DIR* d = fdopendir(folder);
  if (!d) {
    const int error = errno;
    close(folder);
    return error;
  }
  while (dirent* e = readdir(d)) {
    // Reaching the limit still returns 0, so a full list may or may not be the whole folder.
    if (items->size() >= maxItems) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    items->push_back(ItemFromStat(name, st));
  }
  closedir(d);
  return 0;
}

int LookUpItemNoLinks(const std::string& path, FolderItem* item) {
  const size_t slash = path.rfind('/');
  if (!item || slash == std::string::npos) return EINVAL;
  // "/a/b" splits into "/a" and "b", and "/b" into "/" and "b". A trailing slash leaves an empty
  // name and is refused.
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return EINVAL;
  const int folder = OpenFolderNoLinks(slash == 0 ? "/" : path.substr(0, slash), O_PATH);
  if (folder < 0) return errno;
  struct stat st {};
  // errno is taken before close can change it, and *item is written only on success.
  const int result = fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  close(folder);
  if (result == 0) *item = ItemFromStat(name, st);
  return result;
}

uint64_t FolderFileBytes(const std::string& path, int maxDepth) {
  const int folder = OpenFolderNoLinks(path, O_RDONLY);
  // 0 stands for a folder that could not be opened as well as for one without file bytes.
  if (folder < 0) return 0;
  return FolderBytesAt(folder, maxDepth);
}

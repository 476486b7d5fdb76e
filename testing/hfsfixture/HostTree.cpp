// Reading the host folder tree that populate copies.
#include "HostTree.h"

#include <dirent.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "PopulateError.h"

namespace {

constexpr char kUserPrefix[] = "user.";
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw PopulateError(what + " " + path + ": " + std::strerror(error));
}

// The names of a folder's entries in byte order ("." and ".." left out).
std::vector<std::string> FolderEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) Fail("cannot open folder", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) Fail("cannot read folder", path, error);
  std::sort(names.begin(), names.end());
  return names;
}

// The value of one extended attribute, read again when it grows between the two calls.
std::string AttributeValue(const std::string& path, const std::string& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) Fail("cannot read attribute " + name + " of", path, errno);
    std::string value(size_t(size), '\0');
    const ssize_t got = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(size_t(got));
      return value;
    }
    if (errno != ERANGE) Fail("cannot read attribute " + name + " of", path, errno);
  }
  Fail("attribute " + name + " keeps changing on", path, ERANGE);
}

// The user extended attributes of an item, the Finder info and resource fork taken apart.
void ReadAttributes(HostItem& item) {
  ssize_t size = llistxattr(item.path.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return;
    Fail("cannot list the attributes of", item.path, errno);
  }
  std::string list(size_t(size), '\0');
  size = llistxattr(item.path.c_str(), list.data(), list.size());
  if (size < 0) Fail("cannot list the attributes of", item.path, errno);
  list.resize(size_t(size));

  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? list.size() : end + 1;
    // Only user attributes belong to the item; security and trusted ones are the host's.
    if (name.compare(0, kUserPrefixLength, kUserPrefix) == 0 && name.size() > kUserPrefixLength)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& fullName : names) {
    const std::string name = fullName.substr(kUserPrefixLength);
    std::string value = AttributeValue(item.path, fullName);
    if (name == kFinderInfoAttribute) {
      if (value.size() != kFinderInfoBytes)
        throw PopulateError("the Finder info of " + item.path + " is " + std::to_string(value.size()) +
                            " bytes, not " + std::to_string(kFinderInfoBytes));
      item.hasFinderInfo = true;
      item.finderInfo = std::move(value);
    } else if (name == kResourceForkAttribute) {
      if (item.kind != HostKind::File)
        throw PopulateError(item.path + " has a resource fork, which only files can have");
      item.hasResourceFork = true;
      item.resourceFork = std::move(value);
    } else {
      item.attributes.push_back({name, std::move(value)});
    }
  }
}

std::string LinkTarget(const std::string& path, size_t sizeHint) {
  std::string target(std::max<size_t>(sizeHint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) Fail("cannot read the symbolic link", path, errno);
    if (size_t(n) < target.size()) {
      target.resize(size_t(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

HostTree ScanHostTree(const std::string& dir) {
  HostTree tree;
  HostItem root;
  root.path = dir;
  root.kind = HostKind::Folder;
  if (lstat(dir.c_str(), &root.info) != 0) Fail("cannot read", dir, errno);
  if (!S_ISDIR(root.info.st_mode)) throw PopulateError(dir + " is not a folder");
  tree.items.push_back(std::move(root));

  std::map<std::pair<dev_t, ino_t>, std::vector<int>> namesOfInode;
  // Items are appended as they are found; a folder's entries are read when its turn comes,
  // so the walk needs no recursion however deep the tree is.
  for (size_t index = 0; index < tree.items.size(); ++index) {
    if (index == 0) ReadAttributes(tree.items[0]);
    if (tree.items[index].kind != HostKind::Folder) continue;
    const std::string folderPath = tree.items[index].path;
    for (const std::string& name : FolderEntries(folderPath)) {
      HostItem item;
      item.path = folderPath + "/" + name;
      item.name = name;
      item.parent = int(index);
      if (lstat(item.path.c_str(), &item.info) != 0) Fail("cannot read", item.path, errno);
      const mode_t type = item.info.st_mode & S_IFMT;
      if (type == S_IFDIR) {
        item.kind = HostKind::Folder;
      } else if (type == S_IFREG) {
        item.kind = HostKind::File;
      } else if (type == S_IFLNK) {
        item.kind = HostKind::Symlink;
        item.linkTarget = LinkTarget(item.path, size_t(item.info.st_size));
      } else {
        throw PopulateError(item.path + " is a device, FIFO or socket, which populate does not copy");
      }
      ReadAttributes(item);
      const int itemIndex = int(tree.items.size());
      if (item.kind == HostKind::File && item.info.st_nlink > 1)
        namesOfInode[{item.info.st_dev, item.info.st_ino}].push_back(itemIndex);
      tree.items[index].children.push_back(itemIndex);
      tree.items.push_back(std::move(item));
    }
  }

  // Only inodes with more than one name inside the tree become hard links.
  for (auto& [inode, names] : namesOfInode) {
    if (names.size() < 2) continue;
    const int group = int(tree.linkGroups.size());
    for (int n : names) tree.items[size_t(n)].linkGroup = group;
    tree.linkGroups.push_back(names);
  }
  return tree;
}

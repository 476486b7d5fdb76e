// Status of a path reached one component at a time from an open folder.
#include "ComponentWalk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

void FillFacts(const struct stat& st, ItemFacts* facts) {
  *facts = ItemFacts{};
  facts->device = st.st_dev;
  facts->inode = st.st_ino;
  facts->size = static_cast<uint64_t>(st.st_size);
  facts->linkCount = st.st_nlink;
  facts->isRegular = S_ISREG(st.st_mode);
  facts->isFolder = S_ISDIR(st.st_mode);
  facts->isLink = S_ISLNK(st.st_mode);
}

}  // namespace

int PathFactsByComponents(const char* path, ItemFacts* facts) {
  if (!path || !facts || path[0] == '\0') return EINVAL;
  *facts = ItemFacts{};
  Descriptor folder(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) return errno;
  struct stat st {};
  if (fstat(folder.Get(), &st) != 0) return errno;
  const char* p = path;
  char component[kWalkComponentMax + 1];
  // Each turn consumes at least one byte of the path: the walk ends.
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = strchr(p, '/');
    const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > kWalkComponentMax) return ENAMETOOLONG;
    memcpy(component, p, length);
    component[length] = '\0';
    p += length;
    if (fstatat(folder.Get(), component, &st, 0) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) break;
    Descriptor next(openat(folder.Get(), component, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.IsOpen()) return errno;
    folder = std::move(next);
  }
  FillFacts(st, facts);
  return 0;
}

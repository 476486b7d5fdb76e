#include "host/RemoveTree.h"

#include <string>
#include <vector>

#include "WorkingFolder.h"

namespace {

// Deepest nesting followed: a tree that goes deeper (or a file system that loops) stops the
// removal with ELOOP instead of running the stack out.
constexpr int kMaxDepth = 4096;
constexpr StatusCode kTooDeepErrno = 40;  // ELOOP

// Removes everything inside the working folder.
StatusCode EmptyWorkingFolder(int depth) {
  if (depth > kMaxDepth) return kTooDeepErrno;
  std::vector<FolderEntry> entries;
  {
    FolderStream stream;
    int status = stream.Open(".");
    if (status != 0) return status;
    FolderEntry entry;
    while ((status = stream.Next(&entry)) == 0) {
      if (entry.name == "." || entry.name == "..") continue;
      entries.push_back(entry);
    }
    if (status != kNoSuchEntryErr) return status;
  }
  for (FolderEntry& entry : entries) {
    StatusCode status = 0;
    if (entry.kind == EntryKind::kUnknown) {
      // The file system does not record kinds in its folders: ask the item itself.
      ItemFacts facts;
      status = ItemFactsAt(-1, entry.name.c_str(), false, &facts);
      if (status != 0) return status;
      entry.kind = facts.isFolder ? EntryKind::kFolder
                   : facts.isLink || facts.isRegular ? EntryKind::kRegular
                                                     : EntryKind::kOther;
    }
    switch (entry.kind) {
      case EntryKind::kRegular:
      case EntryKind::kLink:
        status = RemoveFileNamed(entry.name.c_str());
        break;
      case EntryKind::kFolder: {
        status = EnterFolder(entry.name.c_str());
        if (status != 0) break;
        status = EmptyWorkingFolder(depth + 1);
        const StatusCode back = EnterFolder("..");
        if (status == 0) status = back;
        if (status == 0) status = RemoveFolderNamed(entry.name.c_str());
        break;
      }
      default:
        break;  // devices, sockets, FIFOs stay (and keep their folder)
    }
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

StatusCode RemoveTree(const char* path) {
  if (!path || !*path) return kParamErr;
  Descriptor start;
  const bool kept = KeepWorkingFolder(&start) == 0;
  StatusCode status = EnterFolder(path);
  if (status == 0) status = EmptyWorkingFolder(0);
  const StatusCode back = kept ? ReturnToFolder(start) : EnterFolder("/");
  if (status == 0) status = back;
  if (status == 0) status = RemoveFolderNamed(path);
  return status;
}

// The preview browser's tree walk and tree deletion: every folder is opened and every item
// examined by its bare name after the folder's path has been entered under the working-folder
// lock (FilePath), which is never held while the delegate runs or while the walk descends.
#pragma once

#include <cstdint>

#include "FilePath.h"
#include "FileProbes.h"

// The deepest a walk or a deletion goes below its starting folder; deeper folders end it with
// ELOOP, so the open folders (one per level) stay bounded on any volume.
inline constexpr uint64_t kDirectoryDepthLimit = 2000;

class DirectoryIteratorDelegate {
 public:
  virtual ~DirectoryIteratorDelegate() = default;
  // One item of the walk, before the walk descends into it: the folder that holds it, its
  // level (the starting folder's items are at 1), its record (attrs.directory for a folder,
  // attrs.file otherwise), its name as the file system reports it. True stops the whole walk.
  // What it is handed belongs to the walk and changes with the next item.
  virtual bool directoryIterator(const FilePath& folder, uint64_t level, const FullFSItemAttrs& attrs, bool isDir,
                                 const char* name, void* userInfo, int32_t userInfoID) = 0;
};

namespace DirectoryIterator {

// Walks the folder's tree in pre-order, maxLevels deep (0: unlimited), leaving out items of
// other volumes, packages when iterateBundles is false and hidden items (but "Library") when
// iterateHiddenFiles is false. A folder that may not be read is reported and left out. True
// unless the walk failed (error: its errno value).
bool iterateDirectory(const FilePath& start, uint64_t maxLevels, bool iterateBundles, bool iterateHiddenFiles,
                      bool iterateDirectoryHardLinks, DirectoryIteratorDelegate* delegate, void* userInfo,
                      int32_t userInfoID, int* error);

// Removes the folder with everything in it (what lies on other volumes stays), clearing lock
// flags first. True unless the deletion failed; when the folder cannot be reached, true with
// nothing deleted.
bool deleteDirectory(const FilePath& folder, bool deleteDirectoryHardLinks, int* error);
// Empties the folder, leaving the folder itself.
bool deleteDirectoryContents(const FilePath& folder, bool deleteDirectoryHardLinks, int* error);

// Whether a folder is shown as a package (its name's extension or the Finder's bundle bit).
bool IsPackageFolder(const std::string& name, const FullDirectoryAttrs& attrs);

}  // namespace DirectoryIterator

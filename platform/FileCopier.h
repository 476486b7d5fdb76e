// Copying one file, symbolic link or folder's access-control list by path or by name inside an
// open folder, as the copy engine asks: the source opened without following a final link,
// the destination created (or truncated) by its bare name in its folder's descriptor, never
// through a link (O_NOFOLLOW|O_CREAT), its contents written through a read/write loop that
// keeps them out of the file-system cache, then the extended attributes (through the Mac
// attribute name map), the POSIX access-control list (libacl), owner, group, mode and times,
// and the flags last. A data failure removes the destination file. Results are 0 or errno values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What to copy.
struct FileCopyParts {
  bool acl = false;
  bool stat = false;    // owner, group, mode, times, flags
  bool xattr = false;
  bool data = false;
  bool noFollowSource = false;
};

// Places the copy reports to its caller. Answering true to a data write stops the copy
// (ECANCELED); the other answers are ignored.
class FileCopyListener {
 public:
  virtual ~FileCopyListener() = default;
  virtual bool WroteData(uint64_t bytes) = 0;
  virtual void SetResourceFork(uint64_t bytes) = 0;
  virtual void ReadLinkTarget(uint64_t bytes) = 0;
  // An attribute the destination would not take (too large for it): the copy goes on.
  virtual void LostAttribute(const std::string& name, int error) = 0;
};

// The largest extended attribute value read from a source.
inline constexpr size_t kLargestCopiedAttribute = 64u << 20;

int CopyFileParts(const char* from, const char* to, const FileCopyParts& parts, FileCopyListener* listener);
// The same with the source and the destination each a name inside an open folder (a
// descriptor, O_PATH will do; -1: the working folder, which also lets a whole source path
// through): every call is relative, so items whose paths pass PATH_MAX are copied too. The
// destination name is a single component.
int CopyFilePartsAt(int fromFolder, const char* fromName, int toFolder, const char* toName, const FileCopyParts& parts,
                    FileCopyListener* listener);

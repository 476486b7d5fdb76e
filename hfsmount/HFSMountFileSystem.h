// The volume as the FUSE session shows it: the folder reader's items with their CNIDs as inode
// numbers (the root 2), hidden items left out, the reader's statuses turned into the answers a
// mount gives (a damaged item: an I/O error, logged once with its CNID).
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuseSession.h"
#include "core/StatusCodes.h"
#include "volume/FolderReader.h"

class HFSMountFileSystem : public FuseFileSystem {
 public:
  // Opens the volume on the device; false with *why saying what is wrong with it.
  bool Open(const char* bsdName, std::string* why);

  uint64_t RootInode() const override { return kFolderReaderRootCNID; }
  int Lookup(uint64_t parent, const std::string& name, FuseItemAttributes* item) override;
  int GetAttributes(uint64_t inode, FuseItemAttributes* item) override;
  int ReadFolder(uint64_t inode, uint64_t position, const FolderEntrySink& add) override;
  uint64_t ParentOf(uint64_t inode) override;
  int Open(uint64_t inode, uint64_t* handle) override;
  int Read(uint64_t inode, uint64_t handle, uint64_t offset, size_t size, char* buffer, size_t* done) override;
  void Release(uint64_t, uint64_t) override {}
  int ReadLink(uint64_t inode, std::string* target) override;
  int ListAttributes(uint64_t inode, std::vector<std::string>* names) override;
  int GetAttribute(uint64_t inode, const std::string& name, size_t maxSize, std::string* value,
                   uint64_t* fullSize) override;
  int GetVolumeFigures(FuseVolumeFigures* figures) override;

  // What the mount answers for a status of the reader on the item (logging a damaged one once).
  StatusCode Answer(StatusCode status, uint64_t cnid);

 private:
  static void Fill(const FolderReaderItem& item, FuseItemAttributes* attributes);
  bool ValidInode(uint64_t inode) const { return inode >= kFolderReaderRootCNID && inode <= UINT32_MAX; }

  FolderReader mReader;
  FolderReaderVolumeInfo mInfo;
  // CNIDs of damaged items already logged (bounded: past the cap nothing more is logged).
  std::set<uint32_t> mLoggedDamage;
};

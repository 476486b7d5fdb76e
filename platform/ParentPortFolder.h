// The folder a root server makes its ports in: the port folder of the user its parent runs
// as, with that user read from the kernel's record of the parent (never from anything the
// parent says). The folder is opened without following a link and used only when that user
// owns it and no one else may write in it; the ports are then reached through its descriptor.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "MessagePort.h"

// Keeps an opened port folder's descriptor for as long as ports made in it live.
class OwnedPortFolder {
 public:
  OwnedPortFolder() = default;
  OwnedPortFolder(const OwnedPortFolder&) = delete;
  OwnedPortFolder& operator=(const OwnedPortFolder&) = delete;
  OwnedPortFolder(OwnedPortFolder&& other) noexcept;
  OwnedPortFolder& operator=(OwnedPortFolder&& other) noexcept;
  ~OwnedPortFolder();

  bool IsOpen() const { return mFolder.fd >= 0; }
  const MessagePortFolder& Folder() const { return mFolder; }
  const std::string& Path() const { return mPath; }
  void Close();

 private:
  friend int OpenUserPortFolder(uid_t, gid_t, OwnedPortFolder*, std::string*);
  MessagePortFolder mFolder;
  std::string mPath;
};

// The effective user and group of the running process `pid`. 0, or the errno value (ESRCH
// when there is no such process, EBADMSG when the kernel's record cannot be read).
int ReadProcessCredentials(int32_t pid, uid_t* uid, gid_t* gid);
// Opens the port folder of the user `uid` (MessagePortRuntimeFolderOf(uid)) for ports owned
// by `uid` and `gid`. 0, or the errno value with one line in *error saying why the folder
// is refused (missing, a link or no folder, another user's, writable by others).
int OpenUserPortFolder(uid_t uid, gid_t gid, OwnedPortFolder* folder, std::string* error);
// Opens the port folder of `parent`, which `currentParent` (this process's parent as the
// process knows it) must still give after its user has been read. 0, or the errno value with
// one line in *error.
int OpenParentPortFolder(int32_t parent, const std::function<int32_t()>& currentParent, OwnedPortFolder* folder,
                         std::string* error);

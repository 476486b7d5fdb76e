// A small read-only FUSE file system whose items come and go while it is mounted (libfuse3's
// low-level interface, served on threads of its own): the kernel keeps no look-up, attribute
// or file data of it, so every look-up, attribute query and read reaches the file system as
// it stands at that moment, and files are opened for direct I/O. Every request that would
// change something, and every open for writing, is answered "read-only file system" before
// it reaches the file system. The mount is the mounting user's alone (no other user may
// enter it).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "FuseSession.h"

struct fuse_session;

class FuseFileServer {
 public:
  FuseFileServer();
  ~FuseFileServer();
  FuseFileServer(const FuseFileServer&) = delete;
  FuseFileServer& operator=(const FuseFileServer&) = delete;

  // Mounts the file system at mountPoint (an existing folder) with fsName as the mount's
  // source, and serves it on threads of its own until Stop. 0 once it is mounted; else the
  // errno value, with *message saying which step failed. The file system's calls arrive on
  // those threads, several at a time (reads of one file included).
  int Start(FuseFileSystem* fileSystem, const std::string& mountPoint, const std::string& fsName,
            std::string* message);
  // Unmounts (lazily: files still held elsewhere stay reachable to their holders, who get
  // errors from then on) and waits for the threads, which end also while such files are
  // held. Nothing when not started.
  void Stop();
  bool IsRunning() const { return mSession != nullptr; }
  // The device number of the mounted file system (as stat reports it for its files); 0 when
  // not known.
  uint64_t DeviceNumber() const { return mDeviceNumber; }

 private:
  struct Serving;
  fuse_session* mSession = nullptr;
  std::unique_ptr<Serving> mServing;
  std::string mMountPoint;
  uint64_t mDeviceNumber = 0;
};

// Takes away a file system left mounted at path by a process that ended (lazily, so that its
// holders keep what they hold). 0 when nothing is mounted there or it was taken away, else
// the errno value.
int DetachStaleMount(const std::string& path);

// Makes path ready to be the mount point of a file system only its owner enters: a file
// system left mounted there is taken away (DetachStaleMount), a missing folder is made, and
// the folder is given owner-only permissions. 0; ENOTDIR when path is something other than a
// folder (a symbolic link included) or a folder of another user; else the errno value.
int PrepareOwnerOnlyMountFolder(const std::string& path);
// Removes the (empty, unmounted) mount folder; 0 or the errno value.
int RemoveMountFolder(const std::string& path);

// Copying an item into a folder of a mounted volume for another user, as root: the folder is
// reached without following a link, the source is the item the requester itself can open
// (checked by a child process that takes the requester's identity), the copy is made by the
// system's cp under a new name in that folder, given its owner, group and mode there, and only
// then renamed over the name. A failure removes only the new item; what was at the name
// before stays as it was. Also the user and group look-ups by exact name and the requester's
// supplementary groups.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ItemCopyRequest {
  bool recursive = false;
  std::string source;
  std::string folder;
  std::string name;
  std::string owner;  // empty: not changed
  std::string group;  // empty: not changed
  bool setMode = false;
  uint32_t mode = 0;
  // The requester whose right to read the source is checked.
  uint32_t requesterUID = 0;
  uint32_t requesterGID = 0;
  std::vector<uint32_t> requesterGroups;
  // Seconds on the run loop's wall clock each cp run may take.
  double toolDeadlineSeconds = 3600;
};

// Statuses besides errno values of the steps.
inline constexpr int kItemCopyNotAllowed = 1;    // the folder: "..", not on a volume, a link
inline constexpr int kItemCopyTargetRefused = 17;  // a link, FIFO, device or socket at the name
inline constexpr int kItemCopySourceRefused = 13;  // unreadable, of the wrong kind, or replaced
inline constexpr int kItemCopyNoAttempt = 2;     // neither cp attempt succeeded, no status

// Copies as described above. volumesFolder: the folder whose mounted volumes may receive
// copies (the folder must lie below it, on a file system other than its own). 0 or a status.
int CopyItemIntoVolume(const ItemCopyRequest& request, const std::string& volumesFolder);

// Removes the file (or link) at path, which must lie on a volume mounted below volumesFolder
// and be reached through no link. 0; kItemCopyNotAllowed for a folder, a path off such a
// volume or through a link; else the errno value of the removal.
int DeleteFileOnVolume(const std::string& path, const std::string& volumesFolder);
// Gives the item at path (under the same conditions) to the user and group; a link itself is
// changed, never what it leads to. 0, kItemCopyNotAllowed, or the errno value.
int SetOwnerOnVolume(const std::string& path, uint32_t uid, uint32_t gid, const std::string& volumesFolder);
// Sets the owner to root, the group (unless it is -1) and the mode of the item at
// base/relative, of the kind given, looked up without following a link. 0; kItemCopyNotAllowed
// for a link or an item of the other kind; else the errno value of the look-up or change.
int SetItemOwnerAndMode(const std::string& base, const std::string& relative, uint32_t gid, uint32_t mode,
                        bool isFolder);

// The id of the user or group with exactly that name. False when there is none.
bool LookUpUserID(const std::string& name, uint32_t* uid);
bool LookUpGroupIDExactly(const std::string& name, uint32_t* gid);

// The supplementary groups of a running process (/proc/PID/status). False when they cannot
// be read.
bool ReadProcessGroups(int32_t pid, std::vector<uint32_t>* groups);

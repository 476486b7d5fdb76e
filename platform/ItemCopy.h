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

// The id of the user or group with exactly that name. False when there is none.
bool LookUpUserID(const std::string& name, uint32_t* uid);
bool LookUpGroupIDExactly(const std::string& name, uint32_t* gid);

// The supplementary groups of a running process (/proc/PID/status). False when they cannot
// be read.
bool ReadProcessGroups(int32_t pid, std::vector<uint32_t>* groups);

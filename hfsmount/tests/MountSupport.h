// What the mount tests share: bwhfsmount run for real on a loop device, a walk of the mount,
// the same tree as The Sleuth Kit lists it, and istat's facts of one item.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {

// The mount program of this build.
std::string HFSMountProgram();

// Skips the test without root, loop devices or /dev/fuse.
#define BW_REQUIRE_HFS_MOUNT()                                                          \
  do {                                                                                  \
    BW_REQUIRE_LOOP_DEVICES();                                                          \
    std::string bwWhyNoFuse_;                                                           \
    if (!::bwtest::FuseUsable(&bwWhyNoFuse_))                                           \
      GTEST_SKIP() << ::bwtest::kSkipNeedsFuse << ": " << bwWhyNoFuse_;                 \
  } while (0)
bool FuseUsable(std::string* why);

// bwhfsmount DEVICE MOUNTPOINT -o ... on a loop device over the image, for the object's life.
class HFSMount {
 public:
  // dir holds the mount point; readOnlyLoop attaches the image read-only.
  HFSMount(const std::string& image, const TempDir& dir, bool readOnlyLoop = true, int timeoutSeconds = 60);
  ~HFSMount();
  HFSMount(const HFSMount&) = delete;
  HFSMount& operator=(const HFSMount&) = delete;

  bool Mounted() const { return mMounted; }
  const CommandResult& Result() const { return mResult; }   // the program's answer
  const std::string& Point() const { return mPoint; }
  const LoopDevice& Loop() const { return *mLoop; }
  std::string operator/(const std::string& rel) const { return mPoint + "/" + rel; }
  // The serving process (0 when none is found) and its peak memory in KiB.
  int ServerPID() const;
  uint64_t ServerPeakKiB() const;
  // Unmounts; true when the mount went and its program ended.
  bool Unmount();

 private:
  std::unique_ptr<LoopDevice> mLoop;
  std::string mPoint;
  CommandResult mResult;
  bool mMounted = false;
};

struct TreeEntry {
  char kind = '?';      // 'r' file, 'd' folder, 'l' symbolic link, 'o' other
  uint64_t inode = 0;
  bool operator==(const TreeEntry& o) const { return kind == o.kind && inode == o.inode; }
};
using Tree = std::map<std::string, TreeEntry>;   // by path below the root, '/'-separated

// The mount walked with lstat (names with control characters shown as fls shows them: '^').
Tree WalkMount(const std::string& point);
// fls -r -p of the image without deleted entries, the volume's special files, the private
// folders and the journal files. Throws when fls fails or runs longer than timeoutSeconds (it
// loops on some damaged catalogs).
Tree FlsTree(const std::string& image, int timeoutSeconds = 300);
// A tree printed for a failure message (the entries of one tree missing or different in the other).
std::string TreeDifference(const Tree& got, const Tree& want);

struct IstatFacts {
  char kind = '?';
  uint32_t mode = 0;   // permission bits (and set-ID bits)
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0, links = 0;
  int64_t modified = 0, accessed = 0, changed = 0;
  uint64_t resourceForkSize = 0;
};
IstatFacts Istat(const std::string& image, uint64_t inode);

// The whole file at path: 0 and its bytes, or the errno value of the open or read.
int ReadWhole(const std::string& path, std::string* bytes);

// The image's bytes, for an unchanged-afterwards check.
std::string Digest(const std::string& image);

}  // namespace bwtest

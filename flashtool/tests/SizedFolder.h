// A tmpfs of a given size mounted on a folder, for the image method's free-space check: its
// free space is the size exactly. Unmounted when it goes.
#pragma once
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "Subprocess.h"

namespace bwtest {

class SizedFolder {
 public:
  SizedFolder(const std::string& path, const char* size) : mPath(path) {
    std::filesystem::create_directories(path);
    mMounted = RunCommand({"mount", "-t", "tmpfs", "-o", std::string("size=") + size + ",mode=0755", "tmpfs", path})
                   .exitCode == 0;
  }
  ~SizedFolder() {
    if (mMounted) umount2(mPath.c_str(), MNT_DETACH);
  }
  SizedFolder(const SizedFolder&) = delete;
  SizedFolder& operator=(const SizedFolder&) = delete;
  bool Mounted() const { return mMounted; }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
  bool mMounted = false;
};

}  // namespace bwtest

// The volumes the browser tests share: an HFS Plus volume made by mkfs.hfsplus and filled by
// hfsfixture populate, mounted by bwhfsmount on a loop device (the source), and a small ext4
// volume on a loop device (the target). Each lives as long as its object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LoopDevice.h"
#include "MountSupport.h"
#include "TempDir.h"

namespace bwtest {

// The host tree the HFS volume is filled from: "Library" (Finder invisible), ".profile",
// "docs" with files, "Deleted Users", a file with a resource fork and Finder info, a hard
// link pair, a symbolic link, a file with a 2000-byte attribute and a few folder levels.
std::string MakeSourceTree(const TempDir& dir);

class SourceVolume {
 public:
  explicit SourceVolume(const TempDir& dir);
  bool Ready() const { return mMount && mMount->Mounted(); }
  std::string Why() const { return mWhy; }
  const std::string& Point() const { return mMount->Point(); }
  std::string operator/(const std::string& rel) const { return Point() + "/" + rel; }
  const HFSMount& Mount() const { return *mMount; }
  HFSMount& Mount() { return *mMount; }

 private:
  std::string mWhy;
  std::unique_ptr<HFSMount> mMount;
};

class Ext4Volume {
 public:
  // sizeBytes: the image's size (a sparse file); folder: where it is mounted.
  Ext4Volume(const TempDir& dir, const std::string& name, unsigned long long sizeBytes);
  ~Ext4Volume();
  Ext4Volume(const Ext4Volume&) = delete;
  Ext4Volume& operator=(const Ext4Volume&) = delete;
  bool Ready() const { return mMounted; }
  std::string Why() const { return mWhy; }
  const std::string& Point() const { return mPoint; }
  const LoopDevice& Loop() const { return *mLoop; }
  std::string operator/(const std::string& rel) const { return mPoint + "/" + rel; }
  bool Unmount();

 private:
  std::string mWhy;
  std::string mPoint;
  std::unique_ptr<LoopDevice> mLoop;
  bool mMounted = false;
};

// A suite on the shared volumes: the source, a 256 MiB ext4 target and a 4 MiB ext4 volume
// with 1 KiB blocks, made once for the suite and gone after it. A test without root, loop
// devices or FUSE is skipped.
class BrowserVolumesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static TempDir* sDir;
  static SourceVolume* sSource;
  static Ext4Volume* sTarget;
  static Ext4Volume* sSmall;
};

}  // namespace bwtest

// The browser tests' volumes.
#include "BrowserVolumes.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "HfsFixtureTool.h"
#include "Subprocess.h"
#include "VolumeImages.h"

namespace bwtest {

namespace {

// Prepares the volumes that the browser tests run on. A host folder tree is written first, copied
// into an HFS Plus image and mounted; ext4 volumes are made from sparse images on loop devices.
// Constructors record a failure as text instead of throwing, and the per-test set-up turns that
// text into a failed assertion. The suite owns the volumes through static pointers, and they must
// be released before the temporary directory that holds their images and mount points.
void Folder(const std::string& path) { mkdir(path.c_str(), 0755); }

// The flags occupy bytes 8 and 9, high byte first: 0x4000 is stored as 0x40, 0x00. The other 30
// bytes stay zero.
std::string FinderInfoWithFlags(uint16_t flags) {
  std::string info(32, '\0');
  info[8] = static_cast<char>(flags >> 8);  // big-endian on disk
  info[9] = static_cast<char>(flags & 0xFF);
  return info;
}

}  // namespace

std::string MakeSourceTree(const TempDir& dir) {
  const std::string root = dir / "tree";
  Folder(root);
  Folder(root + "/Library");
  const std::string invisible = FinderInfoWithFlags(0x4000);
  setxattr((root + "/Library").c_str(), "user.com.apple.FinderInfo", invisible.data(), invisible.size(), 0);
  WriteFileBytes(root + "/Library/prefs", "prefs");
  WriteFileBytes(root + "/.profile", "dot");
  Folder(root + "/docs");
  // Length and letter both depend on the number, so contents identify the file: "note 1" is 101
  // bytes of 'b', which the copy tests expect.
  for (int i = 0; i < 5; ++i) WriteFileBytes(root + "/docs/note " + std::to_string(i), std::string(100 + i, 'a' + i));
  Folder(root + "/docs/inner");
  Folder(root + "/docs/inner/deeper");
  WriteFileBytes(root + "/docs/inner/deeper/bottom", "bottom");
  Folder(root + "/Deleted Users");
  WriteFileBytes(root + "/Deleted Users/gone", "gone");
  WriteFileBytes(root + "/forked", std::string(1000, 'd'));
  const std::string fork(300, 'r');
  setxattr((root + "/forked").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size(), 0);
  std::string fileInfo = FinderInfoWithFlags(0x0100);
  // Eight characters replace eight, so the length stays 32 and the flags keep their offset.
  fileInfo.replace(0, 8, "TEXTttxt");
  setxattr((root + "/forked").c_str(), "user.com.apple.FinderInfo", fileInfo.data(), fileInfo.size(), 0);
  WriteFileBytes(root + "/linked", "linked");
  link((root + "/linked").c_str(), (root + "/linked again").c_str());
  // The relative target keeps the link valid after the tree is copied to another volume.
  symlink("docs/note 0", (root + "/pointer").c_str());
  // chmod ignores the umask, so the mode is exactly 0640, as a copy test checks.
  chmod((root + "/docs/note 1").c_str(), 0640);
  WriteFileBytes(root + "/large attribute", "noted");
  const std::string note(2000, 'n');
  setxattr((root + "/large attribute").c_str(), "user.com.example.note", note.data(), note.size(), 0);
  setxattr((root + "/large attribute").c_str(), "user.com.example.small", "kept", 4, 0);
  return root;
}

SourceVolume::SourceVolume(const TempDir& dir) {
  const std::string root = MakeSourceTree(dir);
  const std::string image = dir / "source.img";
  VolumeSpec spec;
  spec.sizeBytes = 32ull << 20;
  spec.blockSize = 4096;
  MakeVolume(image, spec);
  CommandResult filled = RunHfsFixture({"populate", image, root});
  // Returning here leaves mMount null and Ready() false. Point() and Mount() dereference it, so
  // callers must check Ready() first.
  if (filled.exitCode != 0) {
    mWhy = "hfsfixture populate: " + filled.err;
    return;
  }
  mMount = std::make_unique<HFSMount>(image, dir);
  if (!mMount->Mounted()) mWhy = "bwhfsmount: " + mMount->Result().err;
}

Ext4Volume::Ext4Volume(const TempDir& dir, const std::string& name, unsigned long long sizeBytes) {
  const std::string image = dir / (name + ".img");
  CreateSparseFile(image, sizeBytes);
  // The lazy options put off writing the inode tables and the journal, which keeps creation quick
  // and the image sparse.
  CommandResult made = RunCommand({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=1,lazy_journal_init=1", image});
  if (made.exitCode != 0) {
    mWhy = "mkfs.ext4: " + made.err;
    return;
  }
  mLoop = std::make_unique<LoopDevice>(image);
  mPoint = dir / name;
  Folder(mPoint);
  if (mount(mLoop->Path().c_str(), mPoint.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
    mWhy = "mount ext4: " + std::string(strerror(errno));
    return;
  }
  mMounted = true;
}

// Repeated calls succeed. After a failure mMounted stays true, so the destructor tries again.
bool Ext4Volume::Unmount() {
  if (!mMounted) return true;
  if (umount2(mPoint.c_str(), 0) != 0) return false;
  mMounted = false;
  return true;
}

// This body runs before the members are destroyed, so the file system is unmounted before its loop
// device is released. If it is busy, MNT_DETACH takes it out of the tree at once and completes
// when the last user is done.
Ext4Volume::~Ext4Volume() {
  if (mMounted && !Unmount()) umount2(mPoint.c_str(), MNT_DETACH);
  if (!mPoint.empty()) rmdir(mPoint.c_str());
}

TempDir* BrowserVolumesTest::sDir = nullptr;
SourceVolume* BrowserVolumesTest::sSource = nullptr;
Ext4Volume* BrowserVolumesTest::sTarget = nullptr;
Ext4Volume* BrowserVolumesTest::sSmall = nullptr;

void BrowserVolumesTest::SetUpTestSuite() {
  std::string why;
  // Leaves the pointers null on a host that cannot mount.
  if (geteuid() != 0 || !LoopDevice::Available(&why) || !FuseUsable(&why)) return;
  sDir = new TempDir();
  sSource = new SourceVolume(*sDir);
  sTarget = new Ext4Volume(*sDir, "target", 256ull << 20);
  sSmall = new Ext4Volume(*sDir, "small", 4ull << 20);
}

void BrowserVolumesTest::TearDownTestSuite() {
  delete sSmall;
  delete sTarget;
  delete sSource;
  delete sDir;
  // Cleared so that a later suite sharing these statics starts from null and cannot delete stale
  // pointers.
  sSmall = sTarget = nullptr;
  sSource = nullptr;
  sDir = nullptr;
}

void BrowserVolumesTest::SetUp() {
  // Must precede the assertions: where nothing was made they would report a failure instead of a
  // skip.
  BW_REQUIRE_HFS_MOUNT();
  ASSERT_TRUE(sSource && sSource->Ready()) << (sSource ? sSource->Why() : "");
  ASSERT_TRUE(sTarget && sTarget->Ready()) << (sTarget ? sTarget->Why() : "");
  ASSERT_TRUE(sSmall && sSmall->Ready()) << (sSmall ? sSmall->Why() : "");
}

}  // namespace bwtest

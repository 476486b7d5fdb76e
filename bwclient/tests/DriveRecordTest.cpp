// The rebuild command's drive record of its target, read off volumes that mkfs.hfsplus made:
// the kind of volume, its journal, its name and the device's size, transfer limit and
// writability as the rebuild operation decides by them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DriveInfoClass.h"
#include "JournalBuilder.h"
#include "RebuildRun.h"
#include "RebuildVolumeName.h"
#include "SkipReasons.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "volume/VolumeHandle.h"

namespace {

// An image file as the command sees a target: its bytes read from the file.
class ImageTarget final : public RebuildVolume {
 public:
  ImageTarget(std::string path, bool writable) : mPath(std::move(path)), mWritable(writable) {
    struct stat st {};
    if (stat(mPath.c_str(), &st) == 0) mBytes = uint64_t(st.st_size);
  }
  const std::string& DeviceName() const override { return mName; }
  bool IsImage() const override { return true; }
  uint64_t Sectors() const override { return mBytes / 512; }
  uint64_t MaxTransferBytes() const override { return 1280u << 10; }
  bool Writable() const override { return mWritable; }
  std::u16string VolumeName(const uint8_t* checkedHeader) const override {
    VolumeHandle volume;
    if (volume.OpenImage(mPath.c_str()) != kNoErr) return u"Untitled";
    return ReadVolumeName(volume.Device(), checkedHeader);
  }
  VolumeShape Shape(std::string*) const override { return VolumeShape::Unknown; }
  std::string HeaderBytes() const override { return bwtest::ReadImageBytes(mPath, 1024, 512); }

 private:
  std::string mPath;
  std::string mName = "loop9";
  uint64_t mBytes = 0;
  bool mWritable;
};

std::string PascalName(const DriveInfoClass& drive) {
  return std::string(reinterpret_cast<const char*>(drive.mVolumeName) + 1, drive.mVolumeName[0]);
}

TEST(DriveRecord, TellsTheVolumesKindJournalAndNameFromItsHeader) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  constexpr uint64_t kKinds = kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveHFSX | kDriveHFSStandard | kDriveJournaled;
  struct Case {
    const char* what;
    bwtest::VolumeKind kind;
    uint64_t flags;
    const char* made;  // the name the volume is made with
    const char* name;  // the name the record holds
  } cases[] = {
      {"HFS Plus", bwtest::VolumeKind::Plain, kDriveHFSPlus | kDriveHFSPlusStandalone, "Named Vol", "Named Vol"},
      {"journaled HFSX", bwtest::VolumeKind::JournaledCaseSensitive,
       kDriveHFSPlus | kDriveHFSPlusStandalone | kDriveHFSX | kDriveJournaled, "Named Vol", "Named Vol"},
      // Inside its wrapper the volume is HFS Plus, but not on its own.
      {"HFS Plus in an HFS wrapper", bwtest::VolumeKind::Wrapped, kDriveHFSPlus, "Named Vol", "Named Vol"},
      // mkfs.hfsplus names every HFS volume so in its master directory block.
      {"classic HFS", bwtest::VolumeKind::ClassicHFS, kDriveHFSStandard, "Named Vol", "untitled"},
      // The record keeps the name as UTF-8, every character of it.
      {"HFS Plus named beyond ASCII", bwtest::VolumeKind::Plain, kDriveHFSPlus | kDriveHFSPlusStandalone,
       "Caf\u00e9 \u00c5r", "Caf\u00e9 \u00c5r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bwtest::TempDir dir;
    const std::string image = dir / "volume.img";
    bwtest::MakeVolume(image, {.kind = c.kind, .sizeBytes = 8ull << 20, .name = c.made});
    DriveInfoClass drive;
    FillDriveRecord(ImageTarget(image, true), &drive);
    EXPECT_EQ(drive.mFlags & kKinds, c.flags);
    EXPECT_EQ(drive.BSDName(), "loop9");
    EXPECT_EQ(drive.mBlockSize, 512u);
    EXPECT_EQ(drive.mBlockCount, (8ull << 20) / 512);
    EXPECT_EQ(drive.mMaxReadBlockCount, 2560u);
    EXPECT_EQ(drive.mMaxWriteBlockCount, 2560u);
    EXPECT_EQ(drive.mAttributes & kDriveAttributeNotWritable, 0u);
    EXPECT_EQ(PascalName(drive), c.name);
  }
}

// A header that cannot be read says nothing of the volume; a read-only device is not
// writable for the operation.
TEST(DriveRecord, AZeroedHeaderAndAReadOnlyDevice) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  bwtest::TempDir dir;
  const std::string image = dir / "volume.img";
  bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Zeroed"});
  bwtest::WriteImageBytes(image, 1024, std::string(512, '\0'));
  DriveInfoClass drive;
  FillDriveRecord(ImageTarget(image, false), &drive);
  EXPECT_EQ(drive.mFlags & (kDriveHFSPlus | kDriveHFSStandard), 0u);
  EXPECT_NE(drive.mAttributes & kDriveAttributeNotWritable, 0u);
  EXPECT_NE(drive.mFlags & kDriveNotWritable, 0u);
}

}  // namespace

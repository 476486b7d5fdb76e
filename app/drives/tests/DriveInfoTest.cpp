// The drive record: its defaults, its names and the texts it refuses to cut.
#include <gtest/gtest.h>

#include "DriveInfoClass.h"

namespace {

TEST(DriveInfo, AFreshRecordHoldsTheDefaults) {
  DriveInfoClass d;
  EXPECT_EQ(d.mBlockSize, 512u);
  EXPECT_EQ(d.mMaxReadBlockCount, 256u);
  EXPECT_EQ(d.mMaxWriteBlockCount, 256u);
  EXPECT_EQ(d.mSmartStatus, 7020u);
  // A count or size of -1 means it has not been read, which leaves 0 free to mean an empty volume.
  EXPECT_EQ(d.mFileCount, -1);
  EXPECT_EQ(d.mFolderCount, -1);
  EXPECT_EQ(d.GetDirectoryTotalBytes(), -1);
  EXPECT_EQ(d.GetDirectoryUsedBytes(), -1);
  EXPECT_EQ(d.mPartitionID, 0);
  char text[1024];
  d.CopyMountPath(text);
  EXPECT_STREQ(text, "");
  d.CopyBSDName(text);
  EXPECT_STREQ(text, "");
}

TEST(DriveInfo, DisplayNameFallsBackToTheVolumeNameThenUnknown) {
  DriveInfoClass d;
  // The two getters fall back differently on a fresh record: the string copy gives "[unknown]",
  // the C-string form "<Unknown Name>".
  std::string name;
  d.CopyDisplayName(&name);
  EXPECT_EQ(name, "[unknown]");
  char c[32];
  d.GetDisplayNameCString(c, sizeof c);
  EXPECT_STREQ(c, "<Unknown Name>");
  // An empty display name is not the same as none set: the fallback changes from "[unknown]" to
  // "Unknown Disk".
  d.SetDisplayName("");
  d.CopyDisplayName(&name);
  EXPECT_EQ(name, "Unknown Disk");
  // The volume name is a length byte followed by its characters: 4, then "Data".
  const uint8_t volume[] = {4, 'D', 'a', 't', 'a'};
  d.SetVolumeName(volume);
  d.CopyDisplayName(&name);
  EXPECT_EQ(name, "Data");
  const uint8_t empty[] = {0};
  d.SetVolumeName(empty);  // nothing
  d.CopyDisplayName(&name);
  EXPECT_EQ(name, "Data");
  // A cut name never splits a character: "Dé" is 3 bytes, a 3-byte buffer holds "D".
  d.SetDisplayName("D\xC3\xA9");
  d.GetDisplayNameCString(c, 3);
  EXPECT_STREQ(c, "D");
}

TEST(DriveInfo, TextsLongerThanTheirFieldAreRefusedNotCut) {
  DriveInfoClass d;
  struct Row {
    bool (DriveInfoClass::*set)(const std::string&);
    size_t field;
  } rows[] = {{&DriveInfoClass::SetBSDName, 128},
              {&DriveInfoClass::SetFileSystemName, 64},
              {&DriveInfoClass::SetMountPath, 1024},
              {&DriveInfoClass::SetDeviceText, 128}};
  for (const Row& r : rows) {
    // One character less than the field leaves room for the terminating null: 127 characters fit a
    // field of 128, and 128 are refused.
    EXPECT_TRUE((d.*r.set)(std::string(r.field - 1, 'a'))) << r.field;
    EXPECT_FALSE((d.*r.set)(std::string(r.field, 'b'))) << r.field;
    // The explicit length of 3 keeps the embedded null in the string; such a text is refused
    // although it is short enough.
    EXPECT_FALSE((d.*r.set)(std::string("a\0b", 3))) << r.field;
  }
  // The two refused texts left the accepted one in place.
  EXPECT_EQ(d.MountPath(), std::string(1023, 'a'));
}

TEST(DriveInfo, MasksDecideReadinessAndTheFilesView) {
  struct Row {
    uint64_t flags;
    bool ready, offered;
  } rows[] = {{0, true, true},
              {kDriveNotWritable, true, false},
              {kDriveExamineError, false, false},
              {kDriveStartup, false, true},
              {kDriveRestrictedAccess, false, false},
              {kDriveAPFSNeedsNewerOS, true, true}};
  for (const Row& r : rows) {
    DriveInfoClass d;
    d.mFlags = r.flags;
    EXPECT_EQ(d.IsReadyToRebuild(), r.ready) << std::hex << r.flags;
    EXPECT_EQ(d.IsOfferedForFileTests(), r.offered) << std::hex << r.flags;
  }
}

TEST(DriveInfo, TheRememberedDriveKeepsAtMost127Characters) {
  char out[128];
  SetRememberedBSDName(std::string(200, 'x').c_str());
  GetRememberedBSDName(out);
  EXPECT_EQ(std::string(out), std::string(127, 'x'));
  // A null drive clears the remembered name rather than keeping the last one.
  SetRememberedDrive(nullptr);
  GetRememberedBSDName(out);
  EXPECT_STREQ(out, "");
}

}  // namespace

// How a loop device's backing file tells a preview medium and its original: the paths the
// driver makes are recognised, and nothing else is taken for one.
#include <gtest/gtest.h>

#include <string>

#include "host/PreviewMediaNames.h"

namespace {

TEST(PreviewMediaNamesTest, BackingFilesTable) {
  EXPECT_EQ(PreviewMediumPath("/run/brindlewick/", "sdb2", kPreviewDiskMediumName),
            "/run/brindlewick/preview/sdb2/Preview Disk");
  struct Case {
    const char* runtime;
    std::string backing;
    bool medium;
    const char* kind;
    const char* original;
  };
  const Case cases[] = {
      {"/run/brindlewick", PreviewMediumPath("/run/brindlewick", "loop3", kPreviewDiskMediumName), true,
       kPreviewDiskMediumName, "loop3"},
      {"/run/brindlewick/", "/run/brindlewick/preview/sdb2/Locked Original Disk", true, kLockedOriginalMediumName,
       "sdb2"},
      {"/", "/preview/nvme0n1p2/Preview Disk", true, kPreviewDiskMediumName, "nvme0n1p2"},
      // A medium the driver has taken away while the device was still held.
      {"/run/brindlewick", "/run/brindlewick/preview/sdb2/Preview Disk (deleted)", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick/preview/sdb2/Other Disk", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick/preview/Preview Disk", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick/preview/a/b/Preview Disk", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick/preview/../Preview Disk", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick/preview//Preview Disk", false, "", ""},
      {"/run/brindlewick", "/run/brindlewick2/preview/sdb2/Preview Disk", false, "", ""},
      {"/run/brindlewick", "/tmp/run/brindlewick/preview/sdb2/Preview Disk", false, "", ""},
      {"/run/brindlewick", "/var/images/disk.img", false, "", ""},
      {"/run/brindlewick", "", false, "", ""},
      {"", "/preview/sdb2/Preview Disk", false, "", ""},
      {"run", "run/preview/sdb2/Preview Disk", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backing);
    std::string kind = "unchanged";
    std::string original = "unchanged";
    EXPECT_EQ(PreviewMediumOfBackingFile(c.runtime, c.backing, &kind, &original), c.medium);
    EXPECT_EQ(kind, c.medium ? c.kind : "unchanged");
    EXPECT_EQ(original, c.medium ? c.original : "unchanged");
  }
}

}  // namespace

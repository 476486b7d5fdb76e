// Telling a preview medium by its loop device's backing file: only the two files of a folder
// named after a plain kernel name, directly in this runtime folder's preview folder, count.
#include <gtest/gtest.h>

#include <string>

#include "host/PreviewMediaNames.h"

namespace {

TEST(PreviewMediaNamesTest, OnlyThePreviewFilesOfThisRuntimeFolderAreMedia) {
  struct Row {
    const char* runtime;
    const char* backing;
    // Whether the backing path has exactly the form runtime folder, "preview", one kernel name,
    // one of the two file names.
    bool medium;
    // Expected outputs, compared only when medium is true; the rejected rows leave them empty.
    const char* kind;
    const char* original;
  } rows[] = {
      {"/run/bw", "/run/bw/preview/loop3/Preview Disk", true, "Preview Disk", "loop3"},
      {"/run/bw/", "/run/bw/preview/sdb2/Locked Original Disk", true, "Locked Original Disk", "sdb2"},
      {"/run/bw", "/run/other/preview/loop3/Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw2/preview/loop3/Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/loop3/Preview Disk (deleted)", false, "", ""},
      {"/run/bw", "/run/bw/preview/loop3/sub/Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/../Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/./Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview//Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/loop 3/Preview Disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/loop3/preview disk", false, "", ""},
      {"/run/bw", "/run/bw/preview/loop3", false, "", ""},
      {"relative", "relative/preview/loop3/Preview Disk", false, "", ""},
      {"", "/preview/loop3/Preview Disk", false, "", ""},
      {"/run/bw", "", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.runtime) + " | " + r.backing);
    // Neither start value is a valid answer, so a match that failed to write its outputs would
    // show.
    std::string kind = "untouched", original = "untouched";
    // In the first row, what follows /run/bw/preview/ is "loop3/Preview Disk", giving the original
    // "loop3" and the kind "Preview Disk". A slash ending the runtime folder makes no difference,
    // but /run/bw2 does not pass for /run/bw, and a relative or empty runtime folder matches
    // nothing, even where the backing path begins with the same text.
    EXPECT_EQ(PreviewMediumOfBackingFile(r.runtime, r.backing, &kind, &original), r.medium);
    if (r.medium) {
      EXPECT_EQ(kind, r.kind);
      EXPECT_EQ(original, r.original);
    }
  }
  // Both outputs may be null when only the yes or no is wanted.
  EXPECT_TRUE(PreviewMediumOfBackingFile("/run/bw", "/run/bw/preview/loop3/Preview Disk", nullptr, nullptr));
}

}  // namespace

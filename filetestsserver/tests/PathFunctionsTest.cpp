// The path functions the file tests share, and the names the walk recognises.
#include <gtest/gtest.h>

#include "FileTestsServer.h"

namespace {

TEST(FileTestsPathFunctions, RemoveLastPathComponent) {
  const std::pair<const char*, const char*> rows[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"}, {"name", ""}, {"a/b", "a"}, {"//", "/"}, {"", ""}};
  for (const auto& [in, out] : rows) {
    std::string path = in;
    RemoveLastPathComponent(&path);
    EXPECT_EQ(path, out) << in;
  }
}

TEST(FileTestsPathFunctions, AppendStripAndLast) {
  EXPECT_EQ(AppendPathComponent("", "n"), "n");
  EXPECT_EQ(AppendPathComponent("/", "n"), "/n");
  EXPECT_EQ(AppendPathComponent("/v", "n"), "/v/n");
  EXPECT_EQ(GetLastPathComponent("/v/n"), "n");
  EXPECT_EQ(GetLastPathComponent("n"), "n");
  EXPECT_EQ(GetLastPathComponent("/v/"), "");
  std::string p = "/Volumes/V/a/b";
  EXPECT_TRUE(StripPathPrefix("/Volumes/V", &p, true));
  EXPECT_EQ(p, "a/b");
  p = "/Volumes/V";
  EXPECT_TRUE(StripPathPrefix("/Volumes/V", &p, true));
  EXPECT_EQ(p, "");
  p = "/other";
  EXPECT_FALSE(StripPathPrefix("/Volumes/V", &p, true));
  EXPECT_EQ(p, "/other");
}

TEST(FileTestsPathFunctions, NamesTheWalkRecognises) {
  struct Row {
    std::string name;
    bool plist, rsrc;
  } rows[] = {
      {"Info.plist", true, false},
      {"Info.PLIST", false, false},
      {"a.scriptSuite", true, false},
      {"a.scriptTerminology", true, false},
      {"x.rsrc", false, true},
      {".plist", true, false},
      // Names that are not UTF-8 are recognised by their bytes.
      {std::string("bad\xff.plist", 10), true, false},
      {std::string("bad\xc0\xaf.rsrc", 10), false, true},  // an overlong form is no UTF-8
      {"caf\xc3\xa9.plist", true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IsPropertyListName(r.name), r.plist) << r.name;
    EXPECT_EQ(IsResourceFileName(r.name), r.rsrc) << r.name;
  }
  // The log shows such names with U+FFFD in place of each byte that is not UTF-8.
  EXPECT_EQ(LogPath(std::string("/v/bad\xff.plist")), "/v/bad\xEF\xBF\xBD.plist");
  EXPECT_EQ(LogPath(std::string("bad\xc0\xaf.rsrc")), "bad\xEF\xBF\xBD\xEF\xBF\xBD.rsrc");
  EXPECT_EQ(LogPath("caf\xc3\xa9\nx"), "caf\xc3\xa9\\nx");
  EXPECT_TRUE(HasPackageExtension("Mail.app"));
  EXPECT_TRUE(HasPackageExtension("Kit.framework"));
  EXPECT_FALSE(HasPackageExtension(".app"));
  EXPECT_FALSE(HasPackageExtension("Folder"));
}

}  // namespace

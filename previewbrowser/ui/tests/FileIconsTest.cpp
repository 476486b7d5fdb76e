// Icons and kinds of real items: ordinary paths, a symbolic link, and paths past 1,024
// characters, which are judged by their names.
#include <QApplication>
#include <QImage>
#include <sys/stat.h>
#include <unistd.h>

#include "FileIcons.h"
#include "TempDir.h"
#include "UiTestApplication.h"

using namespace bwtest;

namespace {

// Checks kindOfFileAtPath and iconForFileAtPath on items made in temporary folders. Icons are
// compared as 64 by 64 images, since QIcon has no equality operator. For paths beyond
// kLongPathCharacters, which DeepFolder builds, the answers for short paths serve as the expected
// values.
QImage Image(const QIcon& icon) { return icon.pixmap(64, 64).toImage(); }

// A folder path longer than 1,024 characters, made a component at a time.
std::string DeepFolder(const std::string& root) {
  std::string path = root;
  const std::string part(100, 'p');
  // Each round adds 101 characters, so from a short root the result ends 51 to 151 characters past
  // the limit, while each component stays within the usual 255-byte limit for names.
  while (path.size() <= kLongPathCharacters + 50) {
    path += "/" + part;
    mkdir(path.c_str(), 0755);
  }
  return path;
}

class FileIcons : public ::testing::Test {
 protected:
  void SetUp() override { uitest::EnsureApplication(); }
};

}  // namespace

TEST_F(FileIcons, KindsAndIconsFollowTheItemAndLongPathsTheirNames) {
  TempDir dir;
  WriteFileBytes(dir / "note.txt", "text");
  mkdir((dir / "folder").c_str(), 0755);
  const std::string deep = DeepFolder(dir.Path());
  ASSERT_GT(deep.size(), kLongPathCharacters);
  WriteFileBytes(deep + "/long.txt", "text");
  mkdir((deep + "/inner").c_str(), 0755);
  struct Case {
    std::string path;
    QString kind;
  };
  const QString text = kindOfFileAtPath(dir / "note.txt");
  EXPECT_FALSE(text.isEmpty());
  for (const Case& c : {Case{dir / "folder", "Folder"}, Case{deep + "/inner", "Folder"}, Case{deep + "/long.txt", text}}) {
    SCOPED_TRACE(c.path.substr(0, 60));
    EXPECT_EQ(kindOfFileAtPath(c.path), c.kind);
    EXPECT_FALSE(iconForFileAtPath(c.path).isNull());
  }
  EXPECT_EQ(Image(iconForFileAtPath(deep + "/inner")), Image(iconForFileAtPath(dir / "folder")))
      << "a long folder path without extension gets the folder icon";
}

TEST_F(FileIcons, ALinkCarriesTheBadgeOverItsItemsIcon) {
  TempDir dir;
  WriteFileBytes(dir / "note.txt", "text");
  // The link's target is relative and is resolved from the link's own folder, so it leads to the
  // note.txt beside it.
  ASSERT_EQ(symlink("note.txt", (dir / "pointer.txt").c_str()), 0);
  const QImage plain = Image(iconForFileAtPath(dir / "note.txt"));
  const QImage badged = Image(iconForFileAtPath(dir / "pointer.txt"));
  ASSERT_FALSE(plain.isNull());
  // A null image would also differ from the plain one, so without this check a missing icon would
  // pass as a badge.
  ASSERT_FALSE(badged.isNull());
  EXPECT_NE(plain, badged);
}

// The panes' file operations: the copy target rule and the outside-input checks as tables,
// then on real volumes (the read-only HFS Plus source under bwhfsmount, the writable ext4
// target): clashing names, the copy button, a whole copy through the button compared byte for
// byte, drop targets and drop validation, delete, unlock and new folder with their menu state.
#include <QApplication>
#include <QElapsedTimer>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>

#include "BrowserView.h"
#include "BrowserViewController.h"
#include "BrowserVolumes.h"
#include "FileOperations.h"
#include "FileOperationsWidgets.h"
#include "LogWindowController.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "UiTestApplication.h"

using namespace bwtest;

namespace {

// Runs the rules and actions of FileOperations with scripted answers in place of dialogs, and once
// through the copy button's widgets with a real FileCopyRunner. Two tests feed tables to the rule
// functions; the others use a fixture that makes a work folder on the target volume and points
// panes at either volume. Dialogs records the questions, alerts and copy requests, so a test can
// check the decision as well as what the user was asked. Rows are positions in a pane's current
// listing, so a folder has to be read again after files are added behind the pane's back and
// before rows are selected.
constexpr int kReplaceAnswer = 1000;
// The delete question uses the same numbers: kReplaceAnswer confirms it and kStopAnswer cancels
// it.
constexpr int kStopAnswer = 1001;
constexpr int kDontReplaceAnswer = 1002;

// Turns the main loop until done(), bounded far beyond any copy here (a stuck copy fails).
bool TurnUntil(const std::function<bool()>& done) {
  QElapsedTimer bound;
  bound.start();
  while (!done() && bound.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // done() is asked once more, so running into the two-minute bound gives false unless the work
  // finished in the last turn.
  return done();
}

// What a pane's operations asked and showed, with scripted answers.
struct Dialogs {
  // Used up from the front, one for each question.
  std::deque<int> answers;
  std::vector<QString> questions;
  std::vector<std::pair<QString, QString>> alerts;
  std::optional<std::string> folderName;
  std::vector<std::vector<FilePath>> copies;

  // The callbacks hold a pointer to this object, so it must outlive the FileOperations that uses
  // them and must not be moved meanwhile.
  FileOperations::Callbacks callbacks() {
    FileOperations::Callbacks c;
    c.ask = [this](const QString& message, const QString&, const QString&, const QString&, const QString&) {
      questions.push_back(message);
      // A question beyond the script is answered with Stop. It is still recorded, so a check on
      // the number of questions reveals it.
      if (answers.empty()) return kStopAnswer;
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    };
    c.alert = [this](const QString& message, const QString& info) { alerts.emplace_back(message, info); };
    c.askNewFolderName = [this](const FilePath&) { return folderName; };
    // Records the sources and copies nothing; the target and the pane are dropped.
    c.startCopy = [this](std::vector<FilePath> sources, FilePath, BrowserViewController*) {
      copies.push_back(std::move(sources));
    };
    return c;
  }
};

// Sets the immutable flag of a path for the object's life (cleared also when a test fails).
class Immutable {
 public:
  explicit Immutable(std::string path) : mPath(std::move(path)) {
    // chattr fails without the privilege or on a file system that lacks the flag. Tests therefore
    // assert set() first, or a refusal they expect could not come from the lock.
    mSet = RunCommand({"chattr", "+i", mPath}).exitCode == 0;
  }
  ~Immutable() {
    // The path may be gone by now, as when a test has deleted the file. chattr then fails and its
    // result is ignored.
    if (mSet) RunCommand({"chattr", "-i", mPath});
  }
  bool set() const { return mSet; }

 private:
  std::string mPath;
  bool mSet;
};

// Gives -1 for a name that is not listed, which the tests also use to check that an item has left
// the pane.
int RowOf(const BrowserViewController& pane, const std::string& name) {
  const auto& names = pane.dirContents();
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

class FileOperationsOnVolumes : public BrowserVolumesTest {
 protected:
  void SetUp() override {
    BrowserVolumesTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it uses the volumes.
    if (IsSkipped()) return;
    uitest::EnsureApplication();
    static int serial = 0;
    // The process id keeps parallel runs apart, and the serial number keeps apart the tests within
    // one process.
    mWork = *sTarget / ("ops" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    ASSERT_EQ(mkdir(mWork.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The path is still empty when SetUp was skipped, and then there is nothing to clean up.
    if (!mWork.empty()) {
      // An immutable item cannot be removed even by root, so flags left behind are cleared through
      // the whole tree first.
      RunCommand({"chattr", "-R", "-i", mWork});
      std::error_code ignored;
      std::filesystem::remove_all(mWork, ignored);
    }
  }
  // A pane listing both volumes, showing folder.
  static void Show(BrowserViewController& pane, const std::string& volume, const std::string& folder) {
    pane.initDiskPopup();
    pane.deviceDidMount(sSource->Point());
    pane.deviceDidMount(sTarget->Point());
    // The source is mounted first and so takes the first volume's place in the popup, with the
    // target one after it. Swapping the two mount calls would select the wrong volume.
    pane.diskPopupAction(volume == sSource->Point() ? kPopupFirstVolume : kPopupFirstVolume + 1);
    // A failed assertion here leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(pane.setDirectoryPath(folder, false)) << folder;
  }
  std::string mWork;
};

}  // namespace

TEST(FileOperationRules, ACopyTargetMustBeAnotherWritableUnlockedVolume) {
  struct Case {
    const char* what;
    CopyTargetFacts facts;
    bool allowed;
  };
  // Each refused row changes one fact of the allowed first row, so each condition has to refuse by
  // itself. An unknown volume is an empty name, which differs from the other name and yet must not
  // count as another volume.
  const Case cases[] = {
      {"another writable volume", {"sdb1", "sdc1", false, false, 0, true}, true},
      {"the same volume", {"sdb1", "sdb1", false, false, 0, true}, false},
      {"source volume unknown", {"", "sdc1", false, false, 0, true}, false},
      {"target volume unknown", {"sdb1", "", false, false, 0, true}, false},
      {"locked folder", {"sdb1", "sdc1", true, false, 0, true}, false},
      {"locked (read-only) volume", {"sdb1", "sdc1", false, true, 0, true}, false},
      {"lock test failed", {"sdb1", "sdc1", false, false, EIO, true}, false},
      {"not writable", {"sdb1", "sdc1", false, false, 0, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CopyTargetAllowed(c.facts), c.allowed) << c.what;
}

TEST(FileOperationRules, OutsideNamesAndPathsAreChecked) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // A name has to be a single path component but need not be valid UTF-8 or free of line breaks.
  // The last one is built with its length of 5, because a plain literal would end at the zero byte
  // and leave the acceptable name "nul".
  for (const NameCase& c : std::vector<NameCase>{{"fresh", true},
                                                 {"two\nlines <b>", true},
                                                 {"bad\xff", true},
                                                 {"", false},
                                                 {"a/b", false},
                                                 {"..", false},
                                                 {".", false},
                                                 {"/", false},
                                                 {std::string("nul\0x", 5), false}})
    EXPECT_EQ(IsAcceptableFolderName(c.name), c.ok) << c.name;

  struct PathCase {
    std::string path;
    bool ok;
  };
  // Paths with a "." or ".." component are refused, not resolved, even when they start at the
  // root.
  for (const PathCase& c : std::vector<PathCase>{{"/Volumes/disk/file", true},
                                                 {"/a/bad\xff name", true},
                                                 {"relative/file", false},
                                                 {"", false},
                                                 {"/a/../etc/passwd", false},
                                                 {"/a/./b", false},
                                                 {std::string("/a\0b", 4), false}})
    EXPECT_EQ(DraggedFilePath(c.path).has_value(), c.ok) << c.path;

  // A drag's URLs: only local files count, their names as bytes.
  QMimeData data;
  // The web address is left out without spoiling the drag, and the local files keep their order.
  data.setUrls({QUrl::fromLocalFile("/x/one"), QUrl("https://example.com/two"), QUrl::fromLocalFile("/x/thr ee")});
  EXPECT_EQ(LocalPathsOfDrag(&data), (std::vector<std::string>{"/x/one", "/x/thr ee"}));
}

TEST_F(FileOperationsOnVolumes, ClashingNamesAreSettledWithTheUser) {
  const std::string target = mWork;
  // b and c are already in the target, so they clash; a and d do not.
  for (const char* name : {"b", "c"}) WriteFileBytes(target + "/" + name, "old");
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::deque<int> answers;
    bool goesOn;
    std::vector<uint16_t> marks;  // of the sources looked at
    size_t questions;
  };
  const uint16_t exists = kFilePathExists;
  // In the first case a is free and gets 0, b is marked to be skipped and c to be replaced; a and
  // c remain, so the copy goes on. With b and c both skipped nothing remains, and the result is
  // false although nobody chose Stop.
  const Case cases[] = {
      {"Don't Replace then Replace", {"a", "b", "c"}, {kDontReplaceAnswer, kReplaceAnswer}, true,
       {0, uint16_t(exists | kFilePathSkip), uint16_t(exists | kFilePathReplace)}, 2},
      {"every source skipped", {"b", "c"}, {kDontReplaceAnswer, kDontReplaceAnswer}, false,
       {uint16_t(exists | kFilePathSkip), uint16_t(exists | kFilePathSkip)}, 2},
      {"Stop ends at once", {"b", "c"}, {kStopAnswer}, false, {exists}, 1},
      {"no clash", {"a", "d"}, {}, true, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    Dialogs dialogs;
    dialogs.answers = c.answers;
    BrowserViewController pane(1);
    FileOperations ops(&pane);
    ops.setCallbacks(dialogs.callbacks());
    std::vector<FilePath> sources;
    for (const std::string& name : c.names) {
      sources.push_back(FilePath(*sSource / name));
      // The free names a and d must end at 0, which shows that old marks are overwritten and not
      // merely added to.
      sources.back().flags = 7;  // stale marks are cleared
    }
    EXPECT_EQ(ops.validateFileCopyNames(sources, FilePath(target)), c.goesOn) << c.what;
    ASSERT_EQ(dialogs.questions.size(), c.questions) << c.what;
    // The marks of the sources looked at (a stop leaves the rest as they were).
    for (size_t i = 0; i < c.marks.size() && i < sources.size(); ++i) {
      // After Stop at b only the first mark is compared: b keeps the exists bit without skip or
      // replace, and c was not looked at.
      EXPECT_EQ(sources[i].flags, c.marks[i]) << c.what << " #" << i;
    }
  }
  Dialogs dialogs;
  dialogs.answers = {kStopAnswer};
  BrowserViewController pane(1);
  FileOperations ops(&pane);
  ops.setCallbacks(dialogs.callbacks());
  std::vector<FilePath> one{FilePath(*sSource / "b")};
  ops.validateFileCopyNames(one, FilePath(target));
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_EQ(dialogs.questions[0],
            "An item named b already exists in this location. Do you want to replace it with the one you are copying?");
}

TEST_F(FileOperationsOnVolumes, TheCopyButtonFollowsSelectionVolumesAndLocks) {
  mkdir((mWork + "/locked").c_str(), 0755);
  BrowserViewController left(0), right(1);
  // Each pane needs the other as its target, because the button's state depends on the folder and
  // the volume shown opposite.
  left.setCpyTargetBrowser(&right);
  right.setCpyTargetBrowser(&left);
  FileOperations leftOps(&left), rightOps(&right);
  Show(left, sSource->Point(), *sSource / "docs");
  Show(right, sTarget->Point(), mWork);
  WriteFileBytes(mWork + "/here", "here");
  // The file was written after the pane had read the folder, so without a second read RowOf would
  // not find it.
  right.setDirectoryPath(mWork, false);

  EXPECT_FALSE(leftOps.copyButtonEnabled()) << "nothing selected";
  left.setSelectedRows({0});
  EXPECT_TRUE(leftOps.copyButtonEnabled()) << "preview volume to a writable one";

  right.setSelectedRows({RowOf(right, "here")});
  EXPECT_FALSE(rightOps.copyButtonEnabled()) << "the read-only preview volume takes no copy";

  right.setDirectoryPath(mWork + "/locked", false);
  {
    // The lock lasts until the closing brace. The button is then enabled again with the same
    // selection, so the lock is looked up at each call and not remembered.
    Immutable locked(mWork + "/locked");
    ASSERT_TRUE(locked.set());
    EXPECT_FALSE(leftOps.copyButtonEnabled()) << "a locked target folder";
  }
  EXPECT_TRUE(leftOps.copyButtonEnabled());
  // The pane moves to the other volume by path alone, without the popup, and the volume comparison
  // has to follow.
  right.setDirectoryPath(*sSource / "docs/inner", false);
  EXPECT_FALSE(leftOps.copyButtonEnabled()) << "both panes on the same volume";
}

TEST_F(FileOperationsOnVolumes, TheButtonCopiesTheSelectionByteForByte) {
  BrowserViewController left(0), right(1);
  left.setCpyTargetBrowser(&right);
  right.setCpyTargetBrowser(&left);
  Show(left, sSource->Point(), sSource->Point());
  Show(right, sTarget->Point(), mWork);
  // Declared outside the block so that the log outlives the runner that holds a pointer to it.
  LogWindowController log;
  {
    FileCopyRunner runner({&left, &right}, &log);
    BrowserView leftView(&left), rightView(&right);
    FileOperationsPaneWidgets leftWidgets(&leftView, &runner), rightWidgets(&rightView, &runner);
    leftWidgets.setPeer(&rightWidgets);
    rightWidgets.setPeer(&leftWidgets);
    Dialogs dialogs;
    FileOperations::Callbacks callbacks = dialogs.callbacks();
    callbacks.startCopy = [&runner](std::vector<FilePath> s, FilePath t, BrowserViewController* p) {
      runner.start(std::move(s), std::move(t), p);
    };
    // The left button is pressed, yet the callbacks are set on the right pane: the target pane's
    // operations settle the names and start the copy.
    rightWidgets.operations().setCallbacks(callbacks);

    left.setSelectedRows({RowOf(left, "docs"), RowOf(left, "forked")});
    leftWidgets.updateCopyButton();
    ASSERT_TRUE(leftWidgets.copyButton()->isEnabled());
    int finished = 0;
    QObject::connect(&runner, &FileCopyRunner::copyFinished, [&] { ++finished; });
    leftWidgets.copyButtonPressed();
    EXPECT_FALSE(leftWidgets.copyButton()->isEnabled()) << "disabled while the copy starts";
    // The copy runs on after the button call returns, so the main loop has to turn until the
    // runner's signal arrives; files read earlier could be incomplete.
    ASSERT_TRUE(TurnUntil([&] { return finished == 1; }));
    EXPECT_TRUE(dialogs.questions.empty());
    for (const char* item : {"docs/note 0", "docs/note 4", "docs/inner/deeper/bottom", "forked"})
      EXPECT_EQ(ReadFileBytes(mWork + "/" + item), ReadFileBytes(*sSource / item)) << item;
    EXPECT_NE(RowOf(right, "docs"), -1) << "the target pane shows the copy";

    // Copied again, every clash answered "Don't Replace": no copy starts.
    dialogs.answers = {kDontReplaceAnswer, kDontReplaceAnswer};
    // These callbacks replace the ones that start the runner, so a copy request would now land in
    // dialogs.copies, which has to stay empty.
    rightWidgets.operations().setCallbacks(dialogs.callbacks());
    left.setSelectedRows({RowOf(left, "docs"), RowOf(left, "forked")});
    leftWidgets.copyButtonPressed();
    EXPECT_EQ(dialogs.questions.size(), 2u);
    EXPECT_TRUE(dialogs.copies.empty());
    EXPECT_EQ(runner.runningCopies(), 0u);
  }
}

TEST_F(FileOperationsOnVolumes, DropsTargetFoldersAndRefuseWhatCannotBeServed) {
  mkdir((mWork + "/folder").c_str(), 0755);
  mkdir((mWork + "/Tools.app").c_str(), 0755);
  mkdir((mWork + "/locked").c_str(), 0755);
  WriteFileBytes(mWork + "/file", "file");
  BrowserViewController pane(1);
  Show(pane, sTarget->Point(), mWork);
  FileOperations ops(&pane);

  struct TargetCase {
    const char* row;  // nullptr: above the rows
    std::optional<std::string> target;
  };
  // Tools.app is a folder on disk, but a drop on it goes to the folder the pane shows, as if it
  // were a single item. A plain file gives no target.
  const TargetCase targets[] = {
      {nullptr, mWork}, {"folder", mWork + "/folder"}, {"Tools.app", mWork}, {"file", std::nullopt}};
  for (const TargetCase& c : targets) {
    std::optional<FilePath> target;
    const int row = c.row ? RowOf(pane, c.row) : -1;
    // The call returns 0 even for the file row; a refusal shows only in the empty target.
    EXPECT_EQ(ops.dropTargetFilePath(row, c.row != nullptr, &target), 0);
    EXPECT_EQ(target ? target->string() : std::nullopt, c.target) << (c.row ? c.row : "above");
  }

  const std::vector<std::string> fromPreview{*sSource / "docs/note 0"};
  struct DropCase {
    const char* what;
    std::vector<std::string> dragged;
    bool ownTable;
    const char* row;
    bool accepted;
  };
  // An item from the volume the pane shows is refused even for a different folder there, in line
  // with the rule that a copy needs another volume. The path climbing out is absolute, so it is
  // its ".." that rules it out.
  const DropCase drops[] = {
      {"preview item onto the folder", fromPreview, false, nullptr, true},
      {"onto a folder row", fromPreview, false, "folder", true},
      {"onto a file row", fromPreview, false, "file", false},
      {"from this pane's own table", fromPreview, true, nullptr, false},
      {"from the volume the pane shows", {mWork + "/file"}, false, "folder", false},
      {"a relative path", {"docs/note 0"}, false, nullptr, false},
      {"a path climbing out", {*sSource / "../etc"}, false, nullptr, false},
  };
  for (const DropCase& c : drops)
    EXPECT_EQ(ops.validateDrop(c.dragged, c.ownTable, c.row ? RowOf(pane, c.row) : -1, c.row != nullptr), c.accepted)
        << c.what;
  {
    Immutable locked(mWork + "/locked");
    ASSERT_TRUE(locked.set());
    EXPECT_FALSE(ops.validateDrop(fromPreview, false, RowOf(pane, "locked"), true)) << "a locked target";
  }

  // Onto the read-only preview volume nothing drops.
  BrowserViewController preview(0);
  Show(preview, sSource->Point(), *sSource / "docs");
  FileOperations previewOps(&preview);
  EXPECT_FALSE(previewOps.validateDrop({mWork + "/file"}, false, -1, false));

  // Accepting copies into the row's folder after the name check; bad paths are left out.
  Dialogs dialogs;
  ops.setCallbacks(dialogs.callbacks());
  // Three paths go in and two come out: "relative" is dropped, so "forked" moves up to index 1,
  // while the good paths are still copied.
  EXPECT_TRUE(ops.acceptDrop({*sSource / "docs/note 0", "relative", *sSource / "forked"}, RowOf(pane, "folder"), true));
  ASSERT_EQ(dialogs.copies.size(), 1u);
  ASSERT_EQ(dialogs.copies[0].size(), 2u);
  EXPECT_EQ(dialogs.copies[0][1].string(), *sSource / "forked");
}

TEST_F(FileOperationsOnVolumes, DeleteGoesOnAfterAFolderItMayNotRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder of the host's file system: the other user acts on it.
  TempDir dir;
  const std::string work = dir / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // "first" belongs to root: the other user may not empty it; "second" is the user's own.
  for (const char* folder : {"first", "second"}) {
    mkdir((work + "/" + folder).c_str(), 0755);
    WriteFileBytes(work + "/" + folder + "/inside", "x");
  }
  WriteFileBytes(work + "/locked file", "x");
  // Removing an entry takes write permission on the folder that holds it. The other user owns work
  // and can delete from it, but not from first, which stays with root.
  ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
  for (const char* item : {"second", "second/inside", "locked file"})
    ASSERT_EQ(chown((work + "/" + item).c_str(), 65534, 65534), 0);
  // The other user opens the folders on the way (the browser enters folders by opening them).
  std::vector<std::pair<std::string, mode_t>> opened;
  for (std::filesystem::path p = work; p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    // Both read and search permission are needed on each folder up to the root. Only folders
    // lacking one of them are changed, and their old modes are kept for restoring.
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) {
      opened.emplace_back(p.string(), st.st_mode & 07777);
      chmod(p.c_str(), (st.st_mode & 07777) | S_IROTH | S_IXOTH);
    }
  }
  BrowserViewController pane(1);
  ASSERT_TRUE(pane.setDirectoryPath(work, false));
  Dialogs dialogs;
  dialogs.answers = {kReplaceAnswer};  // "Delete"
  FileOperations ops(&pane);
  ops.setCallbacks(dialogs.callbacks());
  pane.setSelectedRows({RowOf(pane, "second"), RowOf(pane, "first")});
  // The deletion runs as the other user and group.
  ASSERT_EQ(setegid(65534), 0);
  // The group was changed first because a process that is no longer effectively root may not
  // change it freely. The switch also takes away root's power to pass permission checks, without
  // which first would simply be deleted.
  ASSERT_EQ(seteuid(65534), 0);
  ops.deleteSelectedItems();
  // The real user is still root, so the effective user can be set back. This comes before the
  // group, in the reverse of the order above.
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
  // Needs root again, because these folders may belong to other users.
  for (auto& [path, mode] : opened) chmod(path.c_str(), mode);

  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_EQ(dialogs.questions[0], "Do you want to delete the selected items?");
  // One alert for two selected folders: the failure on first is reported and the other deletion
  // succeeds without a message.
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].first,
            "The operation cannot be completed because you do not have sufficient privileges.");
  EXPECT_EQ(dialogs.alerts[0].second, QString("error %1").arg(EACCES));
  EXPECT_EQ(access((work + "/first/inside").c_str(), F_OK), 0);
  EXPECT_NE(access((work + "/second").c_str(), F_OK), 0) << "the second folder is still deleted";
  EXPECT_EQ(RowOf(pane, "second"), -1);
  EXPECT_TRUE(pane.selectedRows().empty());

  // Cancel deletes nothing; a locked file is unlocked and deleted.
  dialogs.answers = {kStopAnswer};
  pane.setSelectedRows({RowOf(pane, "first")});
  ops.deleteSelectedItems();
  EXPECT_EQ(access((work + "/first").c_str(), F_OK), 0);
  // Unlinking an immutable file fails even for root, so the file can only disappear if the
  // deletion clears the flag first.
  Immutable locked(work + "/locked file");
  ASSERT_TRUE(locked.set());
  dialogs.answers = {kReplaceAnswer};
  pane.setSelectedRows({RowOf(pane, "locked file")});
  ops.deleteSelectedItems();
  EXPECT_NE(access((work + "/locked file").c_str(), F_OK), 0);
}

TEST_F(FileOperationsOnVolumes, UnlockNewFolderAndTheirMenuState) {
  WriteFileBytes(mWork + "/locked", "x");
  WriteFileBytes(mWork + "/plain", "x");
  BrowserViewController pane(1);
  Show(pane, sTarget->Point(), mWork);
  Dialogs dialogs;
  FileOperations ops(&pane);
  ops.setCallbacks(dialogs.callbacks());
  Immutable locked(mWork + "/locked");
  ASSERT_TRUE(locked.set());
  pane.setDirectoryPath(mWork, false);

  struct MenuCase {
    const char* what;
    std::vector<const char*> rows;
    bool newFolder, unlock, remove;
  };
  // Unlock needs exactly one selected row, and that row locked: with two rows it is off although
  // one of them is locked. New Folder does not depend on the selection, and Delete needs at least
  // one row.
  const MenuCase menus[] = {
      {"nothing selected", {}, true, false, false},
      {"a locked file", {"locked"}, true, true, true},
      {"a plain file", {"plain"}, true, false, true},
      {"two rows", {"locked", "plain"}, true, false, true},
  };
  for (const MenuCase& c : menus) {
    std::vector<int> rows;
    for (const char* name : c.rows) rows.push_back(RowOf(pane, name));
    pane.setSelectedRows(rows);
    EXPECT_EQ(ops.validateMenuItem(kMenuTagNewFolder), c.newFolder) << c.what;
    EXPECT_EQ(ops.validateMenuItem(kMenuTagUnlock), c.unlock) << c.what;
    EXPECT_EQ(ops.validateMenuItem(kMenuTagDelete), c.remove) << c.what;
    EXPECT_FALSE(ops.validateMenuItem(kMenuTagQuickLook)) << c.what;
    EXPECT_FALSE(ops.validateMenuItem(9)) << c.what;
  }

  pane.setSelectedRows({RowOf(pane, "locked")});
  ops.unlockSelectedItem();
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_FALSE(ops.validateMenuItem(kMenuTagUnlock)) << "no longer locked";
  // The unlink succeeds only when the flag is really gone from the file, which the menu state
  // alone would not prove.
  EXPECT_EQ(unlink((mWork + "/locked").c_str()), 0);

  // Both names are refused with an alert. For "a/b" the check below also makes sure that no folder
  // a was made on the way.
  for (const char* refused : {"a/b", ".."}) {
    dialogs.folderName = refused;
    ops.newFolder();
  }
  EXPECT_EQ(dialogs.alerts.size(), 2u);
  EXPECT_EQ(access((mWork + "/a").c_str(), F_OK), -1);
  dialogs.folderName = "fresh";
  ops.newFolder();
  // The pane must have read its folder again by itself, as the test does not do so.
  EXPECT_NE(RowOf(pane, "fresh"), -1);
  dialogs.folderName = "fresh";
  ops.newFolder();
  ASSERT_EQ(dialogs.alerts.size(), 3u) << "the name is taken";
  EXPECT_EQ(dialogs.alerts[2].first, "An error occurred creating the new folder.");

  // The read-only preview volume offers none of them.
  BrowserViewController preview(0);
  Show(preview, sSource->Point(), *sSource / "docs");
  FileOperations previewOps(&preview);
  // With a row selected, the refusal of Unlock and Delete cannot come from an empty selection.
  preview.setSelectedRows({0});
  for (int tag : {kMenuTagNewFolder, kMenuTagUnlock, kMenuTagDelete})
    EXPECT_FALSE(previewOps.validateMenuItem(tag)) << tag;
}

// The copy task on real volumes: trees copied off the HFS Plus mount and between ext4
// volumes, each result judged by reading the target back (cmp, attributes, stat).
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "BrowserVolumes.h"
#include "CopyTexts.h"
#include "FileCopyTask.h"
#include "ScopedVariable.h"
#include "StackedThread.h"
#include "Subprocess.h"
#include "host/CopyEngine.h"

using namespace bwtest;

namespace {

// The windows and alerts, recorded; the answers the test sets.
class RecordingHost : public FileCopyTaskHost {
 public:
  // The privilege cases further down use 1000 for going on without the unreadable items and 1001
  // for stopping. With 1000 as the default, other tests are not held up by the question.
  int privilegeAnswer = 1000;
  int privilegeQuestions = 0;
  // Stands for the keys held down. Set it before start(), since the task asks for it through
  // currentModifierFlags.
  uint64_t modifiers = 0;
  bool stopPressed = false;
  std::vector<std::string> alerts;
  std::vector<LogMessage> log;
  std::vector<std::string> counted;
  bool windowClosed = false;

  void showCopyWindow() override {}
  void initWindowForPreflight() override {}
  void incrementPreflightCount(const std::string& name) override { counted.push_back(name); }
  bool copyWindowStopped() override { return stopPressed; }
  void initCopyProgress(uint64_t) override {}
  void startCopyFeedbackTimer() override {}
  void stopCopyFeedbackTimer() override {}
  void updateCopyProgress(CopyFeedbackParams*) override {}
  void closeCopyWindow() override { windowClosed = true; }
  int showPrivilegeAlert() override {
    privilegeQuestions += 1;
    return privilegeAnswer;
  }
  void displayAlert(const std::string& message, int) override { alerts.push_back(message); }
  void addLogMessage(const LogMessage& message) override { log.push_back(message); }
  uint64_t currentModifierFlags() override { return modifiers; }
  void copyCompletedItem(const FilePath&) override {}
};

bool Exists(const std::string& path) {
  // lstat, so that a link made by a copy is seen even when its target is missing.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Returns a zeroed record when the path cannot be read, so a missing file looks like mode 0, owner
// 0 and size 0. Where that could pass for a result, check Exists first.
struct stat Stat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The log entries as lines, for failure messages.
std::string Entries(const std::vector<LogMessage>& log) {
  std::string text;
  for (const auto& m : log) text += LogFileLine(m);
  return text;
}

// An empty string can mean an empty attribute, a missing one, or one larger than the 4096-byte
// buffer. The l variant reads a link's own attributes, not its target's.
std::string Attribute(const std::string& path, const char* name) {
  char buffer[4096];
  ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

// The flags are the two bytes at offset 8 of the Finder info, high byte first: bytes 04 00 give
// 0x0400. A record too short to hold them counts as no flags.
uint16_t FinderFlags(const std::string& path) {
  const std::string info = Attribute(path, "user.com.apple.FinderInfo");
  if (info.size() < 10) return 0;
  return static_cast<uint16_t>((uint8_t(info[8]) << 8) | uint8_t(info[9]));
}

// Writes a full 32-byte record in the layout FinderFlags reads, with the rest zero. The result of
// setxattr is not checked here, so a failure shows up only in the later comparison.
void SetFinderFlags(const std::string& path, uint16_t flags) {
  std::string info(32, '\0');
  info[8] = static_cast<char>(flags >> 8);
  info[9] = static_cast<char>(flags & 0xFF);
  setxattr(path.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0);
}

// The flags on the path tell the task what was decided about an item of the same name in the
// target, such as replacing it.
FilePath Marked(const std::string& path, uint16_t flags) {
  FilePath p(path);
  p.flags = flags;
  return p;
}

// Gives -1 for a missing file, so a comparison before and after a copy also notices an empty file
// being created.
off_t SizeOf(const std::string& path) { return Exists(path) ? Stat(path).st_size : -1; }

// Runs work as nobody in a child process; its exit status is the answer (0: all held).
int AsNobody(const std::function<int()>& work) {
  // Assertions made in the child would not reach the parent's test result, so work returns a
  // number for each failed check. Besides those, -1 means the fork failed, -2 that the child did
  // not exit normally, and 100 that the rights could not be dropped.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The order matters: groups and group ID can be changed only while the process is still root,
    // so setuid comes last.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(work());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

class FileCopyTaskOnVolumes : public BrowserVolumesTest {
 protected:
  // A fresh folder on the ext4 target.
  std::string Folder(const std::string& name, mode_t mode = 0755) {
    const std::string path = *sTarget / name;
    mkdir(path.c_str(), mode);
    // mkdir's mode is cut by the umask: 0777 under a umask of 022 would give 0755. The chmod sets
    // the exact mode, also when the folder was already there.
    chmod(path.c_str(), mode);
    return path;
  }
};

}  // namespace

TEST_F(FileCopyTaskOnVolumes, CopiesTheHFSTreeWithForksFinderInfoModesOwnersAndTimes) {
  const std::string out = Folder("from-hfs");
  std::vector<FilePath> items;
  for (const char* name : {"docs", "forked", "pointer", "linked", "Library", ".profile", "large attribute"})
    items.push_back(FilePath(*sSource / name));
  RecordingHost host;
  FileCopyTask task(items, FilePath(out), &host);
  task.start();
  EXPECT_TRUE(host.alerts.empty());
  // The 2000-byte attribute does not fit the target's 1 KiB blocks: the file is copied without
  // it, and that loss is the one warning.
  ASSERT_EQ(host.log.size(), 1u) << Entries(host.log);
  // The lost attribute is counted as a non-fatal permission error and logged as a warning, apart
  // from numErrors, which has to stay 0.
  EXPECT_EQ(host.log[0].messageType, kLogMessageWarning);
  EXPECT_EQ(task.feedback().numNonFatalPermissionErrors.load(), 1u);
  EXPECT_EQ(task.feedback().numErrors.load(), 0u);
  EXPECT_TRUE(host.windowClosed);
  for (const char* file : {"docs/note 0", "docs/note 1", "docs/note 4", "docs/inner/deeper/bottom", "forked", "linked",
                           "Library/prefs", ".profile", "large attribute"}) {
    SCOPED_TRACE(file);
    const std::string from = *sSource / file;
    const std::string to = out + "/" + file;
    EXPECT_EQ(RunCommand({"cmp", from, to}).exitCode, 0);
    const struct stat a = Stat(from), b = Stat(to);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    // Whole seconds are compared because HFS Plus stores no finer times.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  }
  for (const char* folder : {"docs", "docs/inner", "Library"}) {
    SCOPED_TRACE(folder);
    // A folder's time is worth its own check: adding files to the copy changes it, so it has to be
    // set after the contents are in place.
    const struct stat a = Stat(*sSource / folder), b = Stat(out + "/" + folder);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  }
  // ext4 has no second fork, so the resource fork arrives as an extended attribute holding the
  // same 300 bytes.
  EXPECT_EQ(Attribute(out + "/forked", "user.com.apple.ResourceFork"), std::string(300, 'r'));
  // Only the first eight bytes, the file's type and creator codes, are compared here.
  EXPECT_EQ(Attribute(out + "/forked", "user.com.apple.FinderInfo").substr(0, 8), "TEXTttxt");
  EXPECT_NE(FinderFlags(out + "/Library") & 0x4000, 0) << "the invisible bit travels";
  char target[64] = {};
  // The link text "docs/note 0" has 11 characters. readlink adds no terminator, so the zeroed
  // buffer and the spare last byte provide it for the string comparison.
  EXPECT_EQ(readlink((out + "/pointer").c_str(), target, sizeof target - 1), 11);
  EXPECT_STREQ(target, "docs/note 0");
  // The small attribute sits on the same file as the one that did not fit: losing one must not
  // cost the others.
  EXPECT_EQ(Attribute(out + "/large attribute", "user.com.example.small"), "kept");
  // Data plus resource fork of every file, the link's target text counted once.
  EXPECT_GE(task.feedback().numBytesCopied.load(), 1000u + 300u + 5 * 102u);
}

TEST_F(FileCopyTaskOnVolumes, TheTopFolderLosesHasBeenInitedAndFoldersKeepTheirOwnModes) {
  const std::string source = Folder("inited");
  const std::string top = source + "/top";
  mkdir(top.c_str(), 0750);
  mkdir((top + "/sub").c_str(), 0705);
  // Repeated after mkdir because the umask may have taken bits away, and the modes are compared
  // exactly below.
  chmod(top.c_str(), 0750);
  chmod((top + "/sub").c_str(), 0705);
  // The top folder starts with 0x0500. Taking away 0x0100 leaves the 0x0400 expected below, while
  // the subfolder keeps its 0x0100.
  SetFinderFlags(top, 0x0100 | 0x0400);
  SetFinderFlags(top + "/sub", 0x0100);
  const std::string out = Folder("inited-out");
  RecordingHost host;
  FileCopyTask task({FilePath(top)}, FilePath(out), &host);
  task.start();
  EXPECT_TRUE(host.log.empty()) << Entries(host.log);
  EXPECT_EQ(FinderFlags(out + "/top"), 0x0400) << "only the has-been-inited bit goes";
  EXPECT_EQ(FinderFlags(out + "/top/sub"), 0x0100) << "a subfolder keeps its flags";
  // Made private, then given the source's own mode: never left open to everyone.
  EXPECT_EQ(Stat(out + "/top").st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(out + "/top/sub").st_mode & 07777, 0705u);
}

TEST_F(FileCopyTaskOnVolumes, ThePermissionOverrideFollowsShiftAndControlOnly) {
  const std::string source = Folder("override");
  const std::string tree = source + "/tree";
  mkdir(tree.c_str(), 0700);
  mkdir((tree + "/inner").c_str(), 0700);
  WriteFileBytes(tree + "/inner/private", "p");
  // Group and others get nothing in the source, so any right they have in the copy must come from
  // the override.
  chmod((tree + "/inner/private").c_str(), 0600);
  // The invoking user is who the items are given to (nobody here, whose group is nogroup).
  ScopedVariable invoker("PKEXEC_UID", "65534");
  struct Case {
    const char* name;
    uint64_t modifiers;
    bool overrides;
  };
  for (const Case c : {Case{"shift", kModifierShift, true}, Case{"control", kModifierControl, true},
                       Case{"option", kModifierOption, false}, Case{"none", 0, false}}) {
    SCOPED_TRACE(c.name);
    // Each case copies into a folder of its own, so no copy meets the items of the case before.
    const std::string out = Folder(std::string("override-") + c.name);
    RecordingHost host;
    host.modifiers = c.modifiers;
    FileCopyTask task({FilePath(tree)}, FilePath(out), &host);
    task.start();
    EXPECT_TRUE(host.log.empty()) << Entries(host.log);
    for (const char* item : {"tree", "tree/inner", "tree/inner/private"}) {
      SCOPED_TRACE(item);
      const struct stat st = Stat(out + "/" + item);
      if (c.overrides) {
        EXPECT_EQ(st.st_uid, 65534u);
        // The mask asks for at least these bits, even on a file that was 0600; it makes no
        // statement about writing by others.
        EXPECT_EQ(st.st_mode & 0775, 0775u);
      } else {
        // Without the override the copy keeps the source's owner, which is root because the test
        // made the files.
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0077, 0u);
      }
    }
  }
}

TEST_F(FileCopyTaskOnVolumes, ReplacingCountsTheReplacedFilesBlocksAsFree) {
  // A volume of its own with 16 MiB, since the outcome depends on how much room is left once the
  // old 10 MiB file is on it.
  Ext4Volume volume(*sDir, "replace", 16ull << 20);
  ASSERT_TRUE(volume.Ready()) << volume.Why();
  WriteFileBytes(volume / "film", std::string(10u << 20, 'o'));
  const std::string source = Folder("replacing") + "/film";
  WriteFileBytes(source, std::string(10u << 20, 'n'));
  {
    RecordingHost host;
    FileCopyTask plain({FilePath(source)}, FilePath(volume.Point()), &host);
    PreflightRecord record;
    bool stopped = false;
    int32_t error = 0;
    // The path carries no replace flag here, so the old file's blocks are not counted as
    // available.
    EXPECT_FALSE(plain.preflight(&record, &stopped, &error));
    EXPECT_EQ(error, kPreviewErrorNotEnoughSpace) << "about 5 MB free for 10 MB";
  }
  RecordingHost host;
  // With the replace flag the sum comes out: about 5 MB free plus the 10 MB of the old file is
  // more than the 10 MB needed.
  FileCopyTask replacing({Marked(source, kFilePathExists | kFilePathReplace)}, FilePath(volume.Point()), &host);
  PreflightRecord record;
  bool stopped = false;
  int32_t error = 0;
  EXPECT_TRUE(replacing.preflight(&record, &stopped, &error)) << error;
  // The preflight alone only shows that the numbers work out. The full run then has to find room
  // for the new file on the real volume.
  replacing.start();
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_EQ(RunCommand({"cmp", source, volume / "film"}).exitCode, 0) << "the old file gave way to the new";
}

TEST_F(FileCopyTaskOnVolumes, DiskFullOnTheFirstOfThreeItemsEndsTheBatch) {
  const std::string source = Folder("full");
  // Only the first file is too large for the small volume. The other two are one byte each and
  // would fit, so their absence shows that the batch ended and not that they failed too.
  WriteFileBytes(source + "/one", std::string(8u << 20, '1'));
  WriteFileBytes(source + "/two", "2");
  WriteFileBytes(source + "/three", "3");
  const std::string out = *sSmall / "full-out";
  mkdir(out.c_str(), 0755);
  RecordingHost host;
  FileCopyTask task({FilePath(source + "/one"), FilePath(source + "/two"), FilePath(source + "/three")}, FilePath(out),
                    &host);
  // Calling copyFiles directly leaves out the preflight, whose space check would otherwise refuse
  // the job before anything is written.
  EXPECT_FALSE(task.copyFiles());
  EXPECT_EQ(task.lastItemResult(), ENOSPC);
  EXPECT_FALSE(Exists(out + "/one")) << "no partial file";
  EXPECT_FALSE(Exists(out + "/two"));
  EXPECT_FALSE(Exists(out + "/three"));
  ASSERT_EQ(host.log.size(), 1u);
  EXPECT_EQ(host.log[0].code, ENOSPC);
  EXPECT_EQ(host.log[0].messageType, kLogMessageError);
  // The small volume is shared, so the folder is removed again.
  EXPECT_EQ(RunCommand({"rm", "-rf", out}).exitCode, 0);
}

TEST_F(FileCopyTaskOnVolumes, AStopMidFileLeavesNoFileAndNoLogEntry) {
  const std::string source = Folder("stopping") + "/large";
  WriteFileBytes(source, std::string(16u << 20, 's'));
  const std::string out = Folder("stopping-out");
  RecordingHost host;
  FileCopyTask task({FilePath(source)}, FilePath(out), &host);
  // The log file at the root of the target volume may already hold lines from earlier tests, so
  // its size is compared and not its existence.
  const off_t logBefore = SizeOf(*sTarget / kCopyLogFileName);
  task.feedback().userCanceled = true;  // what the window's Stop leaves for the next write
  int error = 0;
  EXPECT_FALSE(task.copyFile(FilePath(source), FilePath(out), "large", &error));
  // A cancelled copy returns an error code of its own, which lets it be told from a real failure:
  // nothing is logged for it, yet numErrors still goes up by one.
  EXPECT_EQ(error, kCopyCanceledErrno);
  EXPECT_FALSE(Exists(out + "/large"));
  EXPECT_TRUE(host.log.empty()) << Entries(host.log);
  EXPECT_EQ(SizeOf(*sTarget / kCopyLogFileName), logBefore);
  EXPECT_EQ(task.feedback().numErrors.load(), 1u);
}

TEST_F(FileCopyTaskOnVolumes, AFolder2001LevelsDeepIsReportedAndEverythingAboveIsCopied) {
  const std::string source = Folder("deep");
  WriteFileBytes(source + "/top file", "t");
  // Levels 1 to 2001 below "deep", made through descriptors.
  int fd = open(source.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  // The names alone take 2001 times 2 bytes, 4002 in all, which leaves hardly any room under a
  // PATH_MAX of 4096 for the folders above. Stepping down by descriptor avoids long paths, and
  // closing the old one on each turn keeps at most two open.
  for (int level = 1; level <= 2001; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    int next = openat(fd, "d", O_DIRECTORY | O_RDONLY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  const std::string out = Folder("deep-out");
  RecordingHost host;
  FileCopyTask task({FilePath(source + "/d")}, FilePath(out), &host);
  StackedThread copyThread;
  // The copy runs with the stack size of kCopyThreadStackBytes, so the depth is tried against that
  // size and not the test's own stack. Join has to come before the host's log is read.
  ASSERT_EQ(copyThread.Start(kCopyThreadStackBytes, [&] { task.copyFiles(); }), 0);
  copyThread.Join();
  // At most three entries go into the message: if each level were logged, a failure would print
  // thousands of lines.
  ASSERT_EQ(host.log.size(), 1u) << Entries({host.log.begin(), host.log.begin() + std::min<size_t>(3, host.log.size())});
  EXPECT_EQ(host.log[0].code, EDEADLK);
  // The one entry has to name the exact folder that was refused. The first "d" is level 1, so its
  // path has 2001 components more than the source folder's.
  EXPECT_EQ(host.log[0].message.value_or(""), CopyTexts::kNotCopied);
  ASSERT_TRUE(host.log[0].filePath);
  EXPECT_EQ(host.log[0].filePath->pathComponents().size(), FilePath(source).pathComponents().size() + 2001);
  // Level 2000 is there and empty.
  int depth = 0;
  fd = open(out.c_str(), O_DIRECTORY | O_RDONLY);
  // Steps down until no further "d" can be opened and counts the folders found. A result of 2000
  // means that the refused level was not created, not even empty.
  for (;;) {
    int next = openat(fd, "d", O_DIRECTORY | O_RDONLY);
    if (next < 0) break;
    close(fd);
    fd = next;
    ++depth;
  }
  close(fd);
  EXPECT_EQ(depth, 2000);
  // rm handles the deep trees here, so the cleanup does not depend on the code under test.
  EXPECT_EQ(RunCommand({"rm", "-rf", source, out}).exitCode, 0);
}

TEST_F(FileCopyTaskOnVolumes, ReadPermissionDecidesThePreflightForAnUnprivilegedUser) {
  const std::string source = Folder("perm", 0755);
  WriteFileBytes(source + "/readable", "r");
  chmod((source + "/readable").c_str(), 0644);
  WriteFileBytes(source + "/secret", "s");
  chmod((source + "/secret").c_str(), 0600);
  mkdir((source + "/box").c_str(), 0755);
  WriteFileBytes(source + "/box/open", "o");
  chmod((source + "/box/open").c_str(), 0644);
  WriteFileBytes(source + "/box/closed", "c");
  chmod((source + "/box/closed").c_str(), 0600);
  const std::string out = Folder("perm-out", 0777);
  ASSERT_EQ(chmod(sDir->Path().c_str(), 0711), 0);  // nobody may pass to the volumes
  // Taken after the setup and compared once at the end, over the runs of all four cases.
  const off_t logBefore = SizeOf(*sTarget / kCopyLogFileName);
  struct Case {
    const char* name;
    std::vector<std::string> items;
    int answer;
    int32_t error;       // of the preflight
    int questions;       // privilege questions asked
    size_t alerts;       // alerts shown by the whole job
    const char* copied;  // what the job leaves in the target, or nothing
  };
  // With nothing readable there is no choice to offer, so the job shows an alert and asks no
  // question. With a mix, the user is asked once: stopping ends the job without an alert, and
  // going on copies what can be read. An unreadable file inside a folder leads to the same
  // question as one chosen directly.
  for (const Case& c : {Case{"only unreadable", {"secret"}, 1000, kPreviewErrorNoPrivileges, 0, 1, nullptr},
                        Case{"stop", {"readable", "secret"}, 1001, kPreviewErrorUserStopped, 1, 0, nullptr},
                        Case{"continue", {"readable", "secret"}, 1000, 0, 1, 0, "readable"},
                        Case{"inside a folder", {"box"}, 1000, 0, 1, 0, "box/open"}}) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have left these in the target, where they would pass for results of the
    // current one.
    RunCommand({"rm", "-rf", out + "/readable", out + "/box"});
    const int answer = AsNobody([&] {
      std::vector<FilePath> items;
      for (const auto& name : c.items) items.push_back(FilePath(source + "/" + name));
      // The preflight alone and the whole job each get a host of their own. With a shared one, the
      // job's question would be added to the count checked here.
      RecordingHost host;
      host.privilegeAnswer = c.answer;
      FileCopyTask probe(items, FilePath(out), &host);
      PreflightRecord record;
      bool stopped = false;
      int32_t error = 0;
      probe.preflight(&record, &stopped, &error);
      // The numbers returned tell the checks apart in the parent: 1 for the preflight's error, 2
      // for the questions, 3 for the number of alerts and 4 for the alert's text.
      if (error != c.error) return 1;
      if (host.privilegeQuestions != c.questions) return 2;
      RecordingHost jobHost;
      jobHost.privilegeAnswer = c.answer;
      FileCopyTask job(items, FilePath(out), &jobHost);
      job.start();
      if (jobHost.alerts.size() != c.alerts) return 3;
      if (c.alerts && jobHost.alerts[0] != CopyTexts::kNoPrivileges) return 4;
      return 0;
    });
    EXPECT_EQ(answer, 0);
    if (c.copied) {
      EXPECT_TRUE(Exists(out + "/" + c.copied));
    }
    // The null test comes first because a std::string must not be built from a null pointer. For
    // "box/open" the right side is false, so a stray "readable" would be noticed as well.
    EXPECT_EQ(Exists(out + "/readable"), c.copied && std::string(c.copied) == "readable");
    EXPECT_FALSE(Exists(out + "/secret"));
    EXPECT_FALSE(Exists(out + "/box/closed"));
  }
  // The volume's root is not nobody's to write: the log file took no line, the copy went on.
  EXPECT_EQ(SizeOf(*sTarget / kCopyLogFileName), logBefore);
}

TEST_F(FileCopyTaskOnVolumes, AFolderWhoseFlagsCannotBeSetKeepsItsModeAndIsAWarning) {
  // Nobody may not give the copy the source's immutable flag: the attribute write fails
  // after the mode, the folder keeps the source's bits (never the private ones it was made
  // with), and the loss is a permission warning, not an error.
  const std::string source = Folder("immutable");
  const std::string locked = source + "/locked";
  mkdir(locked.c_str(), 0755);
  chmod(locked.c_str(), 0755);
  // Written before the flag is set: an immutable folder takes no new entries, not even from root.
  WriteFileBytes(locked + "/inside", "i");
  ASSERT_EQ(RunCommand({"chattr", "+i", locked}).exitCode, 0);
  const std::string out = Folder("immutable-out", 0777);
  ASSERT_EQ(chmod(sDir->Path().c_str(), 0711), 0);
  const int answer = AsNobody([&] {
    RecordingHost host;
    FileCopyTask task({FilePath(locked)}, FilePath(out), &host);
    // The feedback and log live in the child's memory and are lost when it exits, so they are
    // judged here. The files on disk are checked later by the parent.
    task.copyFiles();
    if (task.feedback().numErrors.load() != 0) return 1;
    if (task.feedback().numNonFatalPermissionErrors.load() != 1) return 2;
    if (host.log.size() != 1 || host.log[0].messageType != kLogMessageWarning) return 3;
    return 0;
  });
  // Taken off right after the copy and before the checks, because an immutable folder could not be
  // cleaned up later.
  RunCommand({"chattr", "-i", locked});
  EXPECT_EQ(answer, 0);
  const struct stat st = Stat(out + "/locked");
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nobody cannot give files away, so the copy belongs to the user who made it. That is accepted
  // without a further log entry.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(ReadFileBytes(out + "/locked/inside"), "i");
}

TEST_F(FileCopyTaskOnVolumes, FreeBlocksPast32BitsPassThePreflight) {
  // A 20 TiB tmpfs: more than 2^32 blocks of 4 KiB free, at no cost.
  const std::string huge = *sDir / "huge";
  mkdir(huge.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", huge.c_str(), "tmpfs", 0, "size=20t"), 0) << strerror(errno);
  // Its destructor runs at the end of the test, also when an ASSERT returns early. It is declared
  // after the mount has succeeded, so it never detaches something that was not mounted.
  struct Unmount {
    std::string point;
    ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{huge};
  const std::string source = Folder("huge-source") + "/file";
  WriteFileBytes(source, std::string(5000, 'h'));
  RecordingHost host;
  FileCopyTask task({FilePath(source)}, FilePath(huge), &host);
  PreflightRecord record;
  bool stopped = false;
  int32_t error = 0;
  EXPECT_TRUE(task.preflight(&record, &stopped, &error)) << error;
  // 20 TiB in blocks of 4 KiB is 5368709120, above the 32-bit limit of 4294967295. Cut to 32 bits
  // it would come out as 1073741824.
  EXPECT_GT(record.freeBlocks, uint64_t(UINT32_MAX));
  // The need is rounded up to whole blocks: with 4096-byte blocks, (5000 + 4095) / 4096 gives 2.
  // The byte total stays at the exact 5000.
  EXPECT_EQ(record.blocksNeeded, (5000 + record.blockSize - 1) / record.blockSize);
  EXPECT_EQ(record.totalBytes, 5000u);
}

// Paths past PATH_MAX: 40 levels of 200-byte folder names, made and read back through folder
// descriptors (their /proc/self/fd names), every item at the bottom checked against its source.
TEST_F(FileCopyTaskOnVolumes, ATreePastPathMaxIsCopiedWithEveryItemsBytesAndAttributes) {
  const std::string source = Folder("long-source");
  const std::string out = Folder("long-out");
  // Closes its descriptor on early returns too. In() names an item through /proc/self/fd, which
  // keeps the path short however deep the folder lies, so calls that accept nothing but a path
  // still work.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
    std::string In(const std::string& name) const { return "/proc/self/fd/" + std::to_string(fd) + "/" + name; }
  };
  std::vector<std::string> levels;
  // Each name is 197 letters and a three-digit number from 100 to 139, so 200 bytes, and no two
  // are alike.
  for (int level = 0; level < 40; ++level)
    levels.push_back(std::string(197, static_cast<char>('a' + level % 26)) + std::to_string(100 + level));
  Fd bottom;
  bottom.fd = open(source.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bottom.fd, 0);
  for (const auto& name : levels) {
    ASSERT_EQ(mkdirat(bottom.fd, name.c_str(), 0755), 0) << strerror(errno);
    const int next = openat(bottom.fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(bottom.fd);
    bottom.fd = next;
  }
  // With the slash each level adds 201 bytes, 8040 in all, well past a PATH_MAX of 4096. The check
  // makes sure that the tree really is too long for a single path.
  ASSERT_GT(source.size() + 40 * 201, size_t(PATH_MAX));
  // An unusual mode on the deepest folder, looked for again in the copy.
  fchmod(bottom.fd, 0711);

  enum Kind { kFile, kLink, kFolder };
  struct Item {
    const char* name;
    Kind kind;
    std::string bytes;  // a file's contents, a link's target
    mode_t mode;
    const char* attribute;
    std::string value;
  };
  // A folder's Finder info (its window's place) comes through the attribute block.
  std::string windowPlace(32, '\0');
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  windowPlace.replace(0, 8, "\x00\x10\x00\x20\x01\x00\x02\x00", 8);
  // Several names, and the link's target, hold bytes that are not valid UTF-8, so a copy that
  // converted names to text and back would lose or change them. The link's mode of 0 is not used.
  const Item items[] = {
      {"plain", kFile, "deep bytes", 0640, "user.note", std::string(32, 'v')},
      {"bad \xff\xfe name \xc3", kFile, std::string(300000, 'x'), 0604, nullptr, ""},
      {"empty", kFile, "", 0600, "user.kept", "k"},
      {"pointer \xe9", kLink, "../../elsewhere \xff", 0, nullptr, ""},
      {"sub \x80", kFolder, "", 0750, "user.com.apple.FinderInfo", windowPlace},
  };
  const timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  for (const auto& item : items) {
    const std::string path = bottom.In(item.name);
    if (item.kind == kFile) {
      WriteFileBytes(path, item.bytes);
      ASSERT_EQ(chmod(path.c_str(), item.mode), 0);
    } else if (item.kind == kLink) {
      ASSERT_EQ(symlinkat(item.bytes.c_str(), bottom.fd, item.name), 0);
    } else {
      ASSERT_EQ(mkdirat(bottom.fd, item.name, item.mode), 0);
      ASSERT_EQ(chmod(path.c_str(), item.mode), 0);
      WriteFileBytes(path + "/inside", "in");
      // The entry for one named user makes this more than mode bits can express. Owner rwx, mask
      // r-x and others none agree with the folder's mode 0750, so the mode set above stays as it
      // is.
      acl_t acl = acl_from_text("u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---");
      ASSERT_NE(acl, nullptr);
      EXPECT_EQ(acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl), 0) << strerror(errno);
      acl_free(acl);
    }
    if (item.attribute) {
      ASSERT_EQ(lsetxattr(path.c_str(), item.attribute, item.value.data(), item.value.size(), 0), 0)
          << strerror(errno);
    }
    // The times come last, because writing "inside" into the folder would change its modification
    // time again. NOFOLLOW stamps the link itself, whose target does not exist.
    ASSERT_EQ(utimensat(bottom.fd, item.name, times, AT_SYMLINK_NOFOLLOW), 0);
  }

  RecordingHost host;
  FileCopyTask task({FilePath(source + "/" + levels[0])}, FilePath(out), &host);
  StackedThread copyThread;
  // The whole job, preflight included, has to cope with the long paths, so this calls start() and
  // not copyFiles().
  ASSERT_EQ(copyThread.Start(kCopyThreadStackBytes, [&] { task.start(); }), 0);
  copyThread.Join();
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(host.log.empty()) << Entries(host.log);

  Fd copied;
  copied.fd = open(out.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(copied.fd, 0);
  for (const auto& name : levels) {
    const int next = openat(copied.fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    // The name is a reference into the vector, so the pointer difference is the index of the level
    // that could not be opened.
    ASSERT_GE(next, 0) << "level " << &name - levels.data() << ": " << strerror(errno);
    close(copied.fd);
    copied.fd = next;
  }
  EXPECT_EQ(Stat(copied.In(".")).st_mode & 07777, 0711u);
  // cmp runs as a process of its own, where /proc/self would mean cmp itself, and the descriptors
  // are closed there by O_CLOEXEC. With this process's ID in the path, it can reach the files
  // through descriptors still open here.
  const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const auto& item : items) {
    SCOPED_TRACE(item.name);
    const struct stat from = Stat(bottom.In(item.name));
    const std::string path = copied.In(item.name);
    ASSERT_TRUE(Exists(path));
    const struct stat to = Stat(path);
    EXPECT_EQ(to.st_mode, from.st_mode);
    EXPECT_EQ(to.st_uid, from.st_uid);
    EXPECT_EQ(to.st_gid, from.st_gid);
    // The second entry of times is the modification time. Just its seconds are compared, not the
    // 500 nanoseconds.
    EXPECT_EQ(to.st_mtim.tv_sec, times[1].tv_sec);
    if (item.kind == kFile) {
      EXPECT_EQ(to.st_size, from.st_size);
      EXPECT_EQ(RunCommand({"cmp", self + std::to_string(bottom.fd) + "/" + item.name,
                            self + std::to_string(copied.fd) + "/" + item.name})
                    .exitCode,
                0);
    } else if (item.kind == kLink) {
      char target[256] = {};
      // The returned length is checked as well as the text, so a shortened target cannot pass.
      EXPECT_EQ(readlinkat(copied.fd, item.name, target, sizeof target - 1), ssize_t(item.bytes.size()));
      EXPECT_EQ(std::string(target), item.bytes);
    } else {
      EXPECT_EQ(ReadFileBytes(path + "/inside"), "in");
      acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
      ASSERT_NE(acl, nullptr);
      mode_t equivalent = 0;
      // acl_equiv_mode returns 0 when plain mode bits could express the list and 1 when it holds
      // more, so 1 shows that the named user's entry was copied.
      EXPECT_EQ(acl_equiv_mode(acl, &equivalent), 1) << "the folder's access-control list";
      acl_free(acl);
    }
    if (item.attribute) {
      EXPECT_EQ(Attribute(path, item.attribute), item.value);
    }
  }
  EXPECT_EQ(RunCommand({"rm", "-rf", source, out}).exitCode, 0);
}

// The system-links test, the permissions run and the sample reports of 'gdrp'.
#include <cstring>

#include "FileTestsServer.h"
#include "PipedChild.h"
#include "core/Log.h"
#include "core/StatusCodes.h"

using namespace filetests;

namespace {

// Has no leading slash, as it is looked up from the volume's folder and not from the root of the
// running system.
constexpr char kSystemVersionPlist[] = "System/Library/CoreServices/SystemVersion.plist";
constexpr size_t kOutputChunk = 2047;
constexpr size_t kMaxLinkTarget = 1024;

struct SystemLink {
  const char* link;
  const char* target;
  // Picks which of two report codes a missing target gets.
  bool isPrivate;
};
// Paths are relative to the volume root. CheckSystemLinks passes the number of entries to
// SendProgress as a plain 3, so a change in the table has to change that too.
constexpr SystemLink kSystemLinks[] = {
    {"etc", "private/etc", true},
    {"tmp", "private/tmp", true},
    {"var", "private/var", true},
};

}  // namespace

// A folder that cannot be opened gives false as well, so callers cannot tell it from a volume
// without the file.
bool FTToolClass::HasSystemVersionPlist(const std::string& volumePath) {
  Descriptor volume;
  if (OpenFolderFollowing(volumePath.c_str(), &volume) != 0) return false;
  ItemFacts facts;
  return ItemFactsAt(volume.Get(), kSystemVersionPlist, false, &facts) == 0;
}

// Returns the number of links with a problem, or 1 when the volume is not examined. A link that is
// present passes when the target it really holds exists, even if the table names another; a
// missing one is made anew when the table's target is there.
uint16_t FTToolClass::CheckSystemLinks(const std::string& volumePath) {
  Report base;
  base.path = volumePath;
  if (!HasSystemVersionPlist(volumePath)) {
    Report r = base;
    r.code = kRptLinksNoSystem;
    SendReport(r);
    return 1;
  }
  Descriptor volume;
  if (int error = OpenFolderFollowing(volumePath.c_str(), &volume)) {
    ItemFacts facts;
    Report r = base;
    r.code = kRptLinksVolumeDenied;
    // The cast keeps the low 32 bits of the inode; 0 stands for an ID that could not be had.
    r.nodeID = ItemFactsAt(-1, volumePath.c_str(), true, &facts) == 0 ? static_cast<uint32_t>(facts.inode) : 0;
    r.forceNodeID = true;
    r.status = static_cast<uint32_t>(error);
    r.forceStatus = true;
    SendReport(r);
    return 1;
  }
  const int root = volume.Get();
  uint16_t problems = 0;
  uint32_t i = 0;
  for (const SystemLink& entry : kSystemLinks) {
    ++i;
    int32_t status = 0;
    const std::string linkName = GetLastPathComponent(entry.link);
    std::string linkParent = entry.link;
    RemoveLastPathComponent(&linkParent);
    const std::string linkFullPath = AppendPathComponent(volumePath, entry.link);
    const std::string targetName = GetLastPathComponent(entry.target);
    std::string targetParent = entry.target;
    RemoveLastPathComponent(&targetParent);
    // Called with the target the link really holds, or with the table's target when the link
    // itself is missing.
    auto targetMissing = [&](const std::string& name, const std::string& parent) {
      Report r = base;
      r.code = entry.isPrivate ? kRptLinkTargetMissingPrivate : kRptLinkTargetMissing;
      r.name = name;
      r.parent = parent;
      r.text = linkFullPath;
      SendReport(r);
    };
    ItemFacts facts;
    int error = ItemFactsAt(root, entry.link, false, &facts);
    if (error == 0) {
      std::string target;
      int readError = ReadLinkAt(root, entry.link, kMaxLinkTarget, &target);
      if (readError != 0) {
        // Something that is no link stands at the link's place: counted as a problem, and
        // its target (undefined) is not looked at.
        Report r = base;
        r.code = kRptLinkUnexaminable;
        r.nodeID = static_cast<uint32_t>(facts.inode);
        r.forceNodeID = true;
        r.name = linkName;
        r.parent = linkParent;
        r.status = static_cast<uint32_t>(readError);
        r.forceStatus = true;
        SendReport(r);
        status = readError;
      } else {
        // Where the link points, resolved against the volume root (an absolute target is
        // taken inside the volume as well, so that the test never leaves it).
        std::string relative = target;
        while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
        // A link to "/" is empty once its slashes are gone and means the volume root itself. A
        // link to "/private/etc" is looked up as "private/etc".
        if (relative.empty()) relative = ".";
        if (!ItemExistsAt(root, relative.c_str())) {
          std::string name = GetLastPathComponent(target);
          std::string parent = target;
          RemoveLastPathComponent(&parent);
          targetMissing(name, parent);
          status = 2;
        }
      }
    } else if (error == kNoSuchEntryErr) {
      // status stays 2 even when the link is made anew below, so a repaired link still counts as a
      // problem.
      status = 2;
      Report r = base;
      r.code = kRptLinkMissing;
      r.name = linkName;
      r.parent = linkParent;
      r.status = 2;
      SendReport(r);
      // The target is looked for first, so that no link to nothing is created.
      if (!ItemExistsAt(root, entry.target)) {
        targetMissing(targetName, targetParent);
      } else if (int makeError = MakeLinkAt(root, entry.link, entry.target)) {
        Report f = base;
        f.code = kRptLinkRecreateFailed;
        f.name = linkName;
        f.parent = linkParent;
        f.status = static_cast<uint32_t>(makeError);
        f.forceStatus = true;
        f.text = entry.target;
        SendReport(f);
      } else {
        ItemFacts made;
        Report m = base;
        m.code = kRptLinkRecreated;
        m.nodeID = ItemFactsAt(root, entry.link, true, &made) == 0 ? static_cast<uint32_t>(made.inode) : 0;
        m.forceNodeID = true;
        m.name = linkName;
        m.parent = linkParent;
        m.text = entry.target;
        SendReport(m);
      }
    } else {
      Report r = base;
      r.code = kRptLinkUnexaminable;
      r.forceNodeID = true;
      r.name = linkName;
      r.parent = linkParent;
      r.status = static_cast<uint32_t>(error);
      r.forceStatus = true;
      SendReport(r);
      status = error;
    }
    SendProgress(i, 3);
    if (status != 0) ++problems;
  }
  return problems;
}

// Runs the tool as a child and passes its output on while it works. Returns the error of a failed
// start or read, else the tool's exit status; a volume without a system gives 0, and so does a
// cancelled run unless reading its output failed.
int32_t FTToolClass::RunPermissionsTool(const std::string& volumePath, bool repair) {
  Report base;
  base.path = volumePath;
  if (!HasSystemVersionPlist(volumePath)) {
    Report r = base;
    r.code = kRptPermNoSystem;
    SendReport(r);
    return 0;
  }
  int32_t status = 0;
  auto failed = [&](int32_t error) {
    Report r = base;
    r.code = kRptPermFailed;
    r.status = static_cast<uint32_t>(error);
    r.forceStatus = true;
    SendReport(r);
  };
  PipedChild child;
  // The volume path goes to the tool as one argument of its own; no shell is involved.
  if (int error = child.Start(mOptions.permissionsToolPath,
                              {"diskutil", repair ? "repairPermissions" : "verifyPermissions", volumePath})) {
    WriteLogMessage("error forking process to verify/repair permissions\n");
    failed(error);
    return error;
  }
  // Points at a local object, so it has to be cleared before this method returns.
  mChild = &child;
  char buffer[kOutputChunk + 1];
  // The text is built from its length, so zero bytes stay in it. A chunk ends where the read
  // ended, which may be in the middle of a line.
  auto sendChunk = [&](size_t n) {
    Report r = base;
    r.code = kRptPermOutput;
    r.text = std::string(buffer, n);
    SendReport(r);
  };
  // Output and the child's end are waited for together; the run loop is turned between
  // waits so that 'stop' and the other requests are handled.
  bool eof = false;
  while (!mCancelRequested && !child.HasEnded()) {
    TurnRunLoop();
    child.WaitForEvent(0.05);
    size_t got = 0;
    // A failed read is passed over here; the drain loop below reads again and reports an error
    // that lasts.
    if (child.ReadOutput(buffer, kOutputChunk, &got, &eof) == 0 && got > 0) sendChunk(got);
    // Output can end before the child does; WaitForExit below then waits for the child itself.
    if (eof) break;
  }
  // Has to come before WaitForExit, which would otherwise wait for the tool to finish its work.
  if (mCancelRequested) child.Kill();
  const int exitStatus = child.WaitForExit();
  mChild = nullptr;
  // Drain: the child has ended, so what is left in the pipe is all there will be.
  while (!eof) {
    size_t got = 0;
    int error = child.ReadOutput(buffer, kOutputChunk, &got, &eof);
    // Nothing is left to read although the pipe is still open, as when a process started by the
    // tool holds its other end. Going on would loop until that process ends.
    if (error == kTryAgainErrno) break;
    if (error != 0) {
      status = error;
      Report r = base;
      r.code = kRptPermReadFailed;
      r.status = static_cast<uint32_t>(error);
      r.forceStatus = true;
      SendReport(r);
      break;
    }
    if (got > 0) sendChunk(got);
  }
  // Sent for each run that started, cancelled and failed ones included, and ahead of any failure
  // report.
  Report complete = base;
  complete.code = kRptPermComplete;
  SendReport(complete);
  // A read error goes before the exit status. After a cancel the exit status is left out, since a
  // killed child would look like a failed one.
  if (status == 0 && !mCancelRequested && exitStatus != 0) status = exitStatus;
  if (status != 0) failed(status);
  return status;
}

// The findings in these reports are made up and nothing is repaired. Names and IDs are borrowed
// from the first subfolder and the first regular file of the folder whose facts can be had;
// without one, "n/a" and 0 are sent.
void FTToolClass::SendSampleReports(const std::string& folder) {
  std::string slashed = folder;
  // "/" alone stays as it is, while "/a" becomes "/a/".
  if (slashed.size() >= 2 && slashed.back() != '/') slashed += '/';
  ItemFacts folderFacts;
  const uint32_t folderID = ItemFactsAt(-1, folder.c_str(), true, &folderFacts) == 0 ? uint32_t(folderFacts.inode) : 0;
  std::string subName = "n/a", fileName = "n/a";
  uint32_t subID = 0, fileID = 0;
  Descriptor fd;
  if (OpenFolderFollowing(folder.c_str(), &fd) == 0) {
    std::vector<FolderEntry> entries;
    if (ReadFolderEntries(fd.Get(), &entries) == 0) {
      bool haveSub = false, haveFile = false;
      for (const auto& e : entries) {
        ItemFacts facts;
        // An entry whose facts cannot be had does not count as found, so the search goes on with
        // the next one.
        if (!haveSub && e.kind == EntryKind::kFolder && ItemFactsAt(fd.Get(), e.name.c_str(), false, &facts) == 0) {
          subName = e.name;
          subID = uint32_t(facts.inode);
          haveSub = true;
        } else if (!haveFile && e.kind == EntryKind::kRegular &&
                   ItemFactsAt(fd.Get(), e.name.c_str(), false, &facts) == 0) {
          fileName = e.name;
          fileID = uint32_t(facts.inode);
          haveFile = true;
        }
      }
    } else {
      WriteLogMessage("ERROR: Permission denied for: %s\n", LogPath(folder).c_str());
    }
  }
  // Gives a fresh report with only code and path set. As r is used over and over, fields set for
  // one report would otherwise go out with the next.
  auto make = [&](uint32_t code) {
    Report r;
    r.code = code;
    r.path = folder;
    return r;
  };
  Report r;
  r.code = kRptCancelled;
  SendReport(r);
  // This report and the one before carry no path; here the folder goes into name instead.
  r = Report{};
  r.code = kRptFolderDenied;
  r.nodeID = folderID;
  r.forceNodeID = true;
  r.name = folder;
  SendReport(r);
  for (uint32_t code : {kRptTooDeep, kRptPathTooLong, kRptTooManyItems}) {
    r = make(code);
    r.nodeID = subID;
    r.forceNodeID = true;
    r.name = subName;
    r.parent = slashed;
    // kRptPathTooLong is the one code of the three that goes without a value.
    if (code == kRptTooDeep) r.value = 100;
    if (code == kRptTooManyItems) r.value = 100000;
    SendReport(r);
  }
  auto valued = [&](uint32_t code) {
    Report v = make(code);
    v.value = 22;
    v.forceValue = true;
    SendReport(v);
  };
  valued(kRptMaxDepth);
  SendReport(make(kRptLinksNoSystem));
  SendReport(make(kRptLinksGood));
  r = make(kRptLinkMissing);
  r.name = "tmp";
  r.parent = "/";
  r.status = 2;
  SendReport(r);
  r = make(kRptLinkRecreated);
  r.nodeID = fileID;
  r.forceNodeID = true;
  r.name = fileName;
  r.parent = slashed;
  r.text = "private/tmp";
  SendReport(r);
  r = make(kRptLinkRecreateFailed);
  r.name = fileName;
  r.parent = slashed;
  r.status = 5;
  r.forceStatus = true;
  r.text = "private/tmp";
  SendReport(r);
  r = make(kRptLinkTargetMissing);
  r.name = "mach.sym";
  r.parent = "/";
  r.text = "/mach";
  SendReport(r);
  r = make(kRptLinkTargetMissingPrivate);
  r.name = "tmp";
  r.parent = "private/";
  r.text = "/tmp";
  SendReport(r);
  r = make(kRptLinkUnexaminable);
  r.nodeID = fileID;
  r.forceNodeID = true;
  r.name = fileName;
  r.parent = slashed;
  r.status = 5;
  r.forceStatus = true;
  SendReport(r);
  r = make(kRptLinksVolumeDenied);
  r.nodeID = folderID;
  r.forceNodeID = true;
  r.status = 5;
  r.forceStatus = true;
  SendReport(r);
  // The first pair names its type so that the list's type can be deduced; the second can then be
  // plain braces. The numbers equal kResHeaderErr and kResSizeErr.
  for (auto [code, status] : {std::pair<uint32_t, uint32_t>{kRptDamagedRsrcFile, 9350}, {kRptDamagedFork, 9352}}) {
    r = make(code);
    r.nodeID = fileID;
    r.forceNodeID = true;
    r.name = fileName;
    r.parent = slashed;
    r.status = status;
    SendReport(r);
  }
  valued(kRptRsrcFileCount);
  valued(kRptForkCount);
  r = make(kRptDamagedPlist);
  r.nodeID = fileID;
  r.forceNodeID = true;
  r.name = fileName;
  r.parent = slashed;
  // The cast turns -11 into 4294967285, so a reader has to cast it back to see the negative value.
  r.status = static_cast<uint32_t>(-11);
  r.forceStatus = true;
  r.text =
      "XML parser error:\n\tFound non-key inside <dict> at line 8\nOld-style plist parser error:\n\tExpected "
      "terminating '>' for data at line 1";
  SendReport(r);
  // The same report goes out again with only status and text changed; reset() takes the text out
  // altogether instead of leaving an empty one.
  r.status = static_cast<uint32_t>(-10);
  r.text.reset();
  SendReport(r);
  valued(kRptPlistCount);
  // Each line goes out as a report of its own, under the code that RunPermissionsTool uses for the
  // tool's output.
  for (const char* line : {"Determining correct file permissions.",
                           "We are using special permissions for the file or directory "
                           "./System/Library/Filesystems/cd9660.fs/cd9660.util.  New permissions are 33261",
                           "Group differs on ./System/Library/Frameworks/AppKit.framework/Versions/C/Headers/AppKit.h, "
                           "should be 0, group is 99",
                           "The privileges have been verified or repaired on the selected volume"}) {
    r = make(kRptPermOutput);
    r.text = line;
    SendReport(r);
  }
  r = make(kRptPermReadFailed);
  r.status = 5;
  r.forceStatus = true;
  SendReport(r);
  r = make(kRptPermFailed);
  r.status = 35;
  r.forceStatus = true;
  SendReport(r);
  SendReport(make(kRptPermNoSystem));
}

// The log is set up before the first message is written. Run is left out when Init fails, and tool
// is deleted either way before the status is returned.
int FileTestsServerMain(const FileTestsServerOptions& options) {
  InitLog(kServerProcessName);
  WriteLogMessage("BrindlewickFileTestsServer launched...\n");
  auto* tool = new FTToolClass(options);
  int32_t status = tool->Init();
  if (status == 0) status = tool->Run();
  delete tool;
  return status;
}

// The copy engine over the platform's file copy: the flags turned into the parts to copy, the
// progress procedure called where the engine reports, failures logged.
#include "CopyEngine.h"

#include "FileCopier.h"
#include "core/Log.h"

namespace {

// Puts the C-style copy calls on top of CopyFileParts and CopyFilePartsAt. Each call builds a
// listener on its own stack around the caller's procedure and loss list, turns the flags into
// parts, runs the copy and hands the status to Finish for the 0 or -1 answer. The listener only
// borrows its pointers; the procedure and the loss list may be null.
class ProcedureListener : public FileCopyListener {
 public:
  ProcedureListener(CopyfileProgressProc proc, void* context, CopyfileLosses* losses)
      : mProc(proc), mContext(context), mLosses(losses) {}
  // True asks for a stop; without a procedure the answer is false and the copy runs on.
  bool WroteData(uint64_t bytes) override { return mProc && mProc(bytes, mContext) == kCopyfileStopAnswer; }
  // The procedure's answer is dropped here and for link targets, so kCopyfileStopAnswer counts
  // only after a data write.
  void SetResourceFork(uint64_t bytes) override {
    if (mProc) mProc(bytes, mContext);
  }
  void ReadLinkTarget(uint64_t bytes) override {
    if (mProc) mProc(bytes, mContext);
  }
  void LostAttribute(const std::string& name, int error) override {
    WriteLogMessage("copyfile: the destination did not take the extended attribute \"%s\" (error %d); the file "
                    "was copied without it.",
                    EscapeLogText(name.c_str()).c_str(), error);
    if (mLosses) mLosses->attributes.push_back(name);
  }

 private:
  CopyfileProgressProc mProc;
  void* mContext;
  CopyfileLosses* mLosses;
};

// kCopyfileAllButACLNoFollow, 0x4000e, has bit 0 clear and bits 1, 2, 3 and 18 set: everything but
// the ACL, with the source link not followed.
FileCopyParts PartsOf(uint32_t flags) {
  FileCopyParts parts;
  parts.acl = flags & kCopyfileACL;
  parts.stat = flags & kCopyfileStat;
  parts.xattr = flags & kCopyfileXattr;
  parts.data = flags & kCopyfileData;
  parts.noFollowSource = flags & kCopyfileNoFollowSource;
  return parts;
}

int Finish(int status, const char* from, const char* to, int* error) {
  if (error) *error = status;
  if (status == 0) return 0;
  // A copy stopped by the procedure still returns -1 with *error at 125, but leaves no failure
  // message in the log.
  if (status != kCopyCanceledErrno) {
    WriteLogMessage("copyfile: copying \"%s\" to \"%s\" failed (error %d).", EscapeLogText(from ? from : "").c_str(),
                    EscapeLogText(to ? to : "").c_str(), status);
  }
  return -1;
}

}  // namespace

int copyfile(const char* from, const char* to, void*, uint32_t flags, CopyfileProgressProc proc, void* context,
             int* error, CopyfileLosses* losses) {
  ProcedureListener listener(proc, context, losses);
  return Finish(CopyFileParts(from, to, PartsOf(flags), &listener), from, to, error);
}

int copyfileat(int fromFolder, const char* from, int toFolder, const char* to, uint32_t flags,
               CopyfileProgressProc proc, void* context, int* error, CopyfileLosses* losses) {
  ProcedureListener listener(proc, context, losses);
  return Finish(CopyFilePartsAt(fromFolder, from, toFolder, to, PartsOf(flags), &listener), from, to, error);
}

// The copy engine over the platform's file copy: the flags turned into the parts to copy, the
// progress procedure called where the engine reports, failures logged.
#include "CopyEngine.h"

#include "FileCopier.h"
#include "core/Log.h"

namespace {

class ProcedureListener : public FileCopyListener {
 public:
  ProcedureListener(CopyfileProgressProc proc, void* context, CopyfileLosses* losses)
      : mProc(proc), mContext(context), mLosses(losses) {}
  bool WroteData(uint64_t bytes) override { return mProc && mProc(bytes, mContext) == kCopyfileStopAnswer; }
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

}  // namespace

int copyfile(const char* from, const char* to, void*, uint32_t flags, CopyfileProgressProc proc, void* context,
             int* error, CopyfileLosses* losses) {
  FileCopyParts parts;
  parts.acl = flags & kCopyfileACL;
  parts.stat = flags & kCopyfileStat;
  parts.xattr = flags & kCopyfileXattr;
  parts.data = flags & kCopyfileData;
  parts.noFollowSource = flags & kCopyfileNoFollowSource;
  ProcedureListener listener(proc, context, losses);
  int status = CopyFileParts(from, to, parts, &listener);
  if (error) *error = status;
  if (status == 0) return 0;
  if (status != kCopyCanceledErrno) {
    WriteLogMessage("copyfile: copying \"%s\" to \"%s\" failed (error %d).", EscapeLogText(from ? from : "").c_str(),
                    EscapeLogText(to ? to : "").c_str(), status);
  }
  return -1;
}

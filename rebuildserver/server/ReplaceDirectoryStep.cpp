// The write-back step ('CpyD' → 'TLoC', 'CpDD'): takes the volume off line, plans complete
// copies of the rebuilt trees in free space, brings the journal to rest, writes the rebuilt
// directory over the old one (safely through the copies when they all found room, else in
// place), writes the new bitmap and marks the volume clean. Whenever a write stops part-way
// over the old directory, the on-disk header is left marked inconsistent so that the volume
// is checked before it is used.
#include <cstring>
#include <new>

#include "protocol/BuilderReportItems.h"
#include "RebuiltDirectory.h"
#include "DirectoryCopyClass.h"
#include "ProcessSelf.h"
#include "RebuildProcessHandler.h"
#include "protocol/ReplaceStatusCodes.h"
#include "ReplaceVolumeState.h"
#include "RunLoopClock.h"
#include "ServerControl.h"
#include "protocol/ServerStatusCodes.h"
#include "WriteBackSpacePlan.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"
#include "hfs/JournalFormat.h"
#include "hfs/VolumeSignatures.h"
#include "io/DiskDevice.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHandle.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr int kStepPriority = -20;
constexpr uint32_t kLastMountedByRebuild = FourCC("BK52");
constexpr uint32_t kLastMountedJournaled = FourCC("HFSJ");
constexpr uint32_t kLastMountedUnjournaled = FourCC("10.0");
constexpr uint32_t kJournaledBit = 0x2000;
// Seconds from 1904 (HFS dates) to 1970.
constexpr int64_t kSecondsFrom1904To1970 = 2082844800;

int64_t WallNow() { return CurrentRunLoopClock().WallSeconds(); }

// Journaling off in the rebuilt header. Nothing on this system switches it on again, so a
// report entry tells the user that the written volume is no longer journaled.
void DisableJournaling(RebuildProcessHandlerClass& session) {
  uint8_t* header = session.mVolumeHeaderPtr;
  StoreU32(header + vhdr::kLastMountedVersion, kLastMountedUnjournaled);
  StoreU32(header + vhdr::kAttributes, LoadU32(header + vhdr::kAttributes) & ~kJournaledBit);
  StoreU32(header + vhdr::kJournalInfoBlock, 0);
  session.mJournalingDisabled = 1;
  session.ReportMessage(MessageCodeForItem(reportitem::kVolumeHeaderChanged.number), kJournalingOffSubCode);
}

// Where the journal's info block lies and what it holds, as bringing the journal to rest read
// it: the block is read once for the whole step (and once more after a replay, which may have
// rewritten it), and every later look at it takes this copy.
// An info block that could not be read holds zeros here (no flags, no offset, no size), which
// every reader takes as a block that tells nothing.
struct JournalPlace {
  bool known = false;
  uint64_t infoBlock = 0;
  uint8_t info[jnlinfo::kBlockSize] = {};
};

// Takes where the journal's info block lies and what it holds from the journal, which read it
// when it was last reset.
JournalPlace PlaceOf(const JournalAccess& journal, bool known, uint64_t infoBlock) {
  JournalPlace place;
  place.known = known;
  place.infoBlock = infoBlock;
  if (known) memcpy(place.info, journal.InfoBlock(), sizeof place.info);
  return place;
}

// Whether the journal info block says its journal lies in the volume and still awaits its first
// initialization: such a journal has no header yet and nothing to replay, and the system that
// mounts the volume first writes its header. A volume made journaled by mkfs.hfsplus is so
// until it is first mounted.
bool JournalAwaitsInit(const JournalPlace& place) {
  const uint32_t flags = LoadBE32(place.info + jnlinfo::kFlags);
  return (flags & ~jnlinfo::kHighestFlags) == 0 && (flags & jnlinfo::kJournalInFS) != 0 &&
         (flags & jnlinfo::kJournalOnOtherDevice) == 0 && (flags & jnlinfo::kJournalNeedsInit) != 0;
}

// The journal size the info block records, when it is one a journal on this volume can have
// (inside the volume); 0 otherwise.
uint64_t RecordedJournalBytes(const JournalPlace& place, const VolumeInfoBlock& header) {
  const uint64_t size = LoadBE64(place.info + jnlinfo::kSize);
  const uint64_t volumeBytes =
      uint64_t(LoadU32(header.bytes + vhdr::kBlockSize)) * LoadU32(header.bytes + vhdr::kTotalBlocks);
  return size != 0 && size < volumeBytes / 2 ? size : 0;
}

// Whether the root of the rebuilt catalog holds a file of that name (ASCII) whose data fork is
// one extent of at least `blocks` blocks from `start` on.
bool RootFileHolds(RAMBTreeClass& catalog, const char* name, uint64_t start, uint64_t blocks) {
  alignas(4) uint8_t key[hfskey::kPlusCatKeyMaxLength + 2] = {};
  const size_t length = strlen(name);
  StoreU16(key + hfskey::kPlusCatKeyLength, uint16_t(hfskey::kPlusCatKeyMinLength + 2 * length));
  StoreU32(key + hfskey::kPlusCatParentID, hfsid::kRootFolderID);
  StoreU16(key + hfskey::kPlusCatNameLength, uint16_t(length));
  for (size_t i = 0; i < length; ++i) StoreU16(key + hfskey::kPlusCatName + 2 * i, uint8_t(name[i]));
  alignas(4) uint8_t record[hfspluscat::kFileRecordSize] = {};
  uint16_t size = 0;
  if (catalog.SearchRecord(key, 0, nullptr, record, sizeof record, &size, nullptr, nullptr) != kNoErr) return false;
  if (size < hfspluscat::kFileRecordSize ||
      int16_t(LoadU16(record + hfspluscat::kRecordType)) != hfspluscat::kFileRecord)
    return false;
  const uint8_t* fork = record + hfspluscat::kDataFork;
  const uint64_t first = LoadU32(fork + hfsplusfork::kExtents), count = LoadU32(fork + hfsplusfork::kExtents + 4);
  return first == start && count >= blocks && blocks > 0;
}

// Whether the rebuilt directory keeps the journal its header names: the root holds the info
// block's file starting on that block and, for a journal inside the volume, the journal's file
// holding every block the info block gives it. Blocks no file of the rebuilt directory holds
// are free in its bitmap, and the copies of the trees may be planned there.
bool RebuiltDirectoryKeepsJournal(RebuildProcessHandlerClass& session, RAMBTreeClass& catalog,
                                  const JournalPlace& place) {
  if (!RootFileHolds(catalog, ".journal_info_block", place.infoBlock, 1)) return false;
  const uint8_t* sector = place.info;
  const uint32_t flags = LoadBE32(sector + jnlinfo::kFlags);
  if (flags & jnlinfo::kJournalOnOtherDevice) return true;
  if (!(flags & jnlinfo::kJournalInFS)) return false;
  const uint8_t* h = session.mVolumeHeaderPtr;
  const uint64_t blockSize = LoadU32(h + vhdr::kBlockSize), totalBlocks = LoadU32(h + vhdr::kTotalBlocks);
  const uint64_t offset = LoadBE64(sector + jnlinfo::kOffset), size = LoadBE64(sector + jnlinfo::kSize);
  if (blockSize == 0 || size == 0 || offset % blockSize != 0 || offset / blockSize >= totalBlocks ||
      size > (totalBlocks - offset / blockSize) * blockSize)
    return false;
  return RootFileHolds(catalog, ".journal", offset / blockSize, (size + blockSize - 1) / blockSize);
}

// Replays the transactions a journaled volume still holds when its header says they were
// never replayed, else marks the journal empty; journaling is switched off in the rebuilt
// header wherever the journal cannot be brought to rest. *place: where the info block lies and
// what it holds (after a replay, as the replay left them), for the steps after this one.
void BringJournalToRest(RebuildProcessHandlerClass& session, JournalPlace* place) {
  if (!IsHFSPlusFamilySignature(LoadU16(session.mVolumeHeaderPtr + vhdr::kSignature))) return;
  JournalAccess& journal = session.mVolume.Journal();
  // A wrapped volume's journal is found through the wrapper on the disk.
  const bool throughWrapper = session.mWrapperMDBPtr != nullptr;
  VolumeInfoBlock header{};
  memcpy(header.bytes, session.mVolumeHeaderPtr, sizeof header.bytes);
  const VolumeInfoBlock* given = throughWrapper ? nullptr : &header;
  journal.Reset(given);
  uint64_t infoBlock = 0, infoSector = 0, embeddedOffset = 0;
  if (!journal.GetJournalInfo(&infoBlock, &infoSector, &embeddedOffset, given)) return;
  *place = PlaceOf(journal, true, infoBlock);
  session.mOriginalJournalBytes = RecordedJournalBytes(*place, header);
  bool external = false;
  if (!journal.ReadJournalHeader(&external)) {
    if (JournalAwaitsInit(*place)) {
      WriteLogMessage("The journal awaits its first initialization: journaling stays on.\n");
      return;
    }
    WriteLogMessage("The journal header cannot be read: journaling is switched off.\n");
    DisableJournaling(session);
    return;
  }
  const uint32_t lastMounted = LoadU32(session.mVolumeHeaderPtr + vhdr::kLastMountedVersion);
  if (journal.HasTransactions() && lastMounted == kLastMountedJournaled) {
    ProgressSetDeterminate(0);
    const StatusCode replayed = journal.ReplayJournal();
    // The replay may have written the volume's header at sector 2.
    session.mVolume.ForgetPrimarySector();
    if (replayed != kNoErr) {
      WriteLogMessage("Journal replay failed (%d).\n", static_cast<int>(replayed));
      if (journal.MarkJournalEmpty(true) != kNoErr) DisableJournaling(session);
    } else {
      journal.Reset(given);
      const bool known = journal.GetJournalInfo(&infoBlock, &infoSector, &embeddedOffset, given);
      // The replay may have written the info block: what the journal read of it anew holds.
      *place = PlaceOf(journal, known, infoBlock);
      if (!known || !journal.ReadJournalHeader(&external)) {
        WriteLogMessage("Journal replay was not fully executed.\n");
        DisableJournaling(session);
      } else if (journal.HasTransactions()) {
        THROW_EXCEPTION_CODE(kReplaceJournalNotEmptyErr, kReplaceJournalNotEmptyOSErr);
      }
    }
    ProgressSetDeterminate(1);
    return;
  }
  if (journal.MarkJournalEmpty(false) != kNoErr) DisableJournaling(session);
}

// The journal brought to rest; then journaling stays on only where the rebuilt directory keeps
// the journal's files on the blocks the header names. Where it lost them, those blocks are free
// in the rebuilt bitmap: journaling goes off in the rebuilt header (the finish switches it on
// again over new files), so that nothing is written over blocks a journaled header names.
void SettleJournal(RebuildProcessHandlerClass& session, RAMBTreeClass& catalog) {
  JournalPlace place;
  BringJournalToRest(session, &place);
  if (session.mJournalingDisabled || !IsHFSPlusFamilySignature(LoadU16(session.mVolumeHeaderPtr + vhdr::kSignature)))
    return;
  if (!place.known) return;
  if (RebuiltDirectoryKeepsJournal(session, catalog, place)) return;
  WriteLogMessage("The rebuilt directory lost the journal files on the blocks the header names: "
                  "journaling is switched off.\n");
  DisableJournaling(session);
}

// Where the volume lies when the device holds an HFS wrapper around it. The handle learns the
// wrapper anew here, from the header at sector 2 as it stands after the unmount (which restores
// an embedded signature); every later step of the write-back takes it from the handle. It must
// agree with what the handle found when the session opened the volume it validated and rebuilt:
// a wrapper found then must still be on the disk, with the embedded extent it had. A rebuilt
// directory that is not an HFS Plus one is never written into a wrapper: it would go over the
// wrapper's own files.
const EmbeddedVolumeGeometry& LearnWrapper(RebuildProcessHandlerClass& session, VolumeHandle& volume) {
  const EmbeddedVolumeGeometry opened = volume.Wrapper();
  volume.LocateVolume();
  const EmbeddedVolumeGeometry& wrapper = volume.Wrapper();
  if (!wrapper.wrapped && !opened.wrapped) return wrapper;
  if (!IsHFSPlusFamilySignature(LoadU16(session.mVolumeHeaderPtr + vhdr::kSignature))) {
    WriteLogMessage("The rebuilt directory is not the wrapped HFS Plus volume's; nothing is written.\n");
    THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kInvalidArgumentErr);
  }
  if (!wrapper.wrapped) {
    WriteLogMessage("The device no longer holds the wrapper the volume was validated in; nothing is written.\n");
    THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kInvalidArgumentErr);
  }
  if (opened.wrapped &&
      (opened.embeddedStart != wrapper.embeddedStart || opened.embeddedSectors != wrapper.embeddedSectors)) {
    WriteLogMessage("The wrapper places the HFS Plus volume elsewhere than validated; nothing is written.\n");
    THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kInvalidArgumentErr);
  }
  return wrapper;
}

bool IsWriteProtected(StatusCode status) {
  return status == kWriteProtectedOSErr || status == kReadOnlyOpenErrno || status == kReadOnlyAccessErrno ||
         status == kReadOnlyDeviceErrno;
}

// The trimmed extents of the special files stay marked in the rebuilt bitmap while the
// copies are planned and written, and are freed again however the step ends.
class TrimmedExtentsMark {
 public:
  explicit TrimmedExtentsMark(AfterWriteRepairs& repairs) : mRepairs(repairs) {
    const StatusCode status = mRepairs.MarkTrimmedExtents(true);
    if (status != kNoErr) THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, status);
    mMarked = true;
  }
  ~TrimmedExtentsMark() {
    if (mMarked) mRepairs.MarkTrimmedExtents(false);
  }
  StatusCode Unmark() {
    mMarked = false;
    return mRepairs.MarkTrimmedExtents(false);
  }
  TrimmedExtentsMark(const TrimmedExtentsMark&) = delete;
  TrimmedExtentsMark& operator=(const TrimmedExtentsMark&) = delete;

 private:
  AfterWriteRepairs& mRepairs;
  bool mMarked = false;
};

// Steps 2 to 9 of the write-back; every failure is an exception.
void RunReplace(RebuildProcessHandlerClass& session, const CopyDirectoryRequest& request) {
  DirectoryCopyClass context(request.mMaxReadTransfer, request.mMaxWriteTransfer);
  DirectoryCopyPlan plan{};
  session.mStepsDone = 0;
  session.mGranularity = 1;
  if (ServerControlClass* server = GetServerControl()) server->ClearCancel();
  SetProcessPriority(kStepPriority);
  session.mStepStartTime = WallNow();

  // Only the directory rebuilt from this session's volume is written, and only onto it.
  if (!session.mRepairsPtr || !session.mRebuiltPtr || !session.mVolumeHeaderPtr || !session.HasVolume())
    THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kReplaceNoDirectoryOSErr);
  VolumeHandle& volume = session.mVolume;
  if (request.mDeviceName[0] != '\0' &&
      strncmp(request.mDeviceName, volume.DeviceName(), sizeof request.mDeviceName) != 0) {
    WriteLogMessage("CpyD names another device than the rebuilt volume's.\n");
    THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kInvalidArgumentErr);
  }
  const RebuiltDirectory::WriteBackParts rebuilt = session.mRebuiltPtr->ForWriteBack();
  GrowableBuffer* bitmap = rebuilt.bitmap;
  if (!bitmap) THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, kReplaceNoDirectoryOSErr);
  RAMBTreeClass* attributes = rebuilt.attributes;

  const StatusCode unmounted = UnmountForReplace(session, volume);
  if (unmounted != kNoErr) THROW_EXCEPTION_CODE(unmounted, kReplaceUnmountOSErr);
  const EmbeddedVolumeGeometry& embedded = LearnWrapper(session, volume);

  TrimmedExtentsMark trimmed(*session.mRepairsPtr);
  const bool safe = PlanDirectorySpace(rebuilt.catalog, rebuilt.extents, attributes, bitmap,
                                       session.mVolumeHeaderPtr, &plan);
  WriteLogMessage(safe ? "Directory write-back: safe copy.\n" : "Directory write-back: in place.\n");

  SettleJournal(session, *rebuilt.catalog);

  if (IsHFSPlusFamilySignature(LoadU16(session.mVolumeHeaderPtr + vhdr::kSignature))) {
    StoreU32(session.mVolumeHeaderPtr + vhdr::kLastMountedVersion, kLastMountedByRebuild);
    StoreU32(session.mVolumeHeaderPtr + vhdr::kCheckedDate,
             static_cast<uint32_t>(CurrentRunLoopClock().CalendarSeconds() + kSecondsFrom1904To1970));
  }

  WrapperGeometry wrapper;
  wrapper.wrapped = embedded.wrapped;
  wrapper.embeddedStart = embedded.embeddedStart;
  wrapper.embeddedSectors = embedded.embeddedSectors;

  if (safe) {
    const StatusCode status = context.WriteDirectorySafely(
        volume, rebuilt.catalog, rebuilt.extents, attributes, bitmap, session.mVolumeHeaderPtr,
        wrapper, plan.catalog, plan.extents, plan.attributes, [&session] { session.SendCopyPhaseOneDone(); });
    if (status == kReplaceCopyIOErr) THROW_EXCEPTION_CODE(kReplaceCopyIOErr, kReplaceCopyIOOSErr);
    if (status == kUserCanceledErr) THROW_EXCEPTION_CODE(kUserCanceledErr, kUserCanceledErr);
    if (IsWriteProtected(status)) THROW_EXCEPTION_CODE(kReplaceWriteProtectedErr, kWriteProtectedOSErr);
    if (status != kNoErr) THROW_EXCEPTION_CODE(kReplaceSafeCopyErr, status);
  } else {
    const StatusCode status = context.WriteDirectoryInPlace(volume, rebuilt.catalog, rebuilt.extents, attributes,
                                                            bitmap, session.mVolumeHeaderPtr, wrapper);
    if (IsWriteProtected(status)) THROW_EXCEPTION_CODE(kReplaceWriteProtectedErr, kWriteProtectedOSErr);
    if (status != kNoErr) {
      // The old directory may be partly overwritten: the volume must be checked before use.
      const StatusCode marked = UpdateVolumeHeaderState(session, false, volume);
      if (marked != kNoErr) WriteLogMessage("Error marking the volume inconsistent (%d)\n", static_cast<int>(marked));
      THROW_EXCEPTION_CODE(kReplaceInPlaceErr, status);
    }
  }

  trimmed.Unmark();
  const StatusCode written = context.WriteVolumeBitmap(volume, rebuilt.catalog, rebuilt.extents, attributes, bitmap,
                                                       session.mVolumeHeaderPtr, wrapper);
  if (written != kNoErr) {
    const StatusCode marked = UpdateVolumeHeaderState(session, false, volume);
    if (marked != kNoErr) WriteLogMessage("Error marking the volume inconsistent (%d)\n", static_cast<int>(marked));
    THROW_EXCEPTION_CODE(kReplaceFinalWriteErr, written);
  }

  session.mVolumeChanged = 1;
  const StatusCode clean = MarkWrittenVolumeClean(session, volume);
  if (clean != kNoErr)
    WriteLogMessage("Error updating VH attrs on completion. Mount will slow. (%d)\n", static_cast<int>(clean));
}

}  // namespace

void RebuildProcessHandlerClass::ReplaceDirectory(const MessageBytes& payload) {
  WriteLogMessage("Start DCP\n");
  mStepStartTime = WallNow();
  RSError result{};
  CopyDirectoryRequest request{};
  if (!DecodeRecord(payload, &request)) {
    result = MakeRSError(kRequestSizeErr, __LINE__);
  } else {
    try {
      // The write would change what a standing preview reads.
      if (PreviewStands()) THROW_EXCEPTION_CODE(kInvalidArgumentErr, kInvalidArgumentErr);
      RunReplace(*this, request);
      result = MakeRSError(kNoErr, __LINE__);
    } catch (const CExceptionCodes& e) {
      SendStepDone(kMsgCpDD,
                   EncodeRecord(MakeRSError(e.mPrivateErrCode, e.mOSErrCode, static_cast<uint32_t>(e.mLineNumber))));
      SetProcessPriority(mSavedPriority);
      WriteLogMessage("End DCP\n");
      return;
    } catch (const std::bad_alloc&) {
      SendStepDone(kMsgCpDD, EncodeRecord(MakeRSError(kStepOutOfMemoryErr, kMemFullErr, __LINE__)));
      SetProcessPriority(mSavedPriority);
      WriteLogMessage("End DCP\n");
      return;
    }
  }
  if (result.mPrivateErr == kNoErr && mBootState.flags != 0) {
    const StatusCode boot = PerformBootActions(*this);
    if (boot != kNoErr) WriteLogMessage("Boot action response %d\n", static_cast<int>(boot));
  }
  EnsureMinimumStepTime();
  SendStepDone(kMsgCpDD, EncodeRecord(result));
  SetProcessPriority(0);
  WriteLogMessage("End DCP\n");
}

// Part of VolumeInfoValidatorClass: the HFS Plus header assembly.
// Assembling an HFS Plus or HFSX volume header field by field from the usable primary and
// alternate copies: each field from the primary when plausible, else the alternate, else a
// default, then the special-file forks chosen so that their extents are well formed and do
// not overlap, with an empty extents file rebuilt where a fresh volume's layout shows it.
#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/ValidatorStatusCodes.h"
#include "VolumeInfoValidatorClass.h"
#include "host/ByteCountFormat.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "host/MediaRegistry.h"
#include "io/DiskDevice.h"
#include "volume/ExtentOwnerMap.h"

namespace {

// Added to the current date to form the cut-off in BuildHFSPlusHeader: a stored date at or beyond
// it is treated as damaged.
constexpr uint32_t kDateSlack = 63072000;           // two years
// One of these bits set disqualifies a copy's whole attribute word. Bits 0x81 are in neither this
// set nor kAttributeMask, so they do not reject a copy but are dropped when the word is stored:
// 0x80000181 is written as 0x80000100.
constexpr uint32_t kBadAttributeBits = 0x3FFF147E;
// The attribute bits a rebuilt header keeps; the software lock (0x8000) is the owner's choice
// and stays through the write.
constexpr uint32_t kAttributeMask = 0xC000FF60;
// Equals kAttributeMask without 0x2000, the journaled bit, so the attributes agree with a journal
// info block of 0 when journaling is cleared.
constexpr uint32_t kAttributeMaskUnjournaled = 0xC000DF60;
// Stands in when neither copy has an acceptable attribute word. It passes through both masks
// unchanged.
constexpr uint32_t kDefaultAttributes = 0x800;
constexpr uint32_t kMaxClumpSize = 0x120000;
constexpr uint32_t kFirstUserCatalogID = 16;
// Upper bound of a believable next catalog ID and also the fallback when neither copy has one,
// since a low guess could hand out an ID that a file already uses.
constexpr uint32_t kLargestCatalogID = 0x7FFFFFFF;
// Owner in the scratch map that ChooseForkData fills with one fork at a time. It only has to be
// some owner; the real file IDs are used in CheckForkOverlaps.
constexpr uint32_t kChoiceOwnerID = 69;
constexpr uint32_t kTagFSK = 0x46534B21;   // 'FSK!'
constexpr uint32_t kTagHFSJ = 0x4846534A;  // 'HFSJ'
constexpr uint32_t kTagFsck = 0x6673636B;  // 'fsck'
constexpr uint32_t kVersion101 = 0x31302E31;  // '10.1'
constexpr uint32_t kVersion100 = 0x31302E30;  // '10.0'

// A power of two from 512 bytes to 1 MiB. v & (v - 1) clears the lowest set bit, so 4096 gives 0
// and passes while 6144 leaves 4096 and fails. Zero would pass that test, but the lower bound
// rejects it.
bool IsValidBlockSize(uint32_t v) { return v >= 512 && v <= 1048576 && (v & (v - 1)) == 0; }

// Reads the value as four characters from the high byte down; each must be a digit or a dot.
// 0x31302E31 ('10.1') passes, and a zero word fails on its first byte.
bool IsVersionText(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((v >> shift) & 0xFF);
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

// A tag in an unusable copy does not count, so callers pass that copy's usability along with the
// value.
bool IsCheckerTag(uint32_t v, bool usable) { return usable && (v == kTagFSK || v == kTagHFSJ || v == kTagFsck); }

// Claims a fork's extents in the map for one owner; false when an extent cannot be claimed.
bool ClaimFork(ExtentOwnerMap& map, const HFSPlusForkData& fork, uint32_t owner, uint64_t* claimed) {
  // Running position inside the fork: extents of 10 and 6 blocks are claimed at file blocks 0 and
  // 10, and the total handed back is 16. On failure the extents claimed so far stay in the map and
  // claimed is not written.
  uint32_t fileBlock = 0;
  for (const auto& e : fork.extents) {
    if (e.blockCount == 0) continue;
    if (map.AssignExtent(HFSPlusExtentDescriptor{e.startBlock, e.blockCount}, owner, 0, fileBlock) != 0)
      return false;
    fileBlock += e.blockCount;
  }
  if (claimed) *claimed = fileBlock;
  return true;
}

}  // namespace

// The steps depend on their order. The signature decides the version, block size is needed for the
// total block count, and free blocks, next allocation, clump sizes and forks are tested against
// those output values, not against the copies. The first failure sets mStatus, after which the
// guarded steps do nothing.
StatusCode VolumeInfoValidatorClass::BuildHFSPlusHeader() {
  uint8_t* out = mOutput->bytes;
  const uint8_t* p = mPrimary.bytes;
  const uint8_t* a = mAlternate.bytes;
  const bool pu = mPrimaryStatus == 0;
  const bool au = mAlternateStatus == 0;
  // These read a copy whether or not it is usable, so their results count only together with pu or
  // au.
  auto P32 = [&](size_t off) { return LoadU32(p + off); };
  auto A32 = [&](size_t off) { return LoadU32(a + off); };
  // Advances the progress even after a failure, so the number of steps counted does not depend on
  // where the assembly stopped.
  auto step = [&]() {
    ProgressAddSteps(1);
    return mStatus == 0;
  };

  // Signature. A copy without one (unreadable, ignored) does not outvote the other.
  if (step()) {
    // A copy with no known signature takes over the other's. Plain/plain gives HFS Plus; X/X, or a
    // plain primary with an X alternate, gives HFSX. An X primary with a plain alternate, or no
    // signature at all, falls to HFS Plus and is marked as a repair.
    uint16_t sp = LoadU16(p), sa = LoadU16(a);
    if (!IsHFSPlusFamilySignature(sa)) sa = sp;
    if (!IsHFSPlusFamilySignature(sp)) sp = sa;
    uint16_t sig = kSignatureHFSPlus;
    if (sp == kSignatureHFSPlus && sa == kSignatureHFSPlus) {
      sig = kSignatureHFSPlus;
    } else if ((sp == kSignatureHFSX && sa == kSignatureHFSX) || (sp == kSignatureHFSPlus && sa == kSignatureHFSX)) {
      sig = kSignatureHFSX;
    } else {
      ReportField(vfield::kSignature);
      mRepaired = 1;
    }
    StoreU16(out + vhdr::kSignature, sig);
  }
  const bool hfsx = LoadU16(out + vhdr::kSignature) == kSignatureHFSX;

  // Version.
  if (step()) {
    // HFS Plus carries version 4 and HFSX version 5. One copy with the wanted number is enough and
    // nothing is reported. A number from 4 to 6 that does not fit the signature is corrected with
    // a report; anything else stops the assembly unless mForce is set.
    const uint16_t wanted = hfsx ? 5 : 4;
    const uint16_t vp = pu ? LoadU16(p + vhdr::kVersion) : 0;
    const uint16_t va = au ? LoadU16(a + vhdr::kVersion) : 0;
    if (vp == wanted || va == wanted) {
      StoreU16(out + vhdr::kVersion, wanted);
    } else if ((vp >= 4 && vp <= 6) || (va >= 4 && va <= 6)) {
      StoreU16(out + vhdr::kVersion, wanted);
      ReportField(vfield::kVersion);
    } else if (mForce) {
      StoreU16(out + vhdr::kVersion, wanted);
      ReportField(vfield::kVersion);
      mRepaired = 1;
    } else {
      mStatus = kNoHFSHeaderErr;
    }
  }

  // Block size.
  if (step()) {
    uint64_t count = 0, sectorSize = 0;
    // Stays 1 when the geometry cannot be read. As 1 is not a valid block size, no copy can match
    // it, and the choice rests on validity alone, or on 4096 when forced.
    uint32_t expected = 1;
    if (DeviceGeometry(&count, &sectorSize) == 0 && count != 0 && sectorSize != 0 &&
        sectorSize <= UINT32_MAX)
      expected = DefaultAllocationBlockSize(uint32_t(sectorSize), count);
    const uint32_t bp = pu ? P32(vhdr::kBlockSize) : 0;
    const uint32_t ba = au ? A32(vhdr::kBlockSize) : 0;
    const bool differ = pu && au && bp != ba;
    uint32_t chosen = 0;
    // A size that matches the device's default beats one that is merely valid, even across copies:
    // with 4096 expected, a primary of 8192 and an alternate of 4096, the alternate's 4096 is
    // taken and reported. Only when neither matches does the primary's valid size come first.
    if (IsValidBlockSize(bp) && bp == expected) {
      chosen = bp;
      if (differ) ReportField(vfield::kBlockSize);
    } else if (IsValidBlockSize(ba) && ba == expected) {
      chosen = ba;
      ReportField(vfield::kBlockSize);
    } else if (IsValidBlockSize(bp)) {
      chosen = bp;
      if (differ) ReportField(vfield::kBlockSize);
    } else if (IsValidBlockSize(ba)) {
      chosen = ba;
      ReportField(vfield::kBlockSize);
    } else if (mForce) {
      chosen = IsValidBlockSize(expected) ? expected : 4096;
      ReportField(vfield::kBlockSize);
      mRepaired = 1;
    } else {
      mStatus = kNoHFSHeaderErr;
    }
    StoreU32(out + vhdr::kBlockSize, chosen);
  }

  // Attributes.
  if (step()) {
    uint32_t value = 0;
    if (pu && (P32(vhdr::kAttributes) & kBadAttributeBits) == 0) {
      value = P32(vhdr::kAttributes);
    } else if (au && (A32(vhdr::kAttributes) & kBadAttributeBits) == 0) {
      value = A32(vhdr::kAttributes);
      ReportField(vfield::kAttributes);
    } else {
      value = kDefaultAttributes;
      ReportField(vfield::kAttributes);
      mRepaired = 1;
    }
    // The mask applies to the chosen word wherever it came from, so bits outside it never reach
    // the output.
    StoreU32(out + vhdr::kAttributes, value & (mClearJournaling ? kAttributeMaskUnjournaled : kAttributeMask));
  }

  if (step()) AssembleLastMountedVersion();

  // Journal info block.
  if (step()) {
    uint32_t value = 0;
    if (!mClearJournaling) {
      // Each block number is checked against the total in its own copy, because the output's total
      // is assembled only later. If both are in range but differ, say 500 and 700, the alternate's
      // 700 wins unless mPreferPrimaryJIB is set, and the difference is reported either way.
      const uint32_t jp = P32(vhdr::kJournalInfoBlock), ja = A32(vhdr::kJournalInfoBlock);
      const bool pOk = pu && jp <= P32(vhdr::kTotalBlocks);
      const bool aOk = au && ja <= A32(vhdr::kTotalBlocks);
      if (pOk && aOk && jp == ja) {
        value = jp;
      } else if (mPreferPrimaryJIB && pOk) {
        value = jp;
        ReportField(vfield::kJournalInfoBlock);
      } else if (aOk) {
        value = ja;
        ReportField(vfield::kJournalInfoBlock);
      } else if (pOk) {
        value = jp;
        ReportField(vfield::kJournalInfoBlock);
      } else {
        ReportField(vfield::kJournalInfoBlock);
        mRepaired = 1;
      }
    }
    StoreU32(out + vhdr::kJournalInfoBlock, value);
  }

  // Dates.
  const uint32_t now = GetCurrentLocalHFSDate();
  const uint32_t limit = now + kDateSlack;
  if (step()) {
    const uint32_t cp = P32(vhdr::kCreateDate), ca = A32(vhdr::kCreateDate);
    uint32_t value = now;
    if (pu && cp != 0 && cp < limit) {
      value = cp;
      // The creation date should be the same in both headers, so a difference is reported even
      // though the primary's date is kept. The modification date below is not compared, as the
      // alternate header is not rewritten on every change.
      if (au && ca != cp) ReportField(vfield::kCreateDate);
    } else {
      if (au && ca != 0 && ca < limit) value = ca;
      ReportField(vfield::kCreateDate);
    }
    StoreU32(out + vhdr::kCreateDate, value);
  }
  if (step()) {
    const uint32_t mp = P32(vhdr::kModifyDate), ma = A32(vhdr::kModifyDate);
    uint32_t value = now;
    if (pu && mp != 0 && mp < limit) {
      value = mp;
    } else {
      if (au && ma != 0 && ma < limit) value = ma;
      ReportField(vfield::kModifyDate);
    }
    StoreU32(out + vhdr::kModifyDate, value);
  }
  if (step()) {
    // Zero is a legal value here, meaning the event has not happened. It therefore passes the
    // limit test, and it is also the silent fallback.
    for (size_t off : {vhdr::kBackupDate, vhdr::kCheckedDate}) {
      uint32_t value = 0;
      if (pu && P32(off) < limit) value = P32(off);
      else if (au && A32(off) < limit) value = A32(off);
      StoreU32(out + off, value);
    }
  }

  // File and folder counts.
  auto countField = [&](size_t off, uint32_t field) {
    if (!step()) return;
    // All ones is taken as garbage rather than as a count. Other values cannot be judged from the
    // header alone and are copied as they are.
    if (pu && P32(off) != UINT32_MAX) {
      StoreU32(out + off, P32(off));
      return;
    }
    StoreU32(out + off, (au && A32(off) != UINT32_MAX) ? A32(off) : 0);
    ReportField(field);
  };
  countField(vhdr::kFileCount, vfield::kFileCount);
  countField(vhdr::kFolderCount, vfield::kFolderCount);

  // Sets mStatus itself on failure, so its return value is not needed here.
  if (step()) AssembleTotalBlocks();
  const uint32_t total = LoadU32(out + vhdr::kTotalBlocks);
  const uint32_t blockSize = LoadU32(out + vhdr::kBlockSize);

  if (step()) {
    uint32_t value = 0;
    // Free blocks may equal the total, but the next allocation below is a block number and must
    // stay under it.
    if (pu && P32(vhdr::kFreeBlocks) <= total) {
      value = P32(vhdr::kFreeBlocks);
    } else if (au && A32(vhdr::kFreeBlocks) <= total) {
      value = A32(vhdr::kFreeBlocks);
      ReportField(vfield::kFreeBlocks);
    } else {
      ReportField(vfield::kFreeBlocks);
      mRepaired = 1;
    }
    StoreU32(out + vhdr::kFreeBlocks, value);
  }
  if (step()) {
    if (pu && P32(vhdr::kNextAllocation) < total) {
      StoreU32(out + vhdr::kNextAllocation, P32(vhdr::kNextAllocation));
    } else {
      StoreU32(out + vhdr::kNextAllocation, (au && A32(vhdr::kNextAllocation) < total) ? A32(vhdr::kNextAllocation) : 0);
      ReportField(vfield::kNextAllocation);
    }
  }

  // Clump sizes.
  ProgressAddSteps(1);
  // Unlike the guarded steps, this one still stores usable clump sizes after an earlier failure.
  if (mStatus != 0) {
    StoreU32(out + vhdr::kRsrcClumpSize, 65536);
    StoreU32(out + vhdr::kDataClumpSize, 65536);
  } else {
    auto valid = [&](uint32_t v) {
      // A clump must be a nonzero whole number of allocation blocks. The zero check on blockSize
      // comes before the modulo to keep it from dividing by zero. With no acceptable value the
      // default is 16 blocks, which is 65536 bytes at 4096 per block.
      return v != 0 && v % 512 == 0 && blockSize != 0 && v % blockSize == 0 && v <= kMaxClumpSize;
    };
    for (auto [off, field] : {std::pair{vhdr::kRsrcClumpSize, vfield::kRsrcClump},
                              std::pair{vhdr::kDataClumpSize, vfield::kDataClump}}) {
      if (pu && valid(P32(off))) {
        StoreU32(out + off, P32(off));
        continue;
      }
      StoreU32(out + off, (au && valid(A32(off))) ? A32(off) : 16 * blockSize);
      ReportField(field);
    }
  }

  if (step()) {
    auto valid = [](uint32_t v) { return v >= kFirstUserCatalogID && v <= kLargestCatalogID; };
    if (pu && valid(P32(vhdr::kNextCatalogID))) {
      StoreU32(out + vhdr::kNextCatalogID, P32(vhdr::kNextCatalogID));
    } else {
      StoreU32(out + vhdr::kNextCatalogID, (au && valid(A32(vhdr::kNextCatalogID))) ? A32(vhdr::kNextCatalogID)
                                                                                      : kLargestCatalogID);
      ReportField(vfield::kNextCatalogID);
    }
  }
  if (step()) {
    if (pu) {
      StoreU32(out + vhdr::kWriteCount, P32(vhdr::kWriteCount));
    } else {
      StoreU32(out + vhdr::kWriteCount, au ? A32(vhdr::kWriteCount) : 0);
      // A write count from the alternate, or zero, marks the header as changed but is not reported
      // as a damaged field.
      mChanged = 1;
    }
  }
  if (step()) {
    const uint64_t ep = LoadU64(p + vhdr::kEncodingsBitmap), ea = LoadU64(a + vhdr::kEncodingsBitmap);
    uint64_t value = 0;
    if (pu && ep != UINT64_MAX) {
      value = ep;
    } else if (au && ea != UINT64_MAX) {
      value = ea;
      ReportField(vfield::kEncodings);
    } else {
      ReportField(vfield::kEncodings);
      mRepaired = 1;
    }
    StoreU64(out + vhdr::kEncodingsBitmap, value);
  }
  if (step()) {
    if (pu) {
      memcpy(out + vhdr::kFinderInfo, p + vhdr::kFinderInfo, 32);
    } else {
      memcpy(out + vhdr::kFinderInfo, a + vhdr::kFinderInfo, 32);
      ReportField(vfield::kFinderInfo);
    }
  }

  // Comes last because the extents are tested against the total block count and block size already
  // in the output.
  if (mStatus == 0) ChooseSpecialForks();

  // Starts with two 512-byte headers, then adds four fork sizes; the startup file is not counted.
  // The line is logged after a failed assembly too, with whatever sizes the output holds.
  uint64_t bytes = 1024;
  for (size_t off : {vhdr::kAllocationFile, vhdr::kExtentsFile, vhdr::kCatalogFile, vhdr::kAttributesFile})
    bytes += LoadU64(out + off + hfsplusfork::kLogicalSize);
  std::string text;
  FormatByteCount(bytes, &text, false, true, false);
  WriteLogMessage("%s Volume Headers, plus Bitmap, Extents, Catalog and Attributes file sizes total %s.\n", Label(),
                  text.c_str());
  ProgressAddSteps(1);
  return mStatus;
}

// Equal values are kept. If one copy has version text and the other a checker tag, the primary
// wins. Otherwise 'HFSJ' wins from either copy, then another tag, and two differing values without
// a tag give '10.1': '8.10' beside '10.0' is stored as '10.1'.
void VolumeInfoValidatorClass::AssembleLastMountedVersion() {
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint32_t b = LoadU32(mAlternate.bytes + vhdr::kLastMountedVersion);
  const uint32_t p = LoadU32(mPrimary.bytes + vhdr::kLastMountedVersion);
  uint32_t result = b;
  if (b != p) {
    if ((IsVersionText(p) && IsCheckerTag(b, au)) || (IsVersionText(b) && IsCheckerTag(p, pu))) {
      result = p;
    } else if (IsCheckerTag(b, au) && b == kTagHFSJ) {
      result = b;
    } else if (IsCheckerTag(p, pu) && p == kTagHFSJ) {
      result = p;
    } else if (!IsCheckerTag(b, au)) {
      result = IsCheckerTag(p, pu) ? p : kVersion101;
    }
  }
  // A header whose journaling is being cleared must not go on claiming that a journaled mount used
  // it last.
  if (mClearJournaling && result == kTagHFSJ) result = kVersion100;
  StoreU32(mOutput->bytes + vhdr::kLastMountedVersion, result);
}

StatusCode VolumeInfoValidatorClass::AssembleTotalBlocks() {
  uint8_t* out = mOutput->bytes;
  uint64_t sectors = 0;
  StatusCode status = DeviceSectorCount(&sectors);
  if (status != 0) {
    ReportIOError();
    mStatus = status;
    return status;
  }
  // An embedded volume is bounded by its own extent, not by the device that also holds its
  // wrapper. An extent larger than the device is an error.
  if (mEmbeddedMode) {
    if (sectors < mEmbeddedCount) {
      mStatus = kEmbeddedBeyondDeviceErr;
      return mStatus;
    }
    sectors = mEmbeddedCount;
  }
  const uint32_t blockSize = LoadU32(out + vhdr::kBlockSize);
  // A block size below 512 would make the divisor in the next statement zero.
  if (blockSize < 512) return 0;
  // The most blocks the space can hold: 2000000 sectors at 4096 bytes per block give 2000000 / 8 =
  // 250000. The result is capped because the header field has 32 bits.
  const uint64_t x64 = sectors / (blockSize / 512);
  const uint32_t x = x64 > UINT32_MAX ? UINT32_MAX : uint32_t(x64);
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint32_t tp = pu ? LoadU32(mPrimary.bytes + vhdr::kTotalBlocks) : 0;
  const uint32_t ta = au ? LoadU32(mAlternate.bytes + vhdr::kTotalBlocks) : 0;
  uint32_t value = x;
  bool report = true;
  // With 250000 blocks possible, 249000 in both copies is kept without a report, while a primary
  // of 260000 beside an alternate of 250000 gives 250000 and a report. A count above the possible
  // one is never taken; if nothing fits, the computed count is used as a repair.
  if (pu && tp == x) {
    report = false;
  } else if (au && ta == x) {
    value = x;
  } else if (pu && tp != 0 && tp < x) {
    value = tp;
    report = !(au && ta == tp);
  } else if (au && ta != 0 && ta < x) {
    value = ta;
  } else {
    mRepaired = 1;
  }
  if (report && !mTotalBlocksReported) {
    mTotalBlocksReported = 1;
    ReportField(vfield::kTotalBlocks);
  }
  StoreU32(out + vhdr::kTotalBlocks, value);
  return 0;
}

// Chooses one special-file fork and returns 0 once it is in the output. kForkWithoutBlocksErr
// means no usable copy has blocks, kOptionalForkErr that blocks exist but neither copy could be
// taken. The output fork is zeroed first, so a failure leaves it empty. The caller owns reported,
// which keeps retries from reporting the field twice.
StatusCode VolumeInfoValidatorClass::ChooseForkData(size_t forkOffset, bool required, uint32_t field,
                                                    uint8_t* reported) {
  uint8_t* out = mOutput->bytes + forkOffset;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  HFSPlusForkData pf = LoadHFSPlusForkData(mPrimary.bytes + forkOffset);
  HFSPlusForkData af = LoadHFSPlusForkData(mAlternate.bytes + forkOffset);
  memset(out, 0, hfsplusfork::kSize);
  const uint32_t total = LoadU32(mOutput->bytes + vhdr::kTotalBlocks);
  const uint32_t blockSize = LoadU32(mOutput->bytes + vhdr::kBlockSize);
  // Two equal copies are taken as they are, unless their extents cannot belong to this volume.
  if (pu && au && ForkDataEqual(pf, af) &&
      (ExtentRecordHasBlocks(pf.extents) ? IsValidExtentRecord(pf.extents, 8, total, blockSize, UINT64_MAX, 0)
                                         : !required)) {
    StoreHFSPlusForkData(out, pf);
    return 0;
  }
  const bool isAllocation = forkOffset == vhdr::kAllocationFile;

  auto judge = [&](const HFSPlusForkData& f, uint64_t* claimed) {
    *claimed = 0;
    // An empty fork is acceptable only when it is optional. Claiming the extents in a scratch map
    // also finds a fork that overlaps itself, which well-formed extents alone do not rule out.
    const bool blocks = ExtentRecordHasBlocks(f.extents);
    const bool wellFormed = blocks && IsValidExtentRecord(f.extents, 8, total, blockSize, UINT64_MAX, 0);
    if (required ? !wellFormed : (blocks && !wellFormed)) return false;
    ExtentOwnerMap map;
    if (map.Init(false, total) != 0) return false;
    return ClaimFork(map, f, kChoiceOwnerID, claimed);
  };
  bool tookSubCode = false;
  auto sendSubCode = [&]() {
    if (*reported) return;
    *reported = 1;
    tookSubCode = true;
    ReportField(field);
  };
  // The size adjustment and test of 5.3; true when the copy may be taken.
  auto adjust = [&](HFSPlusForkData& f, uint64_t claimed) {
    // While the eighth extent is unused the record describes the whole fork, so the size must
    // equal its blocks: 16 blocks of 4096 make 65536, and another value is replaced by that. With
    // all eight in use, more extents may lie in the overflow tree and the size is left alone. The
    // change is made in pf or af itself, so a later take stores it.
    const uint64_t byteSum = claimed * blockSize;
    if (f.extents[7].blockCount == 0 && f.logicalSize != byteSum) {
      sendSubCode();
      f.logicalSize = byteSum;
    }
    return !required || (f.logicalSize != 0 && f.totalBlocks != 0);
  };
  auto take = [&](const HFSPlusForkData& f) {
    HFSPlusForkData copy = f;
    // The allocation file's clump size is kept equal to its length, provided that fits the 32-bit
    // field.
    if (isAllocation && copy.clumpSize != copy.logicalSize && copy.logicalSize <= UINT32_MAX)
      copy.clumpSize = uint32_t(copy.logicalSize);
    StoreHFSPlusForkData(out, copy);
  };

  uint64_t claimedA = 0, claimedP = 0;
  const bool acceptableA = au && judge(af, &claimedA);
  bool takenA = false, takenP = false;
  enum class InOutput { None, Alternate, Primary } inOutput = InOutput::None;
  if (acceptableA && adjust(af, claimedA)) {
    take(af);
    takenA = true;
    inOutput = InOutput::Alternate;
  }
  const bool acceptableP = pu && judge(pf, &claimedP);
  if (acceptableP && adjust(pf, claimedP)) {
    takenP = true;
    // The alternate was tried first, so at this point the primary replaces it only by preference.
    // The comparison of claimed blocks further down can still reverse the choice.
    if (!takenA || mPreferPrimaryForks) {
      take(pf);
      inOutput = InOutput::Primary;
    }
  }
  const bool ignored = mPrimaryStatus == kIgnoredCopy || mAlternateStatus == kIgnoredCopy;
  // With two acceptable forks and no preference, the one that claims more blocks wins: 400 in the
  // primary beats 300 in the alternate. On a tie the choice made above stands.
  if (acceptableA && acceptableP && !ignored) {
    if (mPreferPrimaryForks || (!takenA && !takenP)) {
      take(pf);
      inOutput = InOutput::Primary;
    } else if (claimedP > claimedA) {
      take(pf);
      inOutput = InOutput::Primary;
    } else if (claimedA > claimedP) {
      take(af);
      inOutput = InOutput::Alternate;
    }
  }
  if (inOutput == InOutput::None) {
    const bool blocks = (pu && ExtentRecordHasBlocks(pf.extents)) || (au && ExtentRecordHasBlocks(af.extents));
    return blocks ? kOptionalForkErr : kForkWithoutBlocksErr;
  }
  if (!ignored) {
    if (!tookSubCode) sendSubCode();
    // The alternate's fork in place of a usable primary's is a repair; in place of a primary
    // that could not be used it is merely the alternate's field.
    if (inOutput == InOutput::Alternate && pu) mRepaired = 1;
  }
  return 0;
}

// Recreates only the header's fork record; no tree is written. It applies to an empty extents fork
// with blocks of at most 4096 bytes and an allocation file that starts at block 1, and returns
// false without changing the output when a condition fails.
bool VolumeInfoValidatorClass::RebuildExtentsFile() {
  uint8_t* out = mOutput->bytes;
  HFSPlusForkData extents = LoadHFSPlusForkData(out + vhdr::kExtentsFile);
  const HFSPlusForkData allocation = LoadHFSPlusForkData(out + vhdr::kAllocationFile);
  const HFSPlusForkData catalog = LoadHFSPlusForkData(out + vhdr::kCatalogFile);
  const uint32_t blockSize = LoadU32(out + vhdr::kBlockSize);
  if (ExtentRecordHasBlocks(extents.extents) || blockSize == 0 || blockSize > 4096) return false;
  // The clump size gives the new file's length. The first nonzero value counts: output, primary,
  // alternate, then the catalog's clump size. It must be a whole number of blocks.
  uint32_t clump = extents.clumpSize;
  if (clump == 0 && mPrimaryStatus == 0)
    clump = LoadU32(mPrimary.bytes + vhdr::kExtentsFile + hfsplusfork::kClumpSize);
  if (clump == 0 && mAlternateStatus == 0)
    clump = LoadU32(mAlternate.bytes + vhdr::kExtentsFile + hfsplusfork::kClumpSize);
  if (clump == 0) clump = catalog.clumpSize;
  const uint32_t clumpBlocks = clump / blockSize;
  if (clump == 0 || clumpBlocks == 0 || clump % blockSize != 0) return false;
  const HFSPlusExtentDescriptor& first = allocation.extents[0];
  if (first.startBlock != 1 || first.blockCount == 0) return false;
  // The new file lies right behind the allocation file's first extent and must end before
  // the catalog begins.
  const uint64_t start = uint64_t(first.startBlock) + first.blockCount;
  // With the allocation file at block 1 for 8 blocks the new file starts at 9. A 65536-byte clump
  // at 4096 per block needs 16 blocks, so the catalog may not start before 25.
  if (uint64_t(catalog.extents[0].startBlock) < start + clumpBlocks) return false;
  ClearForkData(extents);
  extents.logicalSize = clump;
  extents.clumpSize = clump;
  extents.totalBlocks = clumpBlocks;
  extents.extents[0] = HFSPlusExtentDescriptor{uint32_t(start), clumpBlocks};
  StoreHFSPlusForkData(out + vhdr::kExtentsFile, extents);
  if (!mExtentSizesReported) {
    mExtentSizesReported = 1;
    ReportField(vfield::kTreeSizes);
  }
  if (!mExtentsForkReported) {
    mExtentsForkReported = 1;
    ReportField(vfield::kExtentsFile);
  }
  mRepaired = 1;
  WriteLogMessage("VV: %s extents file rebuilt at block %u.\n", Label(), unsigned(start));
  return true;
}

// Tries the three required forks with both copies, then with the primary ignored, then with the
// alternate ignored, until a set has no overlaps. The retries make sense only if both copies are
// usable. The status of the last attempt remains, and the two optional forks follow afterwards.
StatusCode VolumeInfoValidatorClass::ChooseSpecialForks() {
  const StatusCode savedPrimary = mPrimaryStatus, savedAlternate = mAlternateStatus;
  const bool bothUsable = savedPrimary == 0 && savedAlternate == 0;
  const int attempts = bothUsable ? 3 : 1;
  auto mapStatus = [](StatusCode s, StatusCode damaged, StatusCode missing) {
    return s == kOptionalForkErr ? damaged : s == kForkWithoutBlocksErr ? missing : s;
  };
  for (int attempt = 0; attempt < attempts; ++attempt) {
    mStatus = 0;
    mPrimaryStatus = attempt == 1 ? kIgnoredCopy : savedPrimary;
    mAlternateStatus = attempt == 2 ? kIgnoredCopy : savedAlternate;
    StatusCode s = ChooseForkData(vhdr::kAllocationFile, true, vfield::kAllocationFile, &mAllocationForkReported);
    if (s != 0) {
      mStatus = mapStatus(s, kAllocationForkErr, kAllocationFileEmptyErr);
      continue;
    }
    s = ChooseForkData(vhdr::kCatalogFile, true, vfield::kCatalogFile, &mCatalogForkReported);
    if (s != 0) {
      mStatus = mapStatus(s, kCatalogForkErr, kCatalogFileEmptyErr);
      continue;
    }
    // The extents file comes after the other two because RebuildExtentsFile reads the allocation
    // and catalog forks from the output to place it.
    s = ChooseForkData(vhdr::kExtentsFile, true, vfield::kExtentsFile, &mExtentsForkReported);
    if (s != 0) {
      if (RebuildExtentsFile() && s == kForkWithoutBlocksErr) s = 0;
      if (s != 0) {
        mStatus = mapStatus(s, kExtentsForkErr, kExtentsFileEmptyErr);
        continue;
      }
    }
    mStatus = CheckForkOverlaps();
    if (mStatus == 0) break;
  }
  // The attempts overwrite the copy statuses to hide one copy. They must be put back before the
  // optional forks are chosen and before the caller sees them.
  mPrimaryStatus = savedPrimary;
  mAlternateStatus = savedAlternate;
  if (mStatus == kForkOverlapErr) {
    const HFSPlusForkData catalog = LoadHFSPlusForkData(mOutput->bytes + vhdr::kCatalogFile);
    int used = 0;
    for (const auto& e : catalog.extents) used += e.blockCount != 0;
    // One overlap is tolerated: a catalog with a single extent starting at block 0 in a header
    // whose last-mounted tag is 'fsck'. This returns before the optional forks are chosen.
    if (used == 1 && catalog.extents[0].startBlock == 0 && catalog.extents[0].blockCount != 0 &&
        LoadU32(mOutput->bytes + vhdr::kLastMountedVersion) == kTagFsck) {
      mStatus = 0;
      WriteLogMessage("Directory overlapping itself. Cat 0.\n");
      return 0;
    }
  }
  if (mStatus != 0) return mStatus;

  uint8_t attributesReported = 0, startupReported = 0;
  for (auto [off, field, flag] : {std::tuple{vhdr::kAttributesFile, vfield::kAttributesFile, &attributesReported},
                                  std::tuple{vhdr::kStartupFile, vfield::kStartupFile, &startupReported}}) {
    if (mDropOptionalForks) {
      memset(mOutput->bytes + off, 0, hfsplusfork::kSize);
      continue;
    }
    const StatusCode s = ChooseForkData(off, false, field, flag);
    // A damaged optional fork is emptied and reported, and its status is kept, but the loop goes
    // on to the next fork. An optional fork without blocks is no error.
    if (s == kOptionalForkErr) {
      memset(mOutput->bytes + off, 0, hfsplusfork::kSize);
      if (!*flag) {
        *flag = 1;
        ReportField(field);
      }
      if (mStatus == 0) mStatus = s;
    }
  }
  // The check runs again now that the optional forks are in place; an earlier status takes
  // precedence over its result.
  const StatusCode overlap = CheckForkOverlaps();
  if (mStatus == 0) mStatus = overlap;
  return mStatus;
}

StatusCode VolumeInfoValidatorClass::CheckForkOverlaps() {
  const uint32_t total = LoadU32(mOutput->bytes + vhdr::kTotalBlocks);
  ExtentOwnerMap map;
  StatusCode status = map.Init(false, total);
  if (status != 0) return status;
  struct Owner {
    size_t offset;
    uint32_t fileID;
    bool required;
  };
  // All forks share one map, so a block used twice fails for the later owner. The startup file
  // stands last so that it, and not a file the volume needs, loses a conflict.
  const Owner owners[] = {{vhdr::kAllocationFile, 6, true}, {vhdr::kExtentsFile, 3, true},
                          {vhdr::kCatalogFile, 4, true},    {vhdr::kAttributesFile, 8, false},
                          {vhdr::kStartupFile, 7, false}};
  StatusCode result = 0;
  for (const Owner& o : owners) {
    const HFSPlusForkData fork = LoadHFSPlusForkData(mOutput->bytes + o.offset);
    if (o.required && !ExtentRecordHasBlocks(fork.extents)) return kSpecialFileNoExtentErr;
    if (ClaimFork(map, fork, o.fileID, nullptr)) continue;
    // An overlapping startup file is emptied and reported instead of failing the header. Other
    // overlaps set the result, yet the loop continues so that the startup file is still examined.
    if (o.offset == vhdr::kStartupFile) {
      memset(mOutput->bytes + o.offset, 0, hfsplusfork::kSize);
      ReportField(vfield::kStartupFile);
      continue;
    }
    if (result == 0) result = kForkOverlapErr;
  }
  return result;
}

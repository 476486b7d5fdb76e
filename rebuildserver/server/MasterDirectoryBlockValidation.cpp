// Part of VolumeInfoValidatorClass: the master directory block.
// Assembling an HFS master directory block field by field from the usable primary and
// alternate copies, for a plain HFS volume and for an HFS wrapper around an HFS Plus volume,
// whose geometry must fit the embedded volume's allocation block size found first.
#include <algorithm>
#include <cstring>

#include "RebuildServer.h"
#include "protocol/ValidatorStatusCodes.h"
#include "VolumeInfoValidatorClass.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "core/ProgressUpdater.h"
#include "hfs/BitmapBits.h"
#include "hfs/ExtentRecords.h"
#include "hfs/HFSDates.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "host/MediaRegistry.h"
#include "names/PascalStrings.h"
#include "volume/ExtentOwnerMap.h"

namespace {

// In seconds, as HFS dates count: 2 × 365 × 86400. BuildMasterDirectoryBlock adds it to the
// current local time, so a date up to two years ahead still counts as plausible and a clock set
// somewhat wrong does not cost the volume its dates.
constexpr uint32_t kDateSlack = 63072000;
constexpr uint32_t kMaxWrapperBlockSize = 0x1D20000;
constexpr uint32_t kMaxClumpSize = 0x3880000;
constexpr uint32_t kChoiceOwnerID = 69;
constexpr size_t kMaxVolumeNameLength = 27;
constexpr uint32_t kProgressStrings = 2001;
constexpr uint32_t kSearchingString = 19;
constexpr uint32_t kValidatingString = 7;
constexpr const char* kDamagedDiskKey = "DamagedDiskName";
constexpr const char* kDamagedDiskFallback = "Damaged Disk";

// A zero divisor gives 0 instead of a trap, so a caller must be content with 0 as the answer. The
// sum a + b - 1 has to stay inside 64 bits, which sector counts and block sizes do.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// v & (v - 1) clears the lowest set bit, so the result is 0 just for powers of two: 4096 & 4095 is
// 0, while 6144 & 6143 leaves 4096. The range runs from one 512-byte sector to 1 MiB.
bool IsPowerOfTwoBlockSize(uint32_t v) { return v >= 512 && v <= 1048576 && (v & (v - 1)) == 0; }

// The name is a Pascal string: the length is in the first byte and the text follows without a
// terminator. The length is tested first because memchr then reads that many bytes. A colon is
// refused since HFS uses it as the path separator.
bool IsValidVolumeName(const uint8_t* name) {
  if (name[0] < 1 || name[0] > kMaxVolumeNameLength) return false;
  return memchr(name + 1, ':', name[0]) == nullptr;
}

// Marks the record's extents in the map under one owner and fails at the first one the map
// refuses, for instance because its blocks are taken. File blocks run on from extent to extent, so
// lengths 5 and 3 are entered at file blocks 0 and 5. Extents entered before a refusal stay in the
// map, so a map is of no further use after false.
bool ClaimHFSRecord(ExtentOwnerMap& map, const HFSExtentRecord& record, uint32_t owner) {
  uint32_t fileBlock = 0;
  for (const auto& e : record) {
    if (e.blockCount == 0) continue;
    if (map.AssignExtent(HFSPlusExtentDescriptor{e.startBlock, e.blockCount}, owner, 0, fileBlock) != 0) return false;
    fileBlock += e.blockCount;
  }
  return true;
}

}  // namespace

// Looks forward for the embedded volume's header where the wrapper's fields place it, then near
// the expected end for its alternate header, and returns the block size found. It leaves two
// results behind for later steps: mEmbeddedStartLimit, which ChooseEmbeddedStart tests against,
// and mHighestAlternateSector, from which AssembleEmbeddedExtent derives the extent's length. It
// therefore has to run before both.
uint32_t VolumeInfoValidatorClass::FindEmbeddedBlockSize() {
  uint64_t n = 0;
  if (DeviceSectorCount(&n) != 0) n = 0;
  mEmbeddedStartLimit = kEmbeddedStartLimit;
  // The smallest plausible wrapper block size in bytes. An HFS block count has 16 bits, so a block
  // must cover about 1/65536 of the device: n sectors × 512 / 65536 is n / 128, rounded down to a
  // sector multiple. A 2 GiB device has 4194304 sectors, which gives 32768.
  const uint64_t m = (n / 128) & ~uint64_t(511);
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint8_t* p = mPrimary.bytes;
  const uint8_t* a = mAlternate.bytes;
  auto validW = [&](uint32_t v) { return v != 0 && v % 512 == 0 && v >= m && v <= kMaxWrapperBlockSize; };
  uint64_t wb = 0;
  // The primary's size is preferred, then the alternate's, then one step above the minimum. With
  // no usable size and an unknown device length wb stays 0, sb is 0 too, and the placed look-ups
  // below are skipped in favour of the search.
  if (pu && validW(LoadU32(p + mdb::kAlBlkSiz))) wb = LoadU32(p + mdb::kAlBlkSiz);
  else if (au && validW(LoadU32(a + mdb::kAlBlkSiz))) wb = LoadU32(a + mdb::kAlBlkSiz);
  else if (n != 0) wb = m + 512;
  const uint64_t sb = wb / 512;
  auto firstSectorOK = [](uint16_t v) { return v >= 4 && v <= 24; };
  const uint16_t pSt = LoadU16(p + mdb::kAlBlSt), aSt = LoadU16(a + mdb::kAlBlSt);
  uint64_t f = 4;
  if (pu && firstSectorOK(pSt)) f = pSt;
  else if (au && firstSectorOK(aSt)) f = aSt;

  VolumeInfoBlock found{};
  uint8_t scratch[512];
  uint32_t candidateBlockSize = 0;
  bool expectedKnown = false;
  uint64_t expectedAlternate = 0;
  // Tries one position for the embedded volume. It also works out where the alternate header
  // should be, the second-last sector of the extent, for the backward search further down. With
  // offset 56, 8 sectors per block and 1000 blocks that is 56 + 8000 - 2 = 8054. The subtraction
  // is guarded so that a tiny sum cannot wrap.
  auto tryCandidate = [&](uint64_t offset, uint16_t count) {
    expectedKnown = true;
    expectedAlternate = offset + sb * count >= 2 ? offset + sb * count - 2 : 0;
    uint64_t sector = 0;
    if (FindVolumeHeaderFrom(offset, Device(), &found, scratch, &sector, 26) == 0) {
      candidateBlockSize = LoadU32(found.bytes + vhdr::kBlockSize);
      return true;
    }
    return false;
  };
  const uint16_t pStart = LoadU16(p + mdb::kEmbedExtent + hfsext::kStartBlock);
  const uint16_t aStart = LoadU16(a + mdb::kEmbedExtent + hfsext::kStartBlock);
  const uint16_t pCount = LoadU16(p + mdb::kEmbedExtent + hfsext::kBlockCount);
  const uint16_t aCount = LoadU16(a + mdb::kEmbedExtent + hfsext::kBlockCount);
  bool foundOne = false;
  if (sb != 0) {
    // When both copies name the same start there is one place to look. Otherwise the alternate's
    // start is tried first, and the primary's only if that fails and the start lies within the
    // limit.
    if (pu && au && pStart == aStart && pStart != 0) {
      foundOne = tryCandidate(f + sb * pStart, pCount);
    } else {
      if (au && aStart != 0) {
        // The start block and the first block sector belong together, so the sector comes from the
        // same copy if it is plausible, then from the other copy, and last from the common value
        // f.
        const uint64_t first = firstSectorOK(aSt) ? aSt : (pu && firstSectorOK(pSt)) ? pSt : f;
        foundOne = tryCandidate(first + sb * aStart, aCount);
      }
      if (!foundOne && pu && pStart != 0 && pStart <= mEmbeddedStartLimit) {
        const uint64_t first = firstSectorOK(pSt) ? pSt : (au && firstSectorOK(aSt)) ? aSt : f;
        foundOne = tryCandidate(first + sb * pStart, pCount);
      }
    }
  }
  // No placed look-up succeeded, so the header is searched for from block 5 of a wrapper whose
  // blocks begin at sector 4, the lowest position the other checks here consider. The progress
  // display is switched to indeterminate for the search and must be switched back afterwards.
  if (!foundOne) {
    expectedKnown = n != 0;
    // The wrapper keeps its last two sectors for its own alternate block, so an embedded volume
    // that fills the rest ends at n - 2 and has its alternate header two sectors before that.
    if (n >= 4) expectedAlternate = n - 4;
    ProgressSetDeterminate(0);
    ProgressSetOperationString(kProgressStrings, kSearchingString);
    uint64_t sector = 0;
    if (FindVolumeHeaderFrom(5 * sb + 4, Device(), &found, scratch, &sector, 2048) == 0)
      candidateBlockSize = LoadU32(found.bytes + vhdr::kBlockSize);
    ProgressSetOperationString(kProgressStrings, kValidatingString);
    ProgressSetDeterminate(1);
  }
  uint32_t backwardBlockSize = 0;
  if (expectedKnown && n != 0) {
    // The backward search spans one and a half wrapper blocks, since wb / 1024 is half of sb, but
    // at least 256 sectors. A block size of 262144 gives 256 + 512 = 768; one of 33280 gives 32 +
    // 65 = 97 and is raised to 256. Progress text changes just for the longer searches.
    const uint64_t count = std::max<uint64_t>(wb / 1024 + sb, 256);
    VolumeInfoBlock newest{}, older{};
    uint64_t sector = 0;
    if (count > 256) {
      ProgressSetDeterminate(0);
      ProgressSetOperationString(kProgressStrings, kSearchingString);
    }
    // The sector is kept even if the block size found with it is not used, because
    // AssembleEmbeddedExtent needs it to check the extent's block count.
    if (FindNewestVolumeHeader(expectedAlternate, n - 1, count, Device(), &newest, scratch, &older, &sector) == 0) {
      mHighestAlternateSector = sector;
      backwardBlockSize = LoadU32(newest.bytes + vhdr::kBlockSize);
    }
    if (count > 256) {
      ProgressSetOperationString(kProgressStrings, kValidatingString);
      ProgressSetDeterminate(1);
    }
  }
  // The header found going forward wins over the one found from the end. Both sizes come off the
  // disk and must pass the power-of-two test before they are used, since AssembleGeometry divides
  // and rounds by this value.
  if (IsPowerOfTwoBlockSize(candidateBlockSize)) return candidateBlockSize;
  if (IsPowerOfTwoBlockSize(backwardBlockSize)) return backwardBlockSize;
  // From here on the size is a computed one and not read from a header, so the result counts as
  // repaired. 4096 is the last resort when the device's geometry cannot be had.
  mRepaired = 1;
  uint64_t blockCount = 0, sectorSize = 0;
  if (n != 0 && DeviceGeometry(&blockCount, &sectorSize) == 0 && sectorSize <= UINT32_MAX) {
    // No block size fits the device (0): the default stands.
    const uint32_t minimum = GetMinimumBlockSize(uint32_t(sectorSize), blockCount).blockSize;
    if (minimum != 0) return minimum;
  }
  return 4096;
}

// Called twice in a wrapper's run, by AssembleGeometry to probe for the header and by
// AssembleEmbeddedExtent to store the value; mEmbeddedExtentReported keeps that to one report. The
// result is 0 on failure, so the caller has to look at *status before using it.
uint16_t VolumeInfoValidatorClass::ChooseEmbeddedStart(bool /*wrapper*/, StatusCode* status) {
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint16_t ps = LoadU16(mPrimary.bytes + mdb::kEmbedExtent + hfsext::kStartBlock);
  const uint16_t as = LoadU16(mAlternate.bytes + mdb::kEmbedExtent + hfsext::kStartBlock);
  auto inLimit = [&](uint16_t v) { return v != 0 && v <= mEmbeddedStartLimit; };
  auto small = [](uint16_t v) { return v >= 5 && v <= 10; };
  auto report = [&](bool repaired) {
    if (!mEmbeddedExtentReported) {
      mEmbeddedExtentReported = 1;
      ReportField(vfield::kEmbeddedExtent);
    }
    if (repaired) mRepaired = 1;
  };
  *status = 0;
  // Agreement of two usable copies is accepted without the limit test. The limit applies to the
  // choices below, where the copies differ or just one is usable.
  if (pu && au && ps == as && ps != 0) return ps;
  if (pu && au && inLimit(ps) && inLimit(as) && (small(ps) || small(as))) {
    // Block 5 is preferred, whichever copy has it, then a start from 5 to 10, with the alternate
    // ahead of the primary. Primary 5 and alternate 7 give 5; 12 and 8 give 8; 6 and 9 give 9.
    const uint16_t v = as == 5 ? as : ps == 5 ? ps : small(as) ? as : ps;
    report(true);
    return v;
  }
  if (au && inLimit(as)) {
    report(true);
    return as;
  }
  if (pu && inLimit(ps)) {
    report(false);
    return ps;
  }
  *status = kEmbeddedExtentErr;
  return 0;
}

// Settles block size, first block sector and bitmap start together, because each is judged against
// the others and the device length. The three are stored at the very end, so an error return
// leaves the output's fields as they were. The later steps read the block size and first sector
// from the output, so this step comes before them.
StatusCode VolumeInfoValidatorClass::AssembleGeometry(bool wrapper) {
  uint8_t* out = mOutput->bytes;
  uint64_t n = 0;
  StatusCode status = DeviceSectorCount(&n);
  if (status != 0) return status;
  if (mStatus != 0) return 0;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint8_t* p = mPrimary.bytes;
  const uint8_t* a = mAlternate.bytes;
  const uint64_t base = ((n / 128) & ~uint64_t(511)) + 512;
  // h is the expected block size, l the expected first block sector and u the highest first sector
  // still accepted. The 19 is the bitmap's start at sector 3 plus 16 sectors, enough bits for
  // 65535 blocks.
  uint64_t h = base, l = 0, u = 19;
  if (!wrapper) {
    // One bitmap sector holds 4096 bits, one per block, and the bitmap starts at sector 3. For
    // 4194304 sectors h is 33280, or 65 sectors; 64527 blocks need 16 bitmap sectors, so l is 19.
    l = CeilDiv(n / (h / 512), 4096) + 3;
  } else {
    const uint64_t eb = std::max<uint32_t>(mEmbeddedBlockSize, 512);
    const uint64_t e = eb / 512;
    // In a wrapper both the block size and the first block sector are rounded up to whole embedded
    // blocks, so the embedded volume lies aligned. With 4096-byte embedded blocks on 4194304
    // sectors, h goes from 33280 to 36864; the bitmap then takes 15 sectors, and 3 + 15 = 18 is
    // rounded up to l = 24.
    h = CeilDiv(base, eb) * eb;
    l = ((e + CeilDiv(n / (h / 512), 4096) + 2) / e) * e;
    u = std::max<uint64_t>(24, (18 / e + 1) * e);
  }
  // drAlBlSt.
  const uint16_t pSt = LoadU16(p + mdb::kAlBlSt), aSt = LoadU16(a + mdb::kAlBlSt);
  const bool stDiffer = pu && au && pSt != aSt;
  uint16_t alBlSt = 0;
  // An exact match with the expected sector wins from either copy before a merely plausible value
  // is considered. An alternate that matches therefore beats a primary that is only in range. A
  // primary value that is taken while the alternate disagrees is reported but not counted as
  // repaired.
  if (pu && pSt == l) {
    alBlSt = pSt;
    if (stDiffer) ReportField(vfield::kFirstBlockSector);
  } else if (au && aSt == l) {
    alBlSt = aSt;
    ReportField(vfield::kFirstBlockSector);
    mRepaired = 1;
  } else if (pu && pSt >= 4 && pSt <= u) {
    alBlSt = pSt;
    if (stDiffer) ReportField(vfield::kFirstBlockSector);
  } else if (au && aSt >= 4 && aSt <= u) {
    alBlSt = aSt;
    ReportField(vfield::kFirstBlockSector);
    mRepaired = 1;
  } else {
    return kNoHFSHeaderErr;
  }
  // drAlBlkSiz.
  const uint32_t pSz = LoadU32(p + mdb::kAlBlkSiz), aSz = LoadU32(a + mdb::kAlBlkSiz);
  const bool szDiffer = pu && au && pSz != aSz;
  uint32_t alBlkSiz = 0;
  if (pu && pSz == h) {
    alBlkSiz = pSz;
    if (szDiffer) ReportField(vfield::kBlockSize);
  } else if (au && aSz == h) {
    alBlkSiz = aSz;
    ReportField(vfield::kBlockSize);
    mRepaired = 1;
  } else {
    uint64_t m = base;
    // A block count of 0xFFFF is the format's maximum. Such a volume may use blocks one sector
    // smaller than the device length calls for and leave the tail of the device uncovered, so the
    // lower bound is relaxed by 512.
    if ((pu && LoadU16(p + mdb::kNmAlBlks) == 0xFFFF) || (au && LoadU16(a + mdb::kNmAlBlks) == 0xFFFF)) m -= 512;
    auto valid = [&](uint32_t v) { return v != 0 && v % 512 == 0 && v >= m && v <= kMaxWrapperBlockSize; };
    if (pu && valid(pSz)) {
      alBlkSiz = pSz;
      if (szDiffer) ReportField(vfield::kBlockSize);
    } else if (au && valid(aSz)) {
      alBlkSiz = aSz;
      ReportField(vfield::kBlockSize);
      mRepaired = 1;
    } else {
      return kNoHFSHeaderErr;
    }
  }
  const uint64_t s = alBlkSiz / 512;
  // A wrapper whose first block sector is not where it is expected: the expected one wins when
  // only it leads to the embedded volume's header.
  if (wrapper && alBlSt != l) {
    StatusCode startStatus = 0;
    const uint16_t e = ChooseEmbeddedStart(true, &startStatus);
    if (startStatus != 0) {
      // The failure goes into mStatus while this function carries on and may still return 0.
      // BuildMasterDirectoryBlock tests both values before its next step, so the run stops there.
      mStatus = startStatus;
    } else {
      VolumeInfoBlock probe{};
      uint64_t sector = 0;
      StatusCode first = FindVolumeHeaderFrom(alBlSt + e * s, Device(), &probe, nullptr, &sector, 1);
      // A read error is not a miss: the sector chosen above is then kept. Only a completed look
      // without an HFS Plus signature at that place leads to the second probe. With first sectors
      // 20 and 24, start block 5 and 72 sectors per block, the probes are at 380 and 384.
      const bool firstMissed =
          (first == 0 || first == kNoHFSHeaderErr) && LoadU16(probe.bytes) != kSignatureHFSPlus;
      if (firstMissed) {
        VolumeInfoBlock other{};
        if (FindVolumeHeaderFrom(l + e * s, Device(), &other, nullptr, &sector, 1) == 0 &&
            LoadU16(other.bytes) == kSignatureHFSPlus) {
          alBlSt = uint16_t(l);
          ReportField(vfield::kFirstBlockSector);
          mRepaired = 1;
        }
      }
    }
  }
  // drVBMSt.
  const uint16_t pBm = LoadU16(p + mdb::kVBMSt), aBm = LoadU16(a + mdb::kVBMSt);
  const bool bmDiffer = pu && au && pBm != aBm;
  uint16_t vbmSt = 0;
  // Sector 3, straight after the master directory block, is the usual place and is accepted
  // without further tests. Another start must leave room for the whole bitmap before the first
  // allocation block.
  if (pu && pBm == 3) {
    vbmSt = 3;
    if (bmDiffer) ReportField(vfield::kBitmapStart);
  } else if (au && aBm == 3) {
    vbmSt = 3;
    ReportField(vfield::kBitmapStart);
    mRepaired = 1;
  } else {
    const uint64_t inner = CeilDiv(n / s, 4096);
    // b is the number of bitmap sectors needed once the bitmap itself and five further sectors are
    // taken off the device length. The test on n keeps the unsigned subtraction from wrapping.
    // With 4194304 sectors and 65 per block b is 16, so a bitmap at sector 4 needs a first block
    // sector of at least 20.
    const uint64_t b = n > inner + 5 ? CeilDiv((n - inner - 5) / s, 4096) : 0;
    if (pu && pBm >= 3 && pBm + b <= alBlSt) {
      vbmSt = pBm;
      if (bmDiffer) ReportField(vfield::kBitmapStart);
    } else if (au && aBm >= 3 && aBm + b <= alBlSt) {
      vbmSt = aBm;
      ReportField(vfield::kBitmapStart);
      mRepaired = 1;
    } else {
      return kNoHFSHeaderErr;
    }
  }
  StoreU16(out + mdb::kVBMSt, vbmSt);
  StoreU32(out + mdb::kAlBlkSiz, alBlkSiz);
  StoreU16(out + mdb::kAlBlSt, alBlSt);
  return 0;
}

StatusCode VolumeInfoValidatorClass::AssembleVolumeName() {
  uint8_t* out = mOutput->bytes + mdb::kVN;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint8_t* pn = mPrimary.bytes + mdb::kVN;
  const uint8_t* an = mAlternate.bytes + mdb::kVN;
  // The field is cleared at its full 28 bytes, length byte included, so that no bytes of an
  // earlier name remain behind a shorter one.
  memset(out, 0, kMaxVolumeNameLength + 1);
  if (pu && IsValidVolumeName(pn)) {
    CopyPString(pn, out, kMaxVolumeNameLength);
    return 0;
  }
  if (au && IsValidVolumeName(an)) {
    CopyPString(an, out, kMaxVolumeNameLength);
    ReportField(vfield::kVolumeName);
    return 0;
  }
  char text[256] = {};
  StatusCode status = mLocalize ? mLocalize(kDamagedDiskKey, text, sizeof text) : kLocalizedStringErr;
  if (status != 0 || text[0] == '\0') snprintf(text, sizeof text, "%s", kDamagedDiskFallback);
  CStringToPStringInPlace(text);
  // After the conversion the first byte is the length. Lowering it cuts a long localized name to
  // what the field can hold.
  if (uint8_t(text[0]) > kMaxVolumeNameLength) text[0] = char(kMaxVolumeNameLength);
  CopyPString(reinterpret_cast<const uint8_t*>(text), out, kMaxVolumeNameLength);
  ReportField(vfield::kVolumeName);
  return status;
}

// Needs the block size already in the output and does nothing while that is 0. One report covers
// both trees, however many of the two values were replaced.
void VolumeInfoValidatorClass::AssembleTreeClumpSizes(bool wrapper) {
  uint8_t* out = mOutput->bytes;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint32_t w = LoadU32(out + mdb::kAlBlkSiz);
  if (w == 0) return;
  uint64_t n = 0;
  DeviceSectorCount(&n);
  uint64_t d = 0;
  // The default for a wrapper is 4096 bytes rounded up to whole embedded blocks. For a plain
  // volume it is 1/128 of its size, since n × 512 / 128 is 4n. Either is then rounded up to whole
  // allocation blocks: 1048576 sectors give 4194304, which with blocks of 8704 becomes 482 × 8704
  // = 4195328.
  if (wrapper && mEmbeddedBlockSize != 0) d = CeilDiv(4096, mEmbeddedBlockSize) * mEmbeddedBlockSize;
  else d = (4 * n) & ~uint64_t(511);
  d = CeilDiv(d, w) * w;
  // A value beyond 32 bits is lowered to the largest multiple of the block size that fits, since
  // plain clipping would break the rule that a clump is whole blocks.
  if (d > UINT32_MAX) d = uint64_t(UINT32_MAX / w) * w;
  auto valid = [&](uint32_t v) { return v != 0 && v % 512 == 0 && v % w == 0; };
  auto acceptable = [&](uint32_t v) { return v == d || valid(v); };
  for (size_t off : {mdb::kXTClpSiz, mdb::kCTClpSiz}) {
    const uint32_t pv = LoadU32(mPrimary.bytes + off), av = LoadU32(mAlternate.bytes + off);
    if (pu && acceptable(pv)) {
      StoreU32(out + off, pv);
      continue;
    }
    // The value stays 0 when the alternate holds 0. ChooseHFSExtentRecords takes a zero extents
    // clump as not known and uses the catalog's instead.
    uint32_t value = 0;
    if (au && valid(av)) value = av;
    else if (av != 0) value = uint32_t(d);
    StoreU32(out + off, value);
    if (!mClumpSizesReported) {
      mClumpSizesReported = 1;
      ReportField(vfield::kTreeClumps);
    }
  }
}

// Reads the block count, block size and first block sector from the output, so those must have
// been settled before. The start comes from ChooseEmbeddedStart; the count is then chosen to agree
// with where the alternate volume header was found.
StatusCode VolumeInfoValidatorClass::AssembleEmbeddedExtent() {
  uint8_t* out = mOutput->bytes;
  StatusCode status = 0;
  const uint16_t start = ChooseEmbeddedStart(true, &status);
  if (status != 0) return status;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint16_t pc = LoadU16(mPrimary.bytes + mdb::kEmbedExtent + hfsext::kBlockCount);
  const uint16_t ac = LoadU16(mAlternate.bytes + mdb::kEmbedExtent + hfsext::kBlockCount);
  const uint32_t blocks = LoadU16(out + mdb::kNmAlBlks);
  const uint64_t s = LoadU32(out + mdb::kAlBlkSiz) / 512;
  const uint64_t alBlSt = LoadU16(out + mdb::kAlBlSt);
  int64_t x = 0;
  if (mHighestAlternateSector != 0 && s != 0 && mHighestAlternateSector >= alBlSt)
    x = int64_t((mHighestAlternateSector - alBlSt) / s) + 1 - start;
  auto fits = [&](uint16_t c) { return c != 0 && blocks >= start && c <= blocks - start; };
  auto report = [&](bool repaired) {
    if (!mEmbeddedExtentReported) {
      mEmbeddedExtentReported = 1;
      ReportField(vfield::kEmbeddedExtent);
      if (repaired) mRepaired = 1;
    }
  };
  uint32_t count = 0;
  // Counts that agree with the header's position come first, then those that merely stay inside
  // the wrapper. In both groups a value shared by the copies goes before the alternate's, and the
  // alternate's before the primary's.
  if (pu && au && pc == ac && fits(pc) && pc == x) {
    count = pc;
  } else if (au && fits(ac) && ac == x) {
    count = ac;
    report(false);
  } else if (pu && fits(pc) && pc == x) {
    count = pc;
    report(false);
  } else if (pu && au && pc == ac && fits(pc)) {
    count = pc;
  } else if (au && fits(ac)) {
    count = ac;
    report(false);
  } else if (pu && fits(pc)) {
    count = pc;
    report(false);
  } else if (blocks != 0 && start != 0 && blocks > start) {
    // Neither copy has a usable count, so the extent is taken to reach the wrapper's last block.
    count = blocks - start;
    const bool exact = int64_t(count) == x;
    if (x > int64_t(count)) count = uint32_t(std::min<int64_t>(x, 0xFFFF));
    report(!exact);
  } else {
    return kEmbeddedExtentErr;
  }
  StoreU16(out + mdb::kEmbedExtent + hfsext::kStartBlock, start);
  StoreU16(out + mdb::kEmbedExtent + hfsext::kBlockCount, uint16_t(count));
  return 0;
}

StatusCode VolumeInfoValidatorClass::AssembleTreeFileSize(size_t sizeOffset, size_t recordOffset,
                                                          StatusCode failure) {
  uint8_t* out = mOutput->bytes;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint32_t w = LoadU32(out + mdb::kAlBlkSiz);
  const uint32_t pv = LoadU32(mPrimary.bytes + sizeOffset), av = LoadU32(mAlternate.bytes + sizeOffset);
  auto multiple = [&](uint32_t v) { return v != 0 && w != 0 && v % w == 0; };
  // Two equal sizes in whole blocks are taken without a report, even if they differ from the sum
  // of the extents: the record here holds just the first three extents, and a file may go on in
  // the extents tree.
  if (pu && au && pv == av && multiple(pv)) {
    StoreU32(out + sizeOffset, pv);
    return 0;
  }
  const uint64_t sa = uint64_t(SumHFSExtentBlocks(LoadHFSExtentRecord(mAlternate.bytes + recordOffset))) * w;
  const uint64_t sp = uint64_t(SumHFSExtentBlocks(LoadHFSExtentRecord(mPrimary.bytes + recordOffset))) * w;
  auto report = [&](bool repaired) {
    if (!mExtentSizesReported) {
      mExtentSizesReported = 1;
      ReportField(vfield::kTreeSizes);
    }
    if (repaired) mRepaired = 1;
  };
  uint64_t value = 0;
  bool repaired = false;
  // A size equal to its own copy's extents is the strongest evidence, next a whole number of
  // blocks, and last the extent sum itself, which counts as a repair. At each level the alternate
  // goes first. Three blocks of 36864 bytes make 110592, so an alternate size of 110592 with such
  // extents is taken at once.
  if (au && av == sa && av != 0) value = av;
  else if (pu && pv == sp && pv != 0) value = pv;
  else if (au && multiple(av)) value = av;
  else if (pu && multiple(pv)) value = pv;
  else if (au && sa != 0 && (sa < 0xFFFFFFFF || mWrapperFound)) value = sa, repaired = true;
  else if (pu && sp != 0 && (sp < 0xFFFFFFFF || mWrapperFound)) value = sp, repaired = true;
  else return failure;
  report(repaired);
  StoreU32(out + sizeOffset, uint32_t(std::min<uint64_t>(value, UINT32_MAX)));
  return 0;
}

// Picks one copy's record whole; extents of the two are not mixed. It goes by mPrimaryStatus and
// mAlternateStatus, which ChooseHFSExtentRecords changes between tries to hide one copy.
StatusCode VolumeInfoValidatorClass::ChooseHFSExtentRecord(size_t recordOffset, uint32_t field, uint8_t* reported,
                                                           StatusCode damaged, StatusCode missing) {
  uint8_t* out = mOutput->bytes;
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const HFSExtentRecord pr = LoadHFSExtentRecord(mPrimary.bytes + recordOffset);
  const HFSExtentRecord ar = LoadHFSExtentRecord(mAlternate.bytes + recordOffset);
  // Cleared first, so on failure the output holds an empty record and not the one of an earlier
  // try.
  memset(out + recordOffset, 0, hfsext::kRecordSize);
  if (pu && au && HFSExtentRecordsEqual(pr, ar) && HFSExtentRecordHasBlocks(pr)) {
    StoreHFSExtentRecord(out + recordOffset, pr);
    return 0;
  }
  const uint32_t blocks = LoadU16(out + mdb::kNmAlBlks);
  const uint32_t w = LoadU32(out + mdb::kAlBlkSiz);
  auto acceptable = [&](const HFSExtentRecord& r) {
    if (!HFSExtentRecordHasBlocks(r) || !IsValidHFSExtentRecord(r, 3, blocks, w, 0x7FFFFFFF, 0)) return false;
    // A throwaway map shows whether the record's own extents overlap one another. Overlaps with
    // the other tree or the embedded volume are left to CheckHFSExtentOverlaps, which works on the
    // final choice.
    ExtentOwnerMap map;
    return map.Init(false, blocks) == 0 && ClaimHFSRecord(map, r, kChoiceOwnerID);
  };
  const bool aOK = au && acceptable(ar);
  const bool pOK = pu && acceptable(pr);
  bool alternateTaken = false;
  // Of two acceptable records the one with more blocks wins, and the alternate wins a tie: 40
  // against 40 takes the alternate, 41 in the primary takes the primary.
  if (aOK && pOK) alternateTaken = SumHFSExtentBlocks(ar) >= SumHFSExtentBlocks(pr);
  else if (aOK) alternateTaken = true;
  else if (!pOK) {
    // Tells a record that has extents but fails the tests from one with no extents at all, so that
    // the caller can handle an empty extents file differently from a damaged one.
    const bool any = (pu && HFSExtentRecordHasBlocks(pr)) || (au && HFSExtentRecordHasBlocks(ar));
    return any ? damaged : missing;
  }
  StoreHFSExtentRecord(out + recordOffset, alternateTaken ? ar : pr);
  // With a copy hidden for a retry, a difference between the copies says nothing, so the choice is
  // neither reported nor marked as repaired.
  const bool ignored = mPrimaryStatus == kIgnoredCopy || mAlternateStatus == kIgnoredCopy;
  if (!ignored) {
    if (!*reported) {
      *reported = 1;
      ReportField(field);
    }
    if (alternateTaken) mRepaired = 1;
  }
  return 0;
}

// Enters the embedded volume and both tree files in one map, so a block claimed twice shows up as
// a refused extent. It reads the output and not the copies, which means the block count, the
// embedded extent and both records must be stored by then.
StatusCode VolumeInfoValidatorClass::CheckHFSExtentOverlaps() {
  const uint8_t* out = mOutput->bytes;
  const uint32_t blocks = LoadU16(out + mdb::kNmAlBlks);
  ExtentOwnerMap map;
  StatusCode status = map.Init(false, blocks);
  if (status != 0) return status;
  if (mWrapperFound) {
    const uint16_t start = LoadU16(out + mdb::kEmbedExtent + hfsext::kStartBlock);
    const uint16_t count = LoadU16(out + mdb::kEmbedExtent + hfsext::kBlockCount);
    if (count == 0) return kEmbeddedExtentErr;
    if (map.AssignExtent(HFSPlusExtentDescriptor{start, count}, 5, 0, 0) != 0) return kForkOverlapErr;
  }
  for (auto [off, id] : {std::pair{mdb::kXTExtRec, 3u}, std::pair{mdb::kCTExtRec, 4u}}) {
    const HFSExtentRecord r = LoadHFSExtentRecord(out + off);
    if (!HFSExtentRecordHasBlocks(r)) return kSpecialFileNoExtentErr;
    if (!ClaimHFSRecord(map, r, id)) return kForkOverlapErr;
  }
  return 0;
}

// Tries up to three choices until one has no overlaps: with both copies, without the primary,
// without the alternate. With a single usable copy there is one try, as hiding it would leave
// nothing to choose from. The outcome is left in mStatus, and the copies' statuses are put back at
// the end because later code depends on them.
StatusCode VolumeInfoValidatorClass::ChooseHFSExtentRecords() {
  uint8_t* out = mOutput->bytes;
  const StatusCode savedPrimary = mPrimaryStatus, savedAlternate = mAlternateStatus;
  const int attempts = (savedPrimary == 0 && savedAlternate == 0) ? 3 : 1;
  const uint32_t w = LoadU32(out + mdb::kAlBlkSiz);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    mStatus = 0;
    mPrimaryStatus = attempt == 1 ? kIgnoredCopy : savedPrimary;
    mAlternateStatus = attempt == 2 ? kIgnoredCopy : savedAlternate;
    // The catalog comes first because the rescue of an empty extents record below relies on the
    // catalog's first start block.
    StatusCode s = ChooseHFSExtentRecord(mdb::kCTExtRec, vfield::kCatalogExtents, &mCatalogForkReported,
                                         kCatalogForkErr, kCatalogFileEmptyErr);
    if (s != 0) {
      mStatus = s;
      continue;
    }
    s = ChooseHFSExtentRecord(mdb::kXTExtRec, vfield::kExtentsExtents, &mExtentsForkReported, kExtentsForkErr,
                              kExtentsFileEmptyErr);
    HFSExtentRecord extents = LoadHFSExtentRecord(out + mdb::kXTExtRec);
    uint32_t clump = LoadU32(out + mdb::kXTClpSiz);
    if (clump == 0) clump = LoadU32(out + mdb::kCTClpSiz);
    const HFSExtentRecord catalog = LoadHFSExtentRecord(out + mdb::kCTExtRec);
    // An empty extents record can be rebuilt if the catalog begins exactly one clump into the
    // volume: the extents file is then taken to fill blocks 0 up to the catalog. With a clump of
    // 110592 and blocks of 36864 that is 3 blocks, so a catalog starting at block 3 gives the
    // extent {0, 3}.
    if (!HFSExtentRecordHasBlocks(extents) && clump != 0 && w != 0 && clump / w == catalog[0].startBlock &&
        clump / w <= 0xFFFF) {
      ClearHFSExtentRecord(extents);
      extents[0] = HFSExtentDescriptor{0, uint16_t(clump / w)};
      StoreHFSExtentRecord(out + mdb::kXTExtRec, extents);
      // The file size chosen earlier must match the rebuilt extent, so it becomes the clump size
      // as well.
      if (LoadU32(out + mdb::kXTFlSize) != clump) {
        StoreU32(out + mdb::kXTFlSize, clump);
        if (!mExtentSizesReported) {
          mExtentSizesReported = 1;
          ReportField(vfield::kTreeSizes);
        }
        mRepaired = 1;
      }
      // The rebuilt record settles the empty-file error; another error from the choice stands and
      // leads to the next try.
      if (s == kExtentsFileEmptyErr) s = 0;
      if (!mExtentsForkReported) {
        mExtentsForkReported = 1;
        ReportField(vfield::kExtentsExtents);
      }
      mRepaired = 1;
    }
    if (s != 0) {
      mStatus = s;
      continue;
    }
    mStatus = CheckHFSExtentOverlaps();
    if (mStatus == 0) break;
  }
  // Counted once as a fixed three steps, whatever number of tries was needed, so the progress
  // total does not depend on the damage.
  ProgressAddSteps(3);
  mPrimaryStatus = savedPrimary;
  mAlternateStatus = savedAlternate;
  return mStatus;
}

// Fills the output field by field in a fixed order, since later fields are judged by earlier ones:
// the block size bounds the clumps, and the block count bounds the extents. Failures arrive by two
// ways, the return value and mStatus. The tree sizes, the tree extents and the embedded extent
// report through mStatus alone, so a caller has to look at both.
StatusCode VolumeInfoValidatorClass::BuildMasterDirectoryBlock(bool wrapper) {
  if (!mOutput) return kParamErr;
  uint8_t* out = mOutput->bytes;
  if (wrapper) mEmbeddedBlockSize = FindEmbeddedBlockSize();
  StoreU16(out + mdb::kSigWord, kSignatureHFS);
  const bool pu = mPrimaryStatus == 0, au = mAlternateStatus == 0;
  const uint8_t* p = mPrimary.bytes;
  const uint8_t* a = mAlternate.bytes;
  StatusCode ret = 0;
  // Progress is counted even when the step is then skipped, so the bar reaches the same total
  // after an early failure. Once ret or mStatus is set, no further field is assembled.
  auto step = [&]() {
    ProgressAddSteps(1);
    return ret == 0 && mStatus == 0;
  };
  auto P16 = [&](size_t off) { return LoadU16(p + off); };
  auto A16 = [&](size_t off) { return LoadU16(a + off); };
  auto P32 = [&](size_t off) { return LoadU32(p + off); };
  auto A32 = [&](size_t off) { return LoadU32(a + off); };
  const bool both = pu && au;

  if (step()) ret = AssembleGeometry(wrapper);
  const uint32_t w = LoadU32(out + mdb::kAlBlkSiz);

  const uint32_t now = GetCurrentLocalHFSDate();
  const uint32_t limit = now + kDateSlack;
  if (step()) {
    const uint32_t cp = P32(mdb::kCrDate), ca = A32(mdb::kCrDate);
    // The current time is the last resort. The field is also reported when the primary's date is
    // used but a usable alternate disagrees.
    uint32_t v = now;
    if (pu && cp != 0 && cp < limit) {
      v = cp;
      if (au && ca != cp) ReportField(vfield::kCreateDate);
    } else {
      if (au && ca != 0 && ca < limit) v = ca;
      ReportField(vfield::kCreateDate);
    }
    StoreU32(out + mdb::kCrDate, v);
  }
  if (step()) {
    const uint32_t created = LoadU32(out + mdb::kCrDate);
    // A modification date before the creation date just settled is refused, which is why the
    // creation date is stored first.
    auto ok = [&](uint32_t v) { return v != 0 && v < limit && v >= created; };
    uint32_t v = now;
    if (pu && ok(P32(mdb::kLsMod))) {
      v = P32(mdb::kLsMod);
    } else {
      if (au && ok(A32(mdb::kLsMod))) v = A32(mdb::kLsMod);
      ReportField(vfield::kModifyDate);
    }
    StoreU32(out + mdb::kLsMod, v);
  }
  if (step()) {
    uint32_t v = 0;
    // Zero is accepted here, unlike in the two dates above, since a volume that has not been
    // backed up has no such date.
    if (pu && P32(mdb::kVolBkUp) < limit) v = P32(mdb::kVolBkUp);
    else if (au && A32(mdb::kVolBkUp) < limit) v = A32(mdb::kVolBkUp);
    StoreU32(out + mdb::kVolBkUp, v);
  }
  if (step()) {
    const uint16_t bad = wrapper ? 0x707E : 0x747E;
    uint16_t v = 0;
    bool defaulted = false;
    // Equal attributes are taken without the test for bad bits; that test decides only when the
    // copies differ or one is unusable.
    if (both && P16(mdb::kAtrb) == A16(mdb::kAtrb)) {
      v = P16(mdb::kAtrb);
    } else if (pu && (P16(mdb::kAtrb) & bad) == 0) {
      v = P16(mdb::kAtrb);
    } else if (au && (A16(mdb::kAtrb) & bad) == 0) {
      v = A16(mdb::kAtrb);
      ReportField(vfield::kAttributes);
    } else {
      v = wrapper ? 0 : 0x0800;
      defaulted = true;
      ReportField(vfield::kAttributes);
      mRepaired = 1;
    }
    if (wrapper) {
      if ((v & 0x0800) || !((v & 0x8000) && (v & 0x0200))) {
        // The mask clears the very bits the constant adds, and 0x0800 with them, so the addition
        // cannot carry. 0x0900 becomes 0x0100 and then 0x8700; the default of 0 becomes 0x8600.
        v = uint16_t((v & 0x71FF) + 0x8600);
        if (!defaulted) ReportField(vfield::kAttributes);
      }
    } else {
      v &= 0xFF7F;  // the software lock (0x8000) is the owner's choice and stays
    }
    v &= uint16_t(~0x1F);
    StoreU16(out + mdb::kAtrb, v);
  }
  // For values with no range to check: a usable primary wins silently, even over a differing
  // alternate. The alternate's value, or 0, is used and reported when the primary is unusable.
  auto simple16 = [&](size_t off, uint32_t field) {
    if (!step()) return;
    if (both && P16(off) == A16(off)) {
      StoreU16(out + off, P16(off));
    } else if (pu) {
      StoreU16(out + off, P16(off));
    } else {
      StoreU16(out + off, au ? A16(off) : 0);
      ReportField(field);
    }
  };
  simple16(mdb::kNmFls, vfield::kFileCounts);
  simple16(mdb::kAllocPtr, vfield::kNextAllocation);

  if (step()) {
    uint64_t n = 0;
    DeviceSectorCount(&n);
    uint32_t v = 0;
    bool report = false;
    bool repaired = false;
    if (both && P16(mdb::kNmAlBlks) == A16(mdb::kNmAlBlks)) {
      v = P16(mdb::kNmAlBlks);
    } else if (au) {
      // Where the copies disagree the alternate's count is taken, the reverse of most fields here.
      // The limit below applies to whichever count was chosen.
      v = A16(mdb::kNmAlBlks);
      report = repaired = true;
    } else {
      v = pu ? P16(mdb::kNmAlBlks) : 0;
      report = v != A16(mdb::kNmAlBlks);
    }
    const uint64_t s = w / 512;
    const uint64_t alBlSt = LoadU16(out + mdb::kAlBlSt);
    if (s != 0 && n > 2 + alBlSt) {
      // Blocks must fit between the first block sector and the device's last two sectors. With
      // 4194304 sectors, first sector 19 and 65 sectors per block, 4194283 / 65 gives at most
      // 64527 blocks. The check on n above prevents a wrapped subtraction and skips the limit when
      // the device length is unknown.
      const uint64_t cap = std::min<uint64_t>((n - 2 - alBlSt) / s, 0xFFFF);
      if (v > cap) {
        v = uint32_t(cap);
        report = repaired = true;
      }
    }
    if (repaired) mRepaired = 1;
    if (report && !mTotalBlocksReported) {
      mTotalBlocksReported = 1;
      ReportField(vfield::kTotalBlocks);
    }
    StoreU16(out + mdb::kNmAlBlks, uint16_t(v));
  }
  if (step()) {
    auto valid = [&](uint32_t v) { return v != 0 && w != 0 && v % w == 0 && v <= kMaxClumpSize; };
    if (both && P32(mdb::kClpSiz) == A32(mdb::kClpSiz) && valid(P32(mdb::kClpSiz))) {
      StoreU32(out + mdb::kClpSiz, P32(mdb::kClpSiz));
    } else if (pu && valid(P32(mdb::kClpSiz))) {
      StoreU32(out + mdb::kClpSiz, P32(mdb::kClpSiz));
    } else {
      // The default is four allocation blocks for a plain volume and one for a wrapper.
      StoreU32(out + mdb::kClpSiz, (au && valid(A32(mdb::kClpSiz))) ? A32(mdb::kClpSiz) : (wrapper ? w : 4 * w));
      ReportField(vfield::kClumpSize);
    }
  }
  if (step()) {
    // IDs below 16 are reserved by HFS, so the next free one cannot be lower. If neither copy
    // helps, the top of the range is stored, which is not below an ID that could be in use within
    // it.
    auto valid = [](uint32_t v) { return v >= 16 && v <= 0x7FFFFFFF; };
    if (both && P32(mdb::kNxtCNID) == A32(mdb::kNxtCNID) && P32(mdb::kNxtCNID) >= 16) {
      StoreU32(out + mdb::kNxtCNID, P32(mdb::kNxtCNID));
    } else if (pu && valid(P32(mdb::kNxtCNID))) {
      StoreU32(out + mdb::kNxtCNID, P32(mdb::kNxtCNID));
    } else if (au && valid(A32(mdb::kNxtCNID))) {
      StoreU32(out + mdb::kNxtCNID, A32(mdb::kNxtCNID));
      ReportField(vfield::kNextCatalogID);
    } else {
      StoreU32(out + mdb::kNxtCNID, 0x7FFFFFFF);
      ReportField(vfield::kNextCatalogID);
      mRepaired = 1;
    }
  }
  // With nonzero set, a zero in one copy gives way to the other copy's value, but a zero on which
  // both agree is accepted. The final 0 is a placeholder that counts as repaired.
  auto withDefault16 = [&](size_t off, uint32_t field, bool nonzero) {
    if (!step()) return;
    const uint16_t pv = P16(off), av = A16(off);
    if (both && pv == av) {
      StoreU16(out + off, pv);
    } else if (pu && (!nonzero || pv != 0)) {
      StoreU16(out + off, pv);
    } else if (au && (!nonzero || av != 0)) {
      StoreU16(out + off, av);
      ReportField(field);
    } else {
      StoreU16(out + off, 0);
      ReportField(field);
      mRepaired = 1;
    }
  };
  auto withDefault32 = [&](size_t off, uint32_t field, bool nonzero) {
    if (!step()) return;
    const uint32_t pv = P32(off), av = A32(off);
    if (both && pv == av) {
      StoreU32(out + off, pv);
    } else if (pu && (!nonzero || pv != 0)) {
      StoreU32(out + off, pv);
    } else if (au && (!nonzero || av != 0)) {
      StoreU32(out + off, av);
      ReportField(field);
    } else {
      StoreU32(out + off, 0);
      ReportField(field);
      mRepaired = 1;
    }
  };
  withDefault16(mdb::kFreeBks, vfield::kFreeBlocks, false);
  if (step()) ret = AssembleVolumeName();
  if (step()) StoreU16(out + mdb::kVSeqNum, pu ? P16(mdb::kVSeqNum) : au ? A16(mdb::kVSeqNum) : 0);
  if (step()) {
    // Zero and all ones are treated as unset; the count then starts at 1, without a report.
    auto ok = [](uint32_t v) { return v != 0 && v != UINT32_MAX; };
    StoreU32(out + mdb::kWrCnt, pu && ok(P32(mdb::kWrCnt)) ? P32(mdb::kWrCnt)
                                : au && ok(A32(mdb::kWrCnt)) ? A32(mdb::kWrCnt)
                                                             : 1);
  }
  if (step()) AssembleTreeClumpSizes(wrapper);
  withDefault16(mdb::kNmRtDirs, vfield::kRootFolders, false);
  withDefault32(mdb::kFilCnt, vfield::kFileCounts, true);
  withDefault32(mdb::kDirCnt, vfield::kFolderCount, true);
  if (step()) {
    if (pu) {
      memcpy(out + mdb::kFndrInfo, p + mdb::kFndrInfo, 32);
    } else {
      memcpy(out + mdb::kFndrInfo, a + mdb::kFndrInfo, 32);
      ReportField(vfield::kFinderInfo);
    }
  }
  if (step()) {
    if (wrapper) {
      const bool pHas = pu && IsHFSPlusFamilySignature(P16(mdb::kEmbedSigWord));
      const bool aHas = au && IsHFSPlusFamilySignature(A16(mdb::kEmbedSigWord));
      // The signature is written as HFS Plus whatever member of the family the copies name. A copy
      // lacking one is reported, but only a primary lacking it counts as a repair.
      StoreU16(out + mdb::kEmbedSigWord, kSignatureHFSPlus);
      if (!pHas || !aHas) {
        ReportField(vfield::kEmbeddedSignature);
        if (!pHas) mRepaired = 1;
      }
    } else {
      StoreU16(out + mdb::kEmbedSigWord, 0);
    }
  }
  if (step()) {
    if (wrapper) {
      mStatus = AssembleEmbeddedExtent();
    } else {
      // One 32-bit store clears both 16-bit halves of the extent, start and count.
      StoreU32(out + mdb::kEmbedExtent, 0);
    }
  }
  // The sizes precede the extent records because ChooseHFSExtentRecords may replace the extents
  // file's size when it rebuilds that record.
  if (step()) mStatus = AssembleTreeFileSize(mdb::kXTFlSize, mdb::kXTExtRec, kExtentsFileSizeErr);
  if (step()) mStatus = AssembleTreeFileSize(mdb::kCTFlSize, mdb::kCTExtRec, kCatalogFileSizeErr);
  if (step()) ChooseHFSExtentRecords();
  return ret;
}

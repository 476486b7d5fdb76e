// The user's meaning of a failed step's codes.
#include "StepMeanings.h"

#include "protocol/BuilderReportItems.h"
#include "protocol/BuilderStatusCodes.h"
#include "protocol/OverlapRepairStatusCodes.h"
#include "RebuildProgressView.h"
#include "protocol/ReplaceStatusCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "protocol/ValidatorStatusCodes.h"
#include "core/ByteOrder.h"
#include "RawDevice.h"

namespace {

// Turns the outcome of a rebuild into words for the user. Header bytes are judged against the
// device's size to give a volume shape. A failed step is then explained by that shape where the
// step depends on it, and otherwise by looking its codes up in a constant table. Separately,
// report entries are condensed into summary lines. Only the probe touches the device; the judging,
// the lookup and the summary work on their arguments alone, and nothing is kept between calls.
constexpr uint16_t kSignatureHFS = 0x4244;      // 'BD'
constexpr uint16_t kSignatureHFSPlus = 0x482B;  // 'H+'
constexpr uint16_t kSignatureHFSX = 0x4858;     // 'HX'
constexpr uint64_t kHeaderOffset = 1024;
constexpr StatusCode kBuildNoRoomErr = 2157;      // the builder found no room for a special file
constexpr StatusCode kNoReadableRecordErr = 12172;  // the special files held no readable record
constexpr StatusCode kTooNewVersionErr = 2187;    // a header version this program does not rebuild

// Both signatures are accepted wherever an HFS Plus header may stand, on the bare device or inside
// a wrapper, because the size fields read here lie at the same offsets in both.
bool IsHFSPlusSignature(uint16_t s) { return s == kSignatureHFSPlus || s == kSignatureHFSX; }

std::string Bytes(uint64_t n) { return std::to_string(n) + " bytes"; }

// The HFS Plus header's volume: block size times total blocks.
bool HFSPlusVolumeBytes(const uint8_t* header, uint64_t* bytes) {
  const uint32_t blockSize = LoadBE32(header + 40), totalBlocks = LoadBE32(header + 44);
  // The size must be a power of two of at least 512, which also rules out zero. 4096 & 4095 is 0
  // and passes; 6144 & 6143 is 4096 and fails. On failure *bytes is left as it was, so callers
  // must test the result first.
  if (blockSize < 512 || (blockSize & (blockSize - 1)) != 0) return false;
  *bytes = uint64_t(blockSize) * totalBlocks;
  return true;
}

// The text points at a string literal, so the table owns nothing and can be constexpr.
struct Meaning {
  StatusCode code;
  const char* text;
};

// The codes of the steps, each with what it means for the user.
constexpr Meaning kMeanings[] = {
    {kNoJournalHeaderErr, "no volume header was found, nor a journal to take one from"},
    {kImplausibleCopyErr, "the volume header gives an implausible block size or block count"},
    {kNotHFSHeaderErr, "not an HFS or HFS Plus volume"},
    {kEmbeddedExtentErr, "the HFS wrapper does not say where its HFS Plus volume lies"},
    {kOptionalForkErr, "the extents of the attributes or startup file are unusable"},
    {kAllocationForkErr, "the extents of the allocation file are unusable"},
    {kExtentsFileSizeErr, "the size of the extents file is unusable"},
    {kExtentsForkErr, "the extents of the extents file are unusable"},
    {kCatalogFileSizeErr, "the size of the catalog file is unusable"},
    {kCatalogForkErr, "the extents of the catalog file are unusable"},
    {kForkOverlapErr, "the special files' extents overlap"},
    {kExtentsFileEmptyErr, "the extents file is empty"},
    {kCatalogFileEmptyErr, "the catalog file is empty"},
    {kAllocationFileEmptyErr, "the allocation file is empty"},
    {kSpecialFileNoExtentErr, "a special file has no extent"},
    {kEmbeddedBeyondDeviceErr, "the HFS Plus volume in the wrapper reaches past the end of the device"},
    {kNotAWrapperErr, "the HFS wrapper is not one"},
    {kWrapperWithoutSystemFilesErr, "the HFS wrapper lacks its system files"},
    {kWrapperNoRoomErr, "the HFS wrapper has no room for its files"},
    {kTooNewVersionErr, "the volume header has a version this program does not rebuild"},
    {kBuildNoRoomErr, "no room on the volume for the rebuilt directory's files"},
    {kNoReadableRecordErr, "no readable directory record was found on the volume"},
    {kBuilderNoSpecialFileSpace, "no room on the volume for the rebuilt directory's files"},
    {kReplaceUnmountErr, "the volume could not be unmounted; nothing was written"},
    {kReplaceJournalNotEmptyErr, "the journal still holds transactions after its replay; nothing was written"},
    {kReplaceCopyIOErr, "a write to the disk failed (input/output error)"},
    {kReplaceWriteProtectedErr, "the disk is write-protected; nothing was written"},
    {kReplaceSafeCopyErr, "the rebuilt directory could not be written"},
    {kReplaceInPlaceErr,
     "the rebuilt directory could not be written in place; the volume is marked for checking: rebuild it again"},
    {kReplaceFinalWriteErr,
     "the new allocation bitmap could not be written; the volume is marked for checking: rebuild it again"},
    {kOverlapDiskFullErr, "no free space to give the overlapped files blocks of their own; they still share blocks"},
    {kOverlapRepairErr, "the overlapped files could not all be given blocks of their own"},
    {kIndexingRestoreErr, "the indexing folders could not be restored"},
    {kStepCancelledErr, "cancelled"},
    {kStepOutOfMemoryErr, "out of memory"},
    {kStepNotAvailableErr, "this build cannot run the step"},
};

}  // namespace

// Works from the outside in: enough bytes, a known signature, a plausible block size, then the
// volume's end against the device's. For a wrapper, the embedded extent and the inner volume are
// tested before the wrapper's own size, so the detail names the part that fails first. The results
// Unknown and Whole leave *detail untouched.
VolumeShape VolumeShapeOf(const uint8_t* start, size_t startBytes, uint64_t deviceBytes, const uint8_t* embedded,
                          std::string* detail) {
  if (startBytes < kHeaderOffset + 512) {
    *detail = "the device holds " + Bytes(deviceBytes) + ", too few for a volume header";
    // Below 1026 bytes not even the two signature bytes are present, so 1025 gives NotHFS. With
    // 1300 the signature is there but the 512-byte header is incomplete, which counts as cut
    // short.
    return startBytes < kHeaderOffset + 2 ? VolumeShape::NotHFS : VolumeShape::CutShort;
  }
  const uint8_t* header = start + kHeaderOffset;
  const uint16_t signature = LoadBE16(header);
  uint64_t volumeBytes = 0;
  if (IsHFSPlusSignature(signature)) {
    // An implausible block size gives no volume size to compare, so no shape is claimed and
    // StepMeaning falls back to the step's codes.
    if (!HFSPlusVolumeBytes(header, &volumeBytes)) return VolumeShape::Unknown;
  } else if (signature == kSignatureHFS) {
    const uint32_t blockSize = LoadBE32(header + 20);
    const uint64_t firstSector = LoadBE16(header + 28);
    const uint16_t blocks = LoadBE16(header + 18);
    // Classic HFS needs only a multiple of 512, not a power of two: 1536 passes here but would
    // fail in an HFS Plus header.
    if (blockSize < 512 || blockSize % 512 != 0) return VolumeShape::Unknown;
    // The allocation blocks, and the alternate master directory block and the sector after it.
    volumeBytes = firstSector * 512 + uint64_t(blocks) * blockSize + 1024;
    if (IsHFSPlusSignature(LoadBE16(header + 124))) {
      // The extent is a start block and a block count, both in the wrapper's allocation blocks,
      // which begin at firstSector. With first sector 16, block size 4096, start 10 and count
      // 1900, the end is 8192 + 1910 * 4096 = 7831552.
      const uint64_t embeddedEnd =
          firstSector * 512 + (uint64_t(LoadBE16(header + 126)) + LoadBE16(header + 128)) * blockSize;
      if (embeddedEnd > deviceBytes) {
        *detail = "its HFS wrapper places the HFS Plus volume up to byte " + std::to_string(embeddedEnd) +
                  ", the device holds " + Bytes(deviceBytes);
        return VolumeShape::CutShort;
      }
      uint64_t inner = 0;
      // The inner header is optional evidence: when it is null, lacks the signature or has a bad
      // block size, the verdict rests on the wrapper's figures alone.
      if (embedded && IsHFSPlusSignature(LoadBE16(embedded)) && HFSPlusVolumeBytes(embedded, &inner)) {
        // In the example above the inner volume starts at 8192 + 10 * 4096 = 49152.
        const uint64_t innerStart = firstSector * 512 + uint64_t(LoadBE16(header + 126)) * blockSize;
        if (innerStart + inner > deviceBytes) {
          *detail = "the HFS Plus volume in the wrapper takes " + Bytes(inner) + " from byte " +
                    std::to_string(innerStart) + ", the device holds " + Bytes(deviceBytes);
          return VolumeShape::CutShort;
        }
      }
    }
  } else {
    *detail = "no HFS or HFS Plus signature at byte 1024";
    return VolumeShape::NotHFS;
  }
  // A volume that ends exactly at the device's end still fits.
  if (volumeBytes > deviceBytes) {
    *detail = "its header gives " + Bytes(volumeBytes) + ", the device holds " + Bytes(deviceBytes);
    return VolumeShape::CutShort;
  }
  return VolumeShape::Whole;
}

VolumeShape ProbeVolumeShape(const std::string& deviceName, std::string* detail) {
  // A bare kernel name is required: "sda1" goes on, "/dev/sda1" gives Unknown before any device is
  // queried.
  if (deviceName.empty() || deviceName.find('/') != std::string::npos) return VolumeShape::Unknown;
  uint64_t deviceBytes = 0;
  uint32_t sectorSize = 0;
  uint8_t start[kHeaderOffset + 512] = {};
  uint8_t embedded[512] = {};
  // Stays negative when the geometry query fails, so that case and a failed read both end as
  // Unknown below.
  int64_t got = -1;
  bool haveEmbedded = false;
  if (QueryRawDeviceGeometry(deviceName.c_str(), &deviceBytes, &sectorSize) == 0) {
    got = ReadRawDeviceBytes(deviceName.c_str(), 0, start, sizeof start);
    const uint8_t* header = start + kHeaderOffset;
    // The wrapper fields are trusted only after a full read; a shorter one is left to
    // VolumeShapeOf, which judges by the count of bytes got.
    if (got == int64_t(sizeof start) && LoadBE16(header) == kSignatureHFS && IsHFSPlusSignature(LoadBE16(header + 124))) {
      // The inner volume keeps its header 1024 bytes past its own start, hence the last term: a
      // start of 49152 puts the header at 50176.
      const uint64_t at = uint64_t(LoadBE16(header + 28)) * 512 +
                          uint64_t(LoadBE16(header + 126)) * LoadBE32(header + 20) + kHeaderOffset;
      // The bounds test comes first, so no read is tried past the device's end.
      haveEmbedded = at + sizeof embedded <= deviceBytes &&
                     ReadRawDeviceBytes(deviceName.c_str(), at, embedded, sizeof embedded) == int64_t(sizeof embedded);
    }
  }
  if (got < 0) return VolumeShape::Unknown;
  return VolumeShapeOf(start, size_t(got), deviceBytes, haveEmbedded ? embedded : nullptr, detail);
}

std::string StepMeaning(const std::string& step, int32_t privateErr, int32_t osErr, VolumeShape shape,
                        const std::string& shapeDetail) {
  // A device that holds no volume, or one cut short, explains any failure of the steps that
  // read the volume's shape better than their codes do.
  if (step == "VIB1" || step == "Wrp1" || step == "BtrR") {
    // Unknown and Whole match neither test and fall through to the codes.
    if (shape == VolumeShape::NotHFS)
      return "not an HFS or HFS Plus volume" + (shapeDetail.empty() ? std::string() : " (" + shapeDetail + ")");
    if (shape == VolumeShape::CutShort)
      return "the volume is cut short" + (shapeDetail.empty() ? std::string() : " (" + shapeDetail + ")");
  }
  // The private code is tried before the system code, and the first matching entry wins.
  for (const Meaning& m : kMeanings)
    if (m.code == privateErr) return m.text;
  // The builder's own codes (3100 on) ride in the system code of 'BtrR'.
  if (osErr >= 3000 && osErr < 4000)
    for (const Meaning& m : kMeanings)
      if (m.code == osErr) return m.text;
  // An empty result tells the caller that only the bare codes can be shown.
  return "";
}

// One pass gathers flags and subjects, then the lines are built in a fixed order: room,
// journaling, shared files. The order of the reports affects only the order of the subjects.
std::vector<std::string> ReportSummaryLines(const std::vector<ReportLine>& reports, JournalOutcome journal) {
  std::vector<std::string> lines, shared;
  bool noRoom = false, journalingOff = false;
  for (const ReportLine& r : reports) {
    // A flag, not a count: repeated entries still give one line. The sub-code is needed because
    // the same message also carries the journaling notice.
    if (r.message == MessageCodeForItem(reportitem::kVolumeHeaderChanged.number) && r.subCode == kOverlapNoRoomSubCode) noRoom = true;
    if (r.message == MessageCodeForItem(reportitem::kVolumeHeaderChanged.number) && r.subCode == kJournalingOffSubCode)
      journalingOff = true;
    if (r.message == MessageCodeForItem(reportitem::kFileOverlap.number) && r.subCode == kOverlapStillSharedSubCode)
      shared.push_back(r.subject);
  }
  if (noRoom)
    lines.push_back("  overlapped files: the volume has too little free space to give them all blocks of their own; "
                    "after a write some would still share blocks (free space first, or accept that)");
  // The journal outcome matters only if a report says journaling was switched off; without one,
  // neither line appears.
  if (journalingOff && journal == JournalOutcome::SwitchedOnAgain)
    lines.push_back("  journaling: its journal could not be kept through the write-back; switched on again with an "
                    "empty journal");
  else if (journalingOff)
    lines.push_back("  journaling: switched off on the written volume; its journal could not be kept");
  // Without shared files the heading is left out too, so a count of 0 is not printed.
  if (!shared.empty()) {
    lines.push_back("  files still sharing blocks: " + std::to_string(shared.size()));
    for (const std::string& subject : shared) lines.push_back("    " + subject);
  }
  return lines;
}

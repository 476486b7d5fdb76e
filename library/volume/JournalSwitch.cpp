/*
 * Takes a journal out of a volume's two headers and later puts it back. Both directions read the
 * header and the places of its two copies into SwitchHeaders, edit the fields in memory and write
 * primary, then alternate. Switching off empties the journal before the headers stop naming it,
 * and leaves the info block and last-mounted version in the caller's record. Switching on takes
 * them from that record, writes the headers and only then checks the journal, putting the earlier
 * headers back if the check fails. The same record therefore goes through both calls, off first.
 */
#include "volume/JournalSwitch.h"

#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "hfs/JournalFormat.h"
#include "hfs/VolumeSignatures.h"
#include "io/DiskDevice.h"
#include "volume/JournalAccess.h"
#include "volume/VolumeHeaderLocation.h"

namespace {

constexpr uint32_t kSwitchUnmountedBit = 1u << 8;
constexpr uint32_t kSwitchBootInconsistentBit = 1u << 11;
constexpr uint32_t kSwitchJournaledBit = 1u << 13;
constexpr uint32_t kSwitchInconsistentBit = 1u << 14;
constexpr uint32_t kSwitchLastMountedUnjournaled = FourCC("10.0");

struct SwitchHeaders {
  VolumeInfoBlock header;
  uint64_t primary = 0;
  uint64_t alternate = 0;
};

StatusCode ReadSwitchHeaders(const DiskDevice& device, SwitchHeaders* headers) {
  const StatusCode status =
      ReadVolumeHeaderAndLocations(device, &headers->header, nullptr, &headers->primary, &headers->alternate);
  if (status != kNoErr) return status;
  return IsHFSPlusFamilySignature(VolumeInfoSignature(headers->header)) ? kNoErr : kNoHFSHeaderErr;
}

// Both copies, the primary first: a volume whose alternate was not written yet is still read
// by its primary.
StatusCode WriteSwitchHeaders(const DiskDevice& device, const SwitchHeaders& headers) {
  StatusCode status = WritePrimaryHeaderFor(headers.primary, device, &headers.header, nullptr);
  // The alternate is touched only once the primary is written, so a failed first write leaves it
  // as it was.
  if (status == kNoErr) status = WriteAlternateHeaderFor(headers.alternate, device, &headers.header, nullptr);
  return status;
}

// The info block's flags for a journal inside the volume; false for one on another device or an
// info block that cannot be read or makes no sense.
bool ReadInfoFlags(const DiskDevice& device, uint64_t infoSector, uint32_t* flags) {
  alignas(8) uint8_t sector[512];
  DiskDevice disk(device);
  if (disk.ReadSectors(sector, infoSector, 1, nullptr, false) != kNoErr) return false;
  *flags = LoadBE32(sector + jnlinfo::kFlags);
  // A bit outside kHighestFlags rejects the block. *flags is already filled in by then, so its
  // value counts only when the answer is true.
  return (*flags & ~jnlinfo::kHighestFlags) == 0 && (*flags & jnlinfo::kJournalInFS) != 0 &&
         (*flags & jnlinfo::kJournalOnOtherDevice) == 0;
}

// Whether the journal the volume's headers name is in the volume and empty, or still awaits
// its first use.
bool JournalIsEmptyAndInPlace(const DiskDevice& device) {
  JournalAccess journal(device);
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  if (!journal.GetJournalInfo(&infoBlock, &infoSector, &embedded)) return false;
  uint32_t flags = 0;
  if (!ReadInfoFlags(device, infoSector, &flags)) return false;
  // A journal awaiting its first use has no header to read yet, so this is answered before
  // ReadJournalHeader.
  if (flags & jnlinfo::kJournalNeedsInit) return true;
  bool external = false;
  return journal.ReadJournalHeader(&external) && !external && !journal.HasTransactions();
}

}  // namespace

StatusCode SwitchJournalOff(const DiskDevice& device, JournalSwitchRecord* record) {
  if (!record) return kParamErr;
  *record = JournalSwitchRecord{};
  SwitchHeaders headers;
  if (StatusCode status = ReadSwitchHeaders(device, &headers)) return status;
  uint8_t* bytes = headers.header.bytes;
  const uint32_t attributes = LoadU32(bytes + vhdr::kAttributes);
  // Bit and block number must both be present, else nothing is written and the record stays
  // cleared. A second call on a volume already switched off ends here too, so handing it the same
  // record loses the info block the first call kept.
  if (!(attributes & kSwitchJournaledBit) || LoadU32(bytes + vhdr::kJournalInfoBlock) == 0) return kNoErr;

  JournalAccess journal(device);
  uint64_t infoBlock = 0, infoSector = 0, embedded = 0;
  uint32_t flags = 0;
  if (!journal.GetJournalInfo(&infoBlock, &infoSector, &embedded) || !ReadInfoFlags(device, infoSector, &flags)) {
    WriteLogMessage("The journal of %s cannot be switched off: its info block cannot be used.\n", device.BSDName());
    return kJournalNotSwitchableErr;
  }
  if (!(flags & jnlinfo::kJournalNeedsInit)) {
    bool external = false;
    if (!journal.ReadJournalHeader(&external) || external) {
      WriteLogMessage("The journal of %s cannot be switched off: its header cannot be used.\n", device.BSDName());
      return kJournalNotSwitchableErr;
    }
    // Replay has to come before MarkJournalEmpty, which would otherwise drop transactions that
    // never reached their place on the volume.
    if (journal.HasTransactions()) {
      if (StatusCode status = journal.ReplayJournal()) return status;
    }
    if (StatusCode status = journal.MarkJournalEmpty(true)) return status;
  }

  const uint32_t lastMounted = LoadU32(bytes + vhdr::kLastMountedVersion);
  // Attributes of 0x6800 (inconsistent, journaled, boot-inconsistent) are masked to 0 here and
  // become 0x100, unmounted only, on the next line. Bits outside these four pass through
  // unchanged.
  uint32_t changed = attributes & ~(kSwitchJournaledBit | kSwitchInconsistentBit | kSwitchBootInconsistentBit);
  StoreU32(bytes + vhdr::kAttributes, changed | kSwitchUnmountedBit);
  StoreU32(bytes + vhdr::kLastMountedVersion, kSwitchLastMountedUnjournaled);
  StoreU32(bytes + vhdr::kJournalInfoBlock, 0);
  // Kept before the write: a write that fails part-way leaves a volume to switch on again.
  record->switchedOff = true;
  record->infoBlock = static_cast<uint32_t>(infoBlock);
  record->lastMountedVersion = lastMounted;
  const StatusCode status = WriteSwitchHeaders(device, headers);
  if (status != kNoErr) WriteLogMessage("Error %d switching the journal of %s off.\n", status, device.BSDName());
  return status;
}

StatusCode SwitchJournalOn(const DiskDevice& device, JournalSwitchRecord* record) {
  if (!record) return kParamErr;
  if (!record->switchedOff) return kNoErr;
  SwitchHeaders headers;
  if (StatusCode status = ReadSwitchHeaders(device, &headers)) return status;
  // Copied before the edits below, so that a journal failing the check can be taken out again with
  // the headers found here.
  const SwitchHeaders off = headers;
  uint8_t* bytes = headers.header.bytes;
  const uint32_t attributes = LoadU32(bytes + vhdr::kAttributes);
  // Tested before anything is written. With 1000 total blocks, info blocks 1 to 999 pass; 0 names
  // no journal and 1000 is already past the end.
  if (record->infoBlock == 0 || record->infoBlock >= LoadU32(bytes + vhdr::kTotalBlocks)) {
    WriteLogMessage("The journal of %s cannot be switched on: its info block lies outside the volume.\n",
                    device.BSDName());
    return kJournalNotSwitchableErr;
  }
  StoreU32(bytes + vhdr::kAttributes, attributes | kSwitchJournaledBit);
  StoreU32(bytes + vhdr::kLastMountedVersion, record->lastMountedVersion);
  StoreU32(bytes + vhdr::kJournalInfoBlock, record->infoBlock);
  StatusCode status = WriteSwitchHeaders(device, headers);
  // The check gets only the device and finds the journal through the headers on it, so they must
  // be written first.
  if (status == kNoErr && !JournalIsEmptyAndInPlace(device)) {
    WriteLogMessage("The journal of %s is no longer where its info block says or not empty: left off.\n",
                    device.BSDName());
    status = WriteSwitchHeaders(device, off);
    // A failed restore outranks the journal's own error, since a header may then still name the
    // journal. The record keeps its values either way.
    return status != kNoErr ? status : kJournalNotSwitchableErr;
  }
  if (status != kNoErr) {
    WriteLogMessage("Error %d switching the journal of %s on.\n", status, device.BSDName());
    return status;
  }
  *record = JournalSwitchRecord{};
  return kNoErr;
}

StatusCode SwitchJournalOff(const char* bsdName, JournalSwitchRecord* record) {
  return SwitchJournalOff(DiskDevice(bsdName ? bsdName : ""), record);
}

StatusCode SwitchJournalOn(const char* bsdName, JournalSwitchRecord* record) {
  return SwitchJournalOn(DiskDevice(bsdName ? bsdName : ""), record);
}

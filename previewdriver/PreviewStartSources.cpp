// Opening and checking the sources of a 'STRP'.
#include "PreviewStartSources.h"

// Opens the original first and checks that the map fits its size, then tries direct reads and
// takes hold of the sender; the memory records come last because their check needs the open
// sender. A failing step returns through refuse, which closes the three members again.
PreviewResult OpenPreviewStartSources(const PreviewStartCommand& start, int32_t senderPid, PreviewStartSources* out) {
  if (!out) return kIOReturnBadArgument;
  out->original.Close();
  out->originalDirect.Close();
  out->sender.Close();
  const auto refuse = [out](PreviewResult result) {
    out->original.Close();
    out->originalDirect.Close();
    out->sender.Close();
    return result;
  };
  if (out->original.OpenDevice(start.bsdName.c_str()) != 0) return refuse(kIOReturnError);
  if (CheckPreviewMapFitsOriginal(start, out->original.SizeBytes()) != kIOReturnSuccess) {
    return refuse(kIOReturnBadArgument);
  }
  // Without direct reads every read is buffered: nothing else depends on them.
  out->originalDirect.Open(start.bsdName.c_str(), out->original.SizeBytes());
  if (out->sender.Open(senderPid) != 0) return refuse(kIOReturnError);
  bool anyMemory = false;
  for (const PreviewExtentRecord64& record : start.map) {
    anyMemory = anyMemory || (record.source != kPreviewSourceOriginal && record.source != kPreviewSourceZeros);
  }
  // A map made of original and zero records alone succeeds here, without loading the sender's
  // mappings.
  if (!anyMemory) return kIOReturnSuccess;
  ProcessReadableRanges readable;
  if (readable.Load(out->sender) != 0) {
    return refuse(out->sender.HasExited() ? kIOReturnError : kIOReturnBadArgument);
  }
  for (const PreviewExtentRecord64& record : start.map) {
    if (record.source == kPreviewSourceOriginal || record.source == kPreviewSourceZeros) continue;
    // The count is tested before it is multiplied: with 512-byte sectors, 2^55 sectors would wrap
    // to a length of 0.
    if (record.sectorCount > ~uint64_t(0) / kPreviewSectorSize ||
        !readable.Contains(record.source, record.sectorCount * kPreviewSectorSize)) {
      return refuse(kIOReturnBadArgument);
    }
  }
  return kIOReturnSuccess;
}

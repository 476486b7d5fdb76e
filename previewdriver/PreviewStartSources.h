// The sources a decoded 'STRP' names, opened and checked against the system: the original
// volume's device (it must exist and hold the whole map) and the process that sent the
// command (every memory record must lie in its readable mappings). A refused command leaves
// nothing open.
#pragma once
#include <cstdint>

#include "DirectDeviceReads.h"
#include "ProcessMemory.h"
#include "ReadOnlyMedia.h"
#include "protocol/PreviewCommands.h"

struct PreviewStartSources {
  ReadOnlyMedia original;
  // The same device open for direct reads; not open when the device cannot be read so.
  DirectDeviceReads originalDirect;
  ProcessMemory sender;
};

// Opens the original read-only by its kernel name and takes hold of the sender (senderPid, as
// the control connection's peer credentials give it), then checks the map:
//   kIOReturnError        no such device, or the sender is gone
//   kIOReturnBadArgument  the map runs past the original's size, or a memory record's range
//                         does not lie in the sender's readable mappings
// On kIOReturnSuccess both sources in *out are open (and the original also for direct reads
// when the device allows them); on a refusal all are closed.
PreviewResult OpenPreviewStartSources(const PreviewStartCommand& start, int32_t senderPid, PreviewStartSources* out);

// Switching an HFS Plus volume's journal off for a while and on again, on the unmounted
// volume: for a writer that cannot keep a journal (the kernel's hfsplus driver mounts journaled
// volumes read-only). Off replays what the journal still holds, empties it and takes the
// journal out of both volume headers, keeping what is needed to put it back; on names the same
// journal in both headers again once the writer is done, with the journal still empty.
#pragma once
#include <cstdint>

#include "core/StatusCodes.h"

class DiskDevice;

// What switching off kept for switching on.
struct JournalSwitchRecord {
  bool switchedOff = false;
  uint32_t infoBlock = 0;         // the journal info block (allocation block)
  uint32_t lastMountedVersion = 0;
};

// A journal kept on another device, or a volume whose journal cannot be found again.
constexpr StatusCode kJournalNotSwitchableErr = 2195;

// Switches the journal off when the volume is journaled (record->switchedOff then set): the
// transactions not yet replayed are replayed, the journal marked empty, and both headers say
// not journaled, consistent and unmounted, with no journal info block and last mounted by
// '10.0'. A volume that is not journaled is left alone (0). kParamErr without a record;
// kNoHFSHeaderErr for a volume that is not HFS Plus or HFSX; kJournalNotSwitchableErr for a
// journal on another device or one whose info block or header cannot be read (nothing written);
// else the status of the replay or of a write.
StatusCode SwitchJournalOff(const DiskDevice& device, JournalSwitchRecord* record);
StatusCode SwitchJournalOff(const char* bsdName, JournalSwitchRecord* record);

// Switches back on a journal that SwitchJournalOff switched off (0 and nothing written when the
// record says it did not): both headers name the journal info block again, say journaled and
// get the last-mounted version they had. The journal must still be where its info block says
// and be empty (or still await its first use); when it is not, the headers are put back as
// they were (not journaled) and the answer is kJournalNotSwitchableErr. kNoHFSHeaderErr for a
// volume that is no longer HFS Plus; else the status of a read or write. The record is cleared
// on success.
StatusCode SwitchJournalOn(const DiskDevice& device, JournalSwitchRecord* record);
StatusCode SwitchJournalOn(const char* bsdName, JournalSwitchRecord* record);

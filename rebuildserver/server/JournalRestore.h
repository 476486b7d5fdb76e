// Switching journaling back on, on the unmounted volume, after a write-back that had to
// switch it off: the journal files the rebuilt directory kept (or, when it kept neither, new
// ones placed in free space) get a fresh journal info block and an empty journal, and both
// volume headers name the info block again.
#pragma once
#include "core/StatusCodes.h"

class DiskDevice;

// The volume's journal files are not there, or not contiguous, or do not lie inside the volume.
constexpr StatusCode kJournalFilesUnusableErr = 2186;

// No free run holds new journal files.
constexpr StatusCode kJournalNoRoomErr = 28;

// folderReaderName: what the folder reader opens the volume by (a kernel device name, or an
// image path for an image file); device: the same volume for the writes; newJournalBytes: the
// size new journal files get when the volume has neither (0: a size of the volume's own). 0 when
// the volume is journaled again with an empty journal; else nothing is changed unless a write
// failed part-way (new files then stay as ordinary hidden files of the root).
StatusCode RestoreJournal(const char* folderReaderName, bool isImage, DiskDevice& device, uint64_t newJournalBytes);

// The journal size for a volume whose old journal's size is not known: 8 MiB, held to a
// sixteenth of the volume and no less than the smallest journal. 0 when even that does not fit.
uint64_t DefaultJournalBytes(uint32_t blockSize, uint64_t totalBlocks);

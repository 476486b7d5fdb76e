// Switching journaling back on, on the unmounted volume, after a write-back that had to
// switch it off: the journal files the rebuilt directory kept get a fresh journal info block
// and an empty journal, and both volume headers name the info block again.
#pragma once
#include "core/StatusCodes.h"

class DiskDevice;

// The volume's journal files are not there, or not contiguous, or do not lie inside the volume.
constexpr StatusCode kJournalFilesUnusableErr = 2186;

// folderReaderName: what the folder reader opens the volume by (a kernel device name, or an
// image path for an image file); device: the same volume for the writes. 0 when the volume is
// journaled again with an empty journal; else nothing is changed unless a write failed part-way.
StatusCode RestoreJournal(const char* folderReaderName, bool isImage, DiskDevice& device);

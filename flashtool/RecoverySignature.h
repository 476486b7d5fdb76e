// The file that marks a volume as one the recovery tool made: "/.com.zarvex.brindlewick.bootable"
// at its root, holding the time it was written and the maker's description.
#pragma once
#include <ctime>
#include <string>

#include "RecoveryVolumeMark.h"


// The file's text: the local time as "Thu Dec 17 06:01:02 UTC 2026" directly followed by the
// description, no separator and no newline.
std::string RecoverySignatureText(time_t when, const char* description);

// Writes the text at volumeRoot's signature file, made 0644 when missing, never through a
// link, and cut to the new text (an older, longer text leaves no tail). 0 or the errno value;
// a failure is logged ("Create sig failure (%d)").
int WriteSignatureFile(const char* volumeRoot, const char* description, time_t when);

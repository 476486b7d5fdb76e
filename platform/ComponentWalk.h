// Status of a path reached one component at a time from an open folder, so that paths longer
// than the system's path limit can be looked at without touching the process's working folder.
#pragma once
#include "FolderDescriptors.h"

// The longest single component taken (in bytes, without its terminator).
constexpr size_t kWalkComponentMax = 1023;

// Walks path from "/" (absolute) or from the working folder (relative), repeated slashes
// skipped: each component is looked at (links followed) inside the folder reached so far; a
// folder is entered and the walk goes on; the first item that is no folder ends the walk with
// its facts (later components are not looked at). 0; EINVAL for a null or empty path or a null
// output; ENAMETOOLONG for a component longer than kWalkComponentMax; else the errno value of
// the look-up that failed.
int PathFactsByComponents(const char* path, ItemFacts* facts);

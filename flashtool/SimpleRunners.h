// The runners of the simple system programs: erasing a volume as HFS Plus, copying a path and
// comparing two paths. Each returns 0 or a code: 19 when the program is missing from the
// table or the disk, 2 when an input path is missing, the errno value of a failed start, the
// child's exit status as a signed byte, or the signal that ended it. A child that outlives its
// deadline is killed with its process group and counts as killed (9).
#pragma once
#include <cstdint>

// How long each kind of child may run before it is killed (seconds of RunnerClockSeconds).
struct RunnerDeadlines {
  double erase = 600;
  double copy = 3600;
  double compare = 3600;
};

// Makes an HFS Plus volume named volumeName on the block device of that kernel name (the
// eraser with "-v", the name and "/dev/<name>"; its output is the tool's). Up to three
// attempts while the result is not 0, each logged "Erased %s (%d,%d)"; 0.1 s of run loop
// after each run and 1.5 s more after a failed attempt. 22 for a name that is not a kernel
// block device.
int32_t EraseVolume(const RunnerDeadlines& deadlines, const char* bsdName, const char* volumeName);

// cp with "-p" (and "-R" when recursive) of source to destination; its output is the tool's.
// Failures logged "Copy failure (%d), %s".
int32_t CopyPath(const RunnerDeadlines& deadlines, const char* source, const char* destination, bool recursive);

// diff ("-r" when recursive) of the two paths, its output thrown away: 0 equal, 1 different,
// 2 trouble. Failures logged "diff failure (%d), %s - %s".
int32_t ComparePaths(const RunnerDeadlines& deadlines, const char* path1, const char* path2, bool recursive);

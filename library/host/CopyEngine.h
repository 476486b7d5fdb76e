// The preview browser's copy engine: one file, symbolic link or folder's access-control list
// copied by full paths, or by names inside open folders, with the flags and error conventions of the system's file copy
// routine, reporting every data write to a progress procedure that can stop the copy in the
// middle of a file, and with the file-system cache dropped for both files. Creation and
// backup times cannot be set on Linux and are not carried over; there are no compressed
// files to copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

using CopyfileProgressProc = int16_t (*)(uint64_t bytes, void* context);

inline constexpr uint32_t kCopyfileACL = 1u << 0;
inline constexpr uint32_t kCopyfileStat = 1u << 1;
inline constexpr uint32_t kCopyfileXattr = 1u << 2;
inline constexpr uint32_t kCopyfileData = 1u << 3;
inline constexpr uint32_t kCopyfileNoFollowSource = 1u << 18;
inline constexpr uint32_t kCopyfileAllNoFollow = 0x4000f;       // root, permission override off
inline constexpr uint32_t kCopyfileAllButACLNoFollow = 0x4000e; // every other case
// The procedure's answer that stops a copy.
inline constexpr int16_t kCopyfileStopAnswer = 89;
inline constexpr StatusCode kCopyCanceledErrno = 125;  // ECANCELED: stopped through the procedure

// Attributes the destination would not take; the copy itself succeeded.
struct CopyfileLosses {
  std::vector<std::string> attributes;
};

// 0 on success; -1 on failure with *error set to the errno value of the failing step
// (kCopyCanceledErrno when the procedure stopped it; then no destination file is left).
// state is not used (the engine keeps its own); losses is optional.
int copyfile(const char* from, const char* to, void* state, uint32_t flags, CopyfileProgressProc proc, void* context,
             int* error, CopyfileLosses* losses = nullptr);
// The same with the source and the destination each a name inside an open folder (-1: the
// working folder): nothing is reached by a whole path, so a tree deeper than PATH_MAX is
// copied item by item from folders entered one level at a time.
int copyfileat(int fromFolder, const char* from, int toFolder, const char* to, uint32_t flags,
               CopyfileProgressProc proc, void* context, int* error, CopyfileLosses* losses = nullptr);

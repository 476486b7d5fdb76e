// Status codes of the write-back step ('CpyD') and of the header-state update around it.
#pragma once
#include "core/StatusCodes.h"

constexpr StatusCode kReplaceUnmountErr = 2153;        // the volume could not be unmounted
constexpr StatusCode kReplaceUnmountOSErr = 2150;      // its OS code
constexpr StatusCode kReplaceJournalNotEmptyErr = 2185;  // the journal still has transactions after a replay
constexpr StatusCode kReplaceJournalNotEmptyOSErr = 8500;
constexpr StatusCode kReplaceCopyIOErr = 2351;         // the safe copy met an I/O error
constexpr StatusCode kReplaceCopyIOOSErr = 5;
constexpr StatusCode kReplaceWriteProtectedErr = 2173;  // the disk is write-protected
constexpr StatusCode kWriteProtectedOSErr = -44;
// What this system answers for a write-protected device: EPERM or EACCES when it is opened for
// writing, EROFS for a write.
constexpr StatusCode kReadOnlyOpenErrno = 1;
constexpr StatusCode kReadOnlyAccessErrno = 13;
constexpr StatusCode kReadOnlyDeviceErrno = 30;
constexpr StatusCode kReplaceSafeCopyErr = 2164;       // the safe copy failed
constexpr StatusCode kReplaceInPlaceErr = 2165;        // the in-place copy failed
constexpr StatusCode kReplaceFinalWriteErr = 2166;     // the bitmap could not be written (volume marked inconsistent)
constexpr StatusCode kReplaceNoDirectoryOSErr = 2167;  // no rebuilt directory or no header to write

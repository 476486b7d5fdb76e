// Flashwright's command line: six positional arguments kept in fixed fields, and the codes
// the tool ends with.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/StatusCodes.h"

// Room of each field, terminator included.
constexpr size_t kToolNameFieldSize = 128;
constexpr size_t kToolPathFieldSize = 2048;
constexpr int kToolArgumentCount = 6;

// Exit codes of the tool beside errno values, children's statuses and signal numbers.
constexpr int32_t kFlashDone = 0;
constexpr int32_t kFlashRenameOrRemountFailed = 6;
constexpr int32_t kFlashProgramMissing = 19;        // also: no kernel driver to write the destination
constexpr int32_t kFlashSourceFolderKind = 20;
constexpr int32_t kFlashBadArguments = 22;
constexpr int32_t kFlashImageTooLarge = 27;
constexpr int32_t kFlashNoSpaceOrReportedFailure = 28;
constexpr int32_t kFlashSystemTooOld = 75;
constexpr int32_t kFlashForkDiffers = 888;
constexpr int32_t kFlashOwnerDiffers = 889;
constexpr int32_t kFlashLinkOwnerDiffers = 890;
constexpr int32_t kFlashLinkLengthDiffers = 891;
constexpr int32_t kFlashLinkTargetDiffers = 892;
constexpr int32_t kFlashNoMakerBundle = 893;
constexpr int32_t kFlashNotHFSPlus = 8888;

struct ToolArguments {
  char destination[kToolNameFieldSize] = {};      // 1: the volume rebuilt (a kernel block-device name)
  char recoverySource[kToolNameFieldSize] = {};   // 2: the volume holding the recovery system
  char imagePath[kToolPathFieldSize] = {};        // 3: the image, relative to the source's mount point
  char applicationPath[kToolPathFieldSize] = {};  // 4: the application bundle installed
  char resourcesFolder[kToolPathFieldSize] = {};  // 5: the maker's Resources folder
  char description[kToolPathFieldSize] = {};      // 6: the signature file's text
};

// Takes arguments[0..count) as arguments 1 to 6 (missing ones count as empty) into the fields.
// kFlashBadArguments, with the fields left empty, when argument 1, 2, 4 or 5 is empty, when any
// argument does not fit its field (a cut path would name another item), or when argument 1 or
// 2 is not a kernel block-device name (see CheckKernelDeviceName). Nothing else is looked at.
int32_t ParseToolArguments(int count, const char* const* arguments, ToolArguments* parsed);

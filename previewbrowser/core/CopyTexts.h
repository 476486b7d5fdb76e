// Every text the copy shows the user, by its English wording (the string tables' keys).
#pragma once

namespace CopyTexts {

inline constexpr char kNoPrivileges[] =
    "The operation cannot be completed because you do not have sufficient privileges.";
inline constexpr char kDeletionFailed[] = "An error occurred during file deletion.";
// %s: the target volume's name in double quotes, or nothing.
inline constexpr char kNotEnoughSpace[] = "There is not enough available space on the disk %s to complete the copy.";
inline constexpr char kPrivilegeQuestion[] =
    "There are one or more items you cannot copy because you do not have sufficient privileges. Do you want to "
    "copy the remaining items?";
inline constexpr char kContinue[] = "Continue";
inline constexpr char kStop[] = "Stop";

inline constexpr char kCopiedWithError[] = "File was copied, but an error was encountered and it should be inspected.";
inline constexpr char kNoPermission[] = "File could not be copied because you do not have the proper permissions.";
inline constexpr char kDiskMalfunction[] = "File could not be copied due to a disk malfunction.";
inline constexpr char kNoMemory[] = "File could not be copied due to insufficient memory.";
inline constexpr char kNotCopied[] = "File could not be copied.";
// %llu: the items so far.
inline constexpr char kPermissionWarning[] =
    "%llu items were copied without sufficient permissions to copy attributes such as owner and group.";

inline constexpr char kLogWindowNote[] = "Brindlewick Preview Log ";
inline constexpr char kPreparing[] = "Preparing to copy...";
inline constexpr char kCopying[] = "Copying files...";
// The two figures of the copy window: bytes copied "of" bytes in all.
inline constexpr char kBytesOfBytes[] = "%1 of %2";

}  // namespace CopyTexts

// Every text a browser pane shows the user, by its English wording (the string tables' keys,
// context "BrowserView").
#pragma once

namespace BrowserTexts {

inline constexpr char kContext[] = "BrowserView";

// %1: the folder's name.
inline constexpr char kFolderNotReadable[] =
    "The folder \"%1\" could not be opened because you do not have sufficient access privileges.";
inline constexpr char kOtherDiskLinkQuestion[] =
    "The item selected is a symbolic link that refers to an item on another disk. Do you wish to proceed to "
    "that disk?";
inline constexpr char kNo[] = "No";
inline constexpr char kYes[] = "Yes";
// %1: the volume's display name.
inline constexpr char kUnmountFailed[] = "The volume \"%1\" could not be unmounted.";
inline constexpr char kUnmountFailedAdvice[] =
    "Quit the programs that use files on the volume, then try again.";

inline constexpr char kUnknownKind[] = "Unknown Kind";
inline constexpr char kCalculatingSize[] = "Calculating Size";
inline constexpr char kSizeError[] = "Error calculating size";
inline constexpr char kMissingFile[] = "Missing File";
// %1: the byte count.
inline constexpr char kBytes[] = "%1 bytes";
// %1: the size in decimal units; %2: the byte count with grouping separators.
inline constexpr char kSizeWithBytes[] = "%1 (%2 bytes)";
// %1: a figure in decimal units; %2: the same in binary units (three blanks between).
inline constexpr char kVolumeFigure[] = "%1   (%2)";
inline constexpr char kOriginalSuffix[] = " (Original)";
inline constexpr char kPreviewSuffix[] = " (Preview)";

// The two fixed items at the head of the disk popup.
inline constexpr char kNoVolumeItem[] = "Choose a Disk";
inline constexpr char kSeparatorItem[] = "";

}  // namespace BrowserTexts

// The names of preview media: a preview medium is a loop device whose backing file lies in the
// preview folder of the runtime folder, `<runtime>/preview/<original>/Preview Disk` or
// `.../Locked Original Disk`; the folder's name is the original's kernel name.
#pragma once
#include <string>

// The kind names a preview medium carries.
inline constexpr char kPreviewDiskKind[] = "Preview Disk";
inline constexpr char kLockedOriginalDiskKind[] = "Locked Original Disk";

// Whether backingFile is a preview medium's file of the runtime folder runtimeDir; when it
// is, its kind (one of the two above) and the original's kernel name. Both outputs optional.
bool PreviewMediumOfBackingFile(const std::string& runtimeDir, const std::string& backingFile, std::string* kind,
                                std::string* originalName);

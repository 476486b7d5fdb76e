// Where the preview driver puts its media and how a medium is known by its backing file: the
// driver serves, under the runtime folder, "preview/<original>/Preview Disk" and, for a locked
// original, "preview/<original>/Locked Original Disk", and attaches each to a loop device; a
// loop device whose backing file is such a path is that medium of that original.
#pragma once
#include <string>

inline constexpr const char kPreviewMediaFolderName[] = "preview";
inline constexpr const char kPreviewDiskMediumName[] = "Preview Disk";
inline constexpr const char kLockedOriginalMediumName[] = "Locked Original Disk";

// "<runtimeDir>/preview" (a trailing '/' of runtimeDir dropped).
std::string PreviewMediaFolder(const std::string& runtimeDir);
// "<runtimeDir>/preview/<originalName>/<kind>".
std::string PreviewMediumPath(const std::string& runtimeDir, const std::string& originalName, const std::string& kind);

// True when backingFile (as the kernel reports a loop device's backing file) is a medium of
// the preview folder of runtimeDir: exactly "<runtimeDir>/preview/<original>/<kind>" with kind
// one of the two medium names and original a plain kernel name (no '/', not "." or ".."). A
// backing file reported as removed (" (deleted)" behind it) is none. *kind and *originalName
// (each optional) are set only when true.
bool PreviewMediumOfBackingFile(const std::string& runtimeDir, const std::string& backingFile, std::string* kind,
                                std::string* originalName);

// Probes of items and volumes by whole path for the preview browser (the panes' side; the
// file path object reaches items by bare names instead). Errors are errno values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class FileType : uint8_t { kRegular, kDirectory, kSymbolicLink, kBlockSpecial, kCharacterSpecial, kSocket,
                                kFifo, kUnknown };

namespace FileUtils {

// The item's type, links not followed; nothing and the error when it cannot be read.
std::optional<FileType> fileTypeAtPath(const std::string& path, int* error);
bool isDirectoryAtPath(const std::string& path, int* error);
bool isSymbolicLinkAtPath(const std::string& path, int* error);
// A regular file whose Finder flags carry the alias bit.
bool isAliasAtPath(const std::string& path, int* error);
// For an alias: the path itself (aliases are not resolved on this host); nothing otherwise.
std::optional<std::string> resolveAlias(const std::string& path);
bool isReadOnlyFileSystem(const std::string& path, int* error);
// The mount point of the volume that holds the path (a path longer than 1,024 characters is
// cut to them and its last component dropped first).
std::optional<std::string> volumeSubstringOfPath(const std::string& path);
std::optional<std::string> bsdNameFromPath(const std::string& path);
// Each output optional. False with the error when the volume cannot be examined.
bool volumeBlockInfo(const std::string& path, uint32_t* blockSize, uint64_t* totalBlocks, uint64_t* freeBlocks,
                     int* error);
// The path re-rooted from its volume onto the volume of the second path.
std::optional<std::string> pathByReplacingVolume(const std::string& path, const std::string& newVolumePath);
// The text steps of the re-rooting, given both mount points.
std::string ReplaceVolumeInPath(const std::string& path, const std::string& oldMount, const std::string& newMount);
// The last component starts with "." or the item (not followed) has the hidden flag.
bool isHiddenAtPath(const std::string& path);

}  // namespace FileUtils

// The 464-byte alias resource fork a directory hard link carries: a Macintosh resource fork
// with one 'alis' resource (a folder alias to the link's inode in the directory hard-link
// private folder), and the four fields that are patched for each link. A writer sends it
// followed by zeros up to kWriteSize bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dirlinkalias {

constexpr size_t kSize = 464;
constexpr size_t kWriteSize = 512;
// The patched fields (big-endian): volume creation date, volume type word, the directory
// hard-link private folder, the target inode.
constexpr size_t kCreateDate = 298;
constexpr size_t kVolumeType = 304;
constexpr size_t kFolder = 306;
constexpr size_t kTarget = 374;

// The template, unpatched (kSize bytes).
const uint8_t* Template();
// Copies the template into alias (kSize bytes) with its four fields patched.
void Make(uint32_t volumeCreateDate, uint16_t volumeType, uint32_t privateFolderID, uint32_t targetCNID,
          uint8_t* alias);

}  // namespace dirlinkalias

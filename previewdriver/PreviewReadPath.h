// The read path of one published medium (the preview or the locked original): a read of any
// byte range is composed chunk by chunk from the extents map's sources (the original volume,
// zeros, or the memory of the process that sent 'STRP'), with the byte patch the start flags
// ask for. Nothing of the path changes once it is made: reads of one medium may be served on
// several threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/StatusCodes.h"
#include "protocol/PreviewCommands.h"

class DirectDeviceReads;
class ProcessMemory;
class ReadOnlyMedia;

// Chunk sizes: the most one read of the original or one fill of zeros delivers at a time (a
// whole answer of the file server, so that a long read of the original costs one direct read
// of the device), and the most one read of the sender's memory does (each is followed by a
// check that the sender still lives).
inline constexpr size_t kPreviewMediaChunkBytes = 0x100000;
inline constexpr size_t kPreviewMemoryChunkBytes = 0x8000;

// Where the data of the extents comes from; both outlive the read path.
struct PreviewReadSources {
  const ReadOnlyMedia* original = nullptr;  // the original volume, open for reading
  const ProcessMemory* sender = nullptr;    // the process that sent 'STRP' (memory records)
  // The original open for direct reads, when it could be: the chunks of the original that fit
  // it are read that way, the others (and any it refuses) through original.
  const DirectDeviceReads* originalDirect = nullptr;
};

enum class PreviewMediaKind {
  // The preview medium of a decoded and checked 'STRP': its map, with flag 0x10 (OR 0x40)
  // and then flag 0x40 (AND 0xFB) applied at previewPatchOffset.
  kPreview,
  // The locked original: one extent over the whole original (size rounded down to sectors)
  // read from the original itself, with flag 0x20 (OR 0x40) at originalPatchOffset.
  kLockedOriginal,
};

class PreviewReadPath {
 public:
  PreviewReadPath(const PreviewStartCommand& start, PreviewMediaKind kind, PreviewReadSources sources);
  PreviewReadPath(const PreviewReadPath&) = delete;
  PreviewReadPath& operator=(const PreviewReadPath&) = delete;

  // Bytes the map covers.
  uint64_t SizeBytes() const { return mSizeBytes; }

  // Serves one read of length bytes at byte offset into buffer: kNoErr with every byte
  // delivered (a length of 0 delivers nothing and succeeds), or kIOErrno when any part of the
  // range lies past the map, a source failed (the original's read error, the sender's memory
  // unreadable or the sender gone) or a record does not continue where the previous one ends.
  // A failure is logged once, with the failing chunk's first sector and its sector count; the
  // buffer's content is then undefined.
  StatusCode Read(uint64_t offset, void* buffer, size_t length);

 private:
  // The record holding byte position, found by binary search; mMap.size() when none does.
  size_t RecordAt(uint64_t position) const;
  // Fills one chunk of one record; 0 or the source's errno-style status.
  int FillChunk(const PreviewExtentRecord64& record, uint64_t position, uint8_t* out, size_t length) const;
  void ApplyPatch(uint64_t position, uint8_t* chunk, size_t length) const;

  std::vector<PreviewExtentRecord64> mMap;
  uint64_t mSizeBytes = 0;
  uint64_t mPatchOffset = 0;
  bool mPatchOr = false;
  bool mPatchAnd = false;
  PreviewReadSources mSources;
};

// The structure check of classic resource data (a resource fork, or a ".rsrc" file holding
// resource data in its data fork): the 16-byte header, the map with its type list, reference
// lists and names, and each resource's length word. Every sum is taken in 64 bits, every
// bound is tested before the bytes it covers are read, and the bytes come through a reader
// so that a fork in an attribute, a file or a volume's catalog are checked alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Check results.
constexpr int32_t kResHeaderErr = 9350;      // a header rule
constexpr int32_t kResOrderErr = 9351;       // order or offset rule of the type and reference lists
constexpr int32_t kResSizeErr = 9352;        // a size or bound rule
constexpr int32_t kResCountErr = 9353;       // the resource count rule
constexpr int32_t kResDataOffsetErr = 9354;  // a data offset beyond the data
constexpr int32_t kResOverlapErr = 9355;     // overlapping resource data
// What the reports carry for a check result.
constexpr int32_t kResReportBase = 3800;

// A map longer than this cannot be meaningful (its list offsets are 16-bit) and is not read.
constexpr uint64_t kMaxResourceMapLength = uint64_t(16) << 20;

enum class ResourceKind : uint32_t { kRsrcFile = 1, kFork = 255 };

// The bytes of the examined item.
class ResourceBytes {
 public:
  virtual ~ResourceBytes() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to size bytes at offset; *got may be short at the end. 0 or an errno value.
  virtual int Read(uint64_t offset, void* buffer, size_t size, size_t* got) = 0;
};

class MemoryResourceBytes final : public ResourceBytes {
 public:
  MemoryResourceBytes(const uint8_t* bytes, size_t size) : mBytes(bytes), mSize(size) {}
  uint64_t Size() const override { return mSize; }
  int Read(uint64_t offset, void* buffer, size_t size, size_t* got) override;

 private:
  const uint8_t* mBytes;
  size_t mSize;
};

struct ResourceHeaderWords {
  uint64_t dataOffset = 0, mapOffset = 0, dataLength = 0, mapLength = 0;
};

// The header rules against eof. With allowEmpty four zero words pass (*empty set).
int32_t CheckResourceHeader(const uint8_t header[16], uint64_t eof, bool allowEmpty, bool* empty,
                            ResourceHeaderWords* words);
// The map rules for a map of mapLength bytes of the item whose header is words.
int32_t CheckResourceMap(ResourceBytes& item, const uint8_t* map, uint64_t mapLength, const ResourceHeaderWords& words);
// The whole check of one item: 0 or a check result, or the errno value of a failed read.
// `label` names the item in the log (escaped there).
int32_t CheckResourceData(ResourceBytes& item, ResourceKind kind, const char* label);

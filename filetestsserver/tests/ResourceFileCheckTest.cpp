// The resource data check, one row per rule: forks built in the published layout, then one
// field damaged, including sums that wrap in 32 bits, a reference list size that would
// underflow, huge counts and one resource's data inside another's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ResourceFileCheck.h"
#include "ResourceForks.h"
#include "core/ByteOrder.h"

using bwtest::BuildResourceFork;
using bwtest::Resource;
using bwtest::ResourceForkParts;

namespace {

constexpr uint32_t kSTR = 0x53545220, kICN = 0x49434E23;

// Gives the rows that use the default argument of Damaged their starting fork, so their offsets
// depend on this order and these lengths. Type entry 0 has two resources and entry 1 has one,
// which makes reference entry 1 the second resource of the first type. The first text is 20 bytes
// and a 4-byte length word goes before it, so its data fills 0..24. The second resource has no
// name, so named and unnamed references are both covered.
std::vector<Resource> TwoTypes() {
  return {{kSTR, 128, "twenty bytes of text", "greeting"}, {kSTR, 129, "more", ""}, {kICN, 1, "icon bits", "icon"}};
}

// Bytes that claim a size larger than they hold: an item that shrank during the check.
class ShrunkBytes final : public ResourceBytes {
 public:
  ShrunkBytes(const std::string& bytes, uint64_t claimed) : mBytes(bytes), mClaimed(claimed) {}
  uint64_t Size() const override { return mClaimed; }
  // Reads are bounded by the bytes really held, while Size() goes on reporting the claimed length.
  // A checker that trusts Size() therefore still has to notice when a read comes up short.
  int Read(uint64_t offset, void* buffer, size_t size, size_t* got) override {
    MemoryResourceBytes m(reinterpret_cast<const uint8_t*>(mBytes.data()), mBytes.size());
    return m.Read(offset, buffer, size, got);
  }

 private:
  std::string mBytes;
  uint64_t mClaimed;
};

// The last two fields have defaults, so a row may stop after its result. A row that sets
// claimedSize must spell out kind as well, because the values are given in order.
struct Row {
  const char* what;
  // A function rather than a finished fork, so each row gets a fresh one and no damage carries
  // over into the next row.
  std::function<ResourceForkParts()> build;
  // 0 when the data passes, otherwise the exact code. A row also fails when a rule other than the
  // one it aims at rejects the fork first.
  int32_t expected;
  // The same leading bytes can give different results by kind: 0x00051600 at the start yields 0
  // for kRsrcFile but kResHeaderErr for kFork.
  ResourceKind kind = ResourceKind::kFork;
  uint64_t claimedSize = 0;  // non-zero: the item says it is this long
};

// Builds a sound fork first and then lets damage change it in place, so the lambdas can use
// offsets such as mapOffset and typeList that the builder has worked out.
ResourceForkParts Damaged(std::function<void(ResourceForkParts&)> damage, bool mapFirst = false,
                          std::vector<Resource> resources = TwoTypes()) {
  ResourceForkParts f = BuildResourceFork(resources, mapFirst);
  damage(f);
  return f;
}

TEST(ResourceFileCheck, EveryRuleGivesItsResult) {
  const Row rows[] = {
      {"intact, data first", [] { return BuildResourceFork(TwoTypes()); }, 0},
      {"intact, map first", [] { return BuildResourceFork(TwoTypes(), true); }, 0},
      {"no types (count word 0xFFFF) and no references", [] { return BuildResourceFork({}); }, 0},
      {"16-byte fork", [] {
         // Only bytes is filled in, since a row without a claimed size has no other field read
         // after it is built.
         ResourceForkParts f;
         f.bytes = std::string(16, '\0');
         return f;
       }, kResHeaderErr},
      {"map copy all zero is accepted",
       [] { return Damaged([](ResourceForkParts& f) { std::memset(f.At(f.mapOffset), 0, 16); }); }, 0},
      {"map copy non-zero and inconsistent",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.mapOffset), 7); }); }, kResHeaderErr},
      {"data offset + data length is not the map offset",
       [] { return Damaged([](ResourceForkParts& f) { f.SetHeader(f.dataOffset, f.mapOffset, f.dataLength - 4, f.mapLength, false); }); },
       kResHeaderErr},
      {"map first but not at 256",
       [] { return Damaged([](ResourceForkParts& f) { f.SetHeader(f.dataOffset, 260, f.dataLength, f.mapLength, false); }, true); },
       kResHeaderErr},
      {"data + map + 256 wraps in 32 bits",
       [] { return Damaged([](ResourceForkParts& f) { f.SetHeader(f.dataOffset, f.mapOffset, 0xFFFFFF00u, 0x100, false); }); },
       kResHeaderErr},
      {"map offset + map length wraps in 32 bits",
       [] { return Damaged([](ResourceForkParts& f) { f.SetHeader(0xFFFFFFF0u, 0xFFFFFFF8u, 8, 0x10, false); }); },
       kResHeaderErr},
      {"reference list size not a multiple of 12",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.mapOffset + 26), LoadBE16(f.At(f.mapOffset + 26)) + 1); }); },
       kResOrderErr},
      {"name list before the reference lists (size would underflow)",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.mapOffset + 26), 30); }); }, kResSizeErr},
      {"type list offset beyond the map",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.mapOffset + 24), 0xFFF0); }); }, kResSizeErr},
      {"type count reaching past the map",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.typeList), 0x7000); }); }, kResSizeErr},
      {"reference lists out of type order",
       [] { return Damaged([](ResourceForkParts& f) {
           // Both offsets are loaded before either is stored, otherwise one would be lost. Each
           // still points at a real list after the swap, so only the order is wrong.
           uint16_t a = LoadBE16(f.At(f.TypeEntry(0) + 6)), b = LoadBE16(f.At(f.TypeEntry(1) + 6));
           StoreBE16(f.At(f.TypeEntry(0) + 6), b);
           StoreBE16(f.At(f.TypeEntry(1) + 6), a);
         }); },
       kResOrderErr},
      {"reference list offset inside the type list",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(0) + 6), 2); }); }, kResOrderErr},
      {"reference list offset not on an entry",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(1) + 6), LoadBE16(f.At(f.TypeEntry(1) + 6)) - 1); }); },
       kResOrderErr},
      {"resource count one too many",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(1) + 4), 1); }); }, kResCountErr},
      {"huge resource count is never allocated",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.TypeEntry(1) + 4), 0x7FFF); }); }, kResCountErr},
      {"data offset beyond the data",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.RefEntry(1) + 4), f.dataLength + 1); }); },
       kResDataOffsetErr},
      {"two resources at the same data",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE32(f.At(f.RefEntry(1) + 4), 0); }); }, kResOverlapErr},
      {"one resource's data inside another's",
       [] { return Damaged([](ResourceForkParts& f) {
           // The first resource's data runs 0..24; a 4-byte resource is put at 8 inside it.
           StoreBE32(f.At(f.dataOffset + 8), 4);
           // With its length word the moved resource covers 8..16, wholly inside 0..24. The length
           // had to be stored first: the text bytes there, "ty b", would otherwise be read as a
           // length of nearly two billion.
           StoreBE32(f.At(f.RefEntry(1) + 4), 8);
         }); },
       kResOverlapErr},
      {"name offset beyond the map",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE16(f.At(f.RefEntry(0) + 2), 0x7000); }); }, kResSizeErr},
      {"name lengths larger than the map holds",
       [] { return Damaged([](ResourceForkParts& f) { *f.At(f.nameList) = 250; }); }, kResSizeErr},
      {"AppleSingle .rsrc file is skipped",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE32(f.At(0), 0x00051600); }); }, 0, ResourceKind::kRsrcFile},
      {"a fork beginning like AppleSingle is examined",
       [] { return Damaged([](ResourceForkParts& f) { StoreBE32(f.At(0), 0x00051600); }); }, kResHeaderErr},
      {"item shorter than it says (short map read)", [] { return BuildResourceFork(TwoTypes()); }, kResSizeErr,
       ResourceKind::kFork, 1 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResourceForkParts f = row.build();
    int32_t result;
    // Any non-zero value selects this branch; the size claimed is the fork's own length plus 1
    // MiB.
    if (row.claimedSize != 0) {
      // The map is read from where the header says; the claimed size moves the map beyond
      // the bytes that exist.
      ResourceForkParts g = f;
      // The map grows by 4096 bytes, far less than the 1 MiB added to the claimed size, so the
      // header still fits the claim and only the read can reveal the missing bytes.
      g.SetHeader(g.dataOffset, g.mapOffset, g.dataLength, g.mapLength + 4096, false);
      ShrunkBytes bytes(g.bytes, g.bytes.size() + (1 << 20));
      result = CheckResourceData(bytes, row.kind, row.what);
    } else {
      MemoryResourceBytes bytes(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
      result = CheckResourceData(bytes, row.kind, row.what);
    }
    // EXPECT rather than ASSERT, so one failing row does not keep the later ones from running.
    EXPECT_EQ(result, row.expected);
  }
}

TEST(ResourceFileCheck, ReferencesWithoutNamesAddNothingToTheExpectedMapSize) {
  // The map is cut to exactly what it needs; named references make it too short only when
  // their names are counted.
  std::vector<Resource> unnamed = {{kSTR, 1, "a", ""}, {kSTR, 2, "b", ""}};
  // Both names are empty. Counting even one length byte for each reference would ask for two bytes
  // more than the map has.
  ResourceForkParts f = BuildResourceFork(unnamed);
  MemoryResourceBytes bytes(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
  EXPECT_EQ(CheckResourceData(bytes, ResourceKind::kFork, "unnamed"), 0);
}

}  // namespace

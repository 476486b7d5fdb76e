// The resource data check: header, map, type and reference lists, names and data ranges.
#include "ResourceFileCheck.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "FileTestsServer.h"
#include "core/Log.h"

namespace {

constexpr uint64_t kFileHeaderSize = 256;
// Reaches to the end of the map's last fixed fields: a header in the first 16 bytes, and at 24 and
// 26 the 16-bit offsets of the type list and the name list, counted from the map's start.
constexpr uint64_t kMapFixedSize = 28;
constexpr uint64_t kRefEntrySize = 12;
// The checks use two words of an entry: at 4 the number of references minus one, at 6 the offset
// of the type's reference list.
constexpr uint64_t kTypeEntrySize = 8;

uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Data ranges of the resources seen so far, disjoint, by start.
class RangeSet {
 public:
  // True when [start, end) meets a range already held; the range is added either way.
  bool AddCheckOverlap(uint64_t start, uint64_t end) {
    bool overlap = false;
    auto next = mRanges.upper_bound(start);
    if (next != mRanges.end() && next->first < end) overlap = true;
    if (next != mRanges.begin()) {
      auto prev = std::prev(next);
      if (prev->second > start) overlap = true;
    }
    if (!overlap) mRanges.emplace(start, end);
    return overlap;
  }

 private:
  std::map<uint64_t, uint64_t> mRanges;
};

}  // namespace

// An offset at or past the end is no error but reads nothing, and a request that crosses the end
// is cut short, so callers compare *got with what they asked for.
int MemoryResourceBytes::Read(uint64_t offset, void* buffer, size_t size, size_t* got) {
  *got = 0;
  if (offset >= mSize) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, mSize - offset));
  if (n != 0) std::memcpy(buffer, mBytes + offset, n);
  *got = n;
  return 0;
}

// Serves both the file's header and the one at the start of the map. *words is filled before the
// rules are tested, so it is set on failure too, but not when the header is empty.
int32_t CheckResourceHeader(const uint8_t header[16], uint64_t eof, bool allowEmpty, bool* empty,
                            ResourceHeaderWords* words) {
  if (empty) *empty = false;
  if (allowEmpty) {
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && header[i] == 0;
    if (zero) {
      if (empty) *empty = true;
      return 0;
    }
  }
  ResourceHeaderWords w;
  w.dataOffset = BE32(header);
  w.mapOffset = BE32(header + 4);
  w.dataLength = BE32(header + 8);
  w.mapLength = BE32(header + 12);
  if (words) *words = w;
  // The words are 32-bit values held in 64 bits, so the sum cannot wrap. Data of 1000 bytes and a
  // map of 80 need 1000 + 80 + 256 = 1336 bytes.
  if (eof < w.dataLength + w.mapLength + kFileHeaderSize) {
    WriteLogMessage("Resource header check: EOF(%llu) is less than the sum of the map length(%llu), data length(%llu), "
                    "and file header size(%llu)\n",
                    (unsigned long long)eof, (unsigned long long)w.mapLength, (unsigned long long)w.dataLength,
                    (unsigned long long)kFileHeaderSize);
    return kResHeaderErr;
  }
  // Two layouts pass. With the data first, it must end exactly where the map begins, as in 256 +
  // 1000 = 1256. With the map first, the map starts at 256 and ends where the data begins, unless
  // there is no data; its end needs no test against eof, since the sum above covers it.
  if (w.mapOffset > w.dataOffset) {
    if (w.dataOffset + w.dataLength != w.mapOffset) {
      WriteLogMessage("Resource header check: data offset(%llu) + data length(%llu) is not equal to map offset(%llu)\n",
                      (unsigned long long)w.dataOffset, (unsigned long long)w.dataLength,
                      (unsigned long long)w.mapOffset);
      return kResHeaderErr;
    }
    if (w.mapOffset + w.mapLength > eof) {
      WriteLogMessage("Resource header check: map offset(%llu) + map length(%llu) is greater than EOF(%llu)\n",
                      (unsigned long long)w.mapOffset, (unsigned long long)w.mapLength, (unsigned long long)eof);
      return kResHeaderErr;
    }
  } else {
    if (w.mapOffset != kFileHeaderSize) {
      WriteLogMessage("Resource header check: expected map offset(%llu) to equal size of a resource file header(%llu)\n",
                      (unsigned long long)w.mapOffset, (unsigned long long)kFileHeaderSize);
      return kResHeaderErr;
    }
    if (w.mapOffset + w.mapLength != w.dataOffset && w.dataLength != 0) {
      WriteLogMessage("Resource header check: map offset(%llu) + map length(%llu) does not equal data offset(%llu)\n",
                      (unsigned long long)w.mapOffset, (unsigned long long)w.mapLength,
                      (unsigned long long)w.dataOffset);
      WriteLogMessage("Resource header check: \t and resource data length is not zero\n");
      return kResHeaderErr;
    }
  }
  return 0;
}

// Each step relies on the one before: the fixed fields give T and N, T leads to the type count C
// and the list's size S, and R is the space between the type list and the names. With T = 28, N =
// 82 and two types, S is 2 * 8 + 2 = 18 and R is 82 - 46 = 36, room for three references.
int32_t CheckResourceMap(ResourceBytes& item, const uint8_t* map, uint64_t L, const ResourceHeaderWords& h) {
  if (L < 16) return kResSizeErr;
  bool empty = false;
  if (int32_t r = CheckResourceHeader(map, item.Size(), true, &empty, nullptr)) return r;
  if (L < kMapFixedSize) return kResSizeErr;
  const uint64_t T = BE16(map + 24);
  const uint64_t N = BE16(map + 26);
  if (T > L || N > L || T + 2 > L) return kResSizeErr;
  // The stored count is one less than the number of types, so 0xFFFF becomes 0, an empty list.
  // Stored values from 0x7FFF to 0xFFFE turn negative as an int16 and are refused.
  const int64_t C = int16_t(uint16_t(BE16(map + T) + 1));
  if (C < 0) return kResSizeErr;
  const uint64_t S = uint64_t(C) * kTypeEntrySize + 2;
  if (T + S > L) return kResSizeErr;
  // The reference lists lie between the type list and the name list.
  if (N < T + S) return kResSizeErr;
  const uint64_t R = N - (T + S);
  if (R % kRefEntrySize != 0) {
    WriteLogMessage("Resource map check: reference list size(%llu) not a multiple of reference list entry size(%llu).\n",
                    (unsigned long long)R, (unsigned long long)kRefEntrySize);
    return kResOrderErr;
  }
  uint64_t expected = kMapFixedSize + S;
  if (expected > L) {
    WriteLogMessage("Resource map check: sum of map structure size and type list size(%llu) is greater than map size "
                    "from resource header(%llu).\n",
                    (unsigned long long)expected, (unsigned long long)L);
    return kResSizeErr;
  }
  uint64_t previous = 0;
  int64_t count = 0;
  for (int64_t i = 0; i < C; ++i) {
    const uint64_t at = T + 2 + kTypeEntrySize * uint64_t(i);
    if (at + kTypeEntrySize > L) return kResSizeErr;
    const uint64_t O = BE16(map + at + 6);
    // previous starts at 0 and the offsets must rise strictly, so two types cannot share a list.
    if (O <= previous) {
      WriteLogMessage("Resource map check: reference list order not the same as type list.\n");
      return kResOrderErr;
    }
    // O counts from the start of the type list and must leave room for one whole entry. With S =
    // 18 and R = 36 the largest is 54 - 12 = 42, and the values that pass all the tests are 18, 30
    // and 42. R + S is compared first because the subtraction would wrap below 12.
    if (R + S < kRefEntrySize || O > R + S - kRefEntrySize) {
      WriteLogMessage("Resource map check: reference list offset larger than expected (> %llu).\n",
                      (unsigned long long)(R + S >= kRefEntrySize ? R + S - kRefEntrySize : 0));
      return kResOrderErr;
    }
    if (O < S) {
      WriteLogMessage("Resource map check: reference list offset smaller than expected (< %llu).\n",
                      (unsigned long long)S);
      return kResOrderErr;
    }
    if ((O - S) % kRefEntrySize != 0) {
      WriteLogMessage("Resource map check: reference list offset(%llu) is not a multiple reference entry(%llu).\n",
                      (unsigned long long)O, (unsigned long long)kRefEntrySize);
      return kResOrderErr;
    }
    // Also stored as one less: 2 adds three references, and 0xFFFF adds none.
    count += int64_t(int16_t(BE16(map + at + 4))) + 1;
    previous = O;
  }
  if (count < 0 || uint64_t(count) * kRefEntrySize != R) {
    WriteLogMessage("Resource map check: resource count(%lld) times size of map reference entry(%llu) in not equal to "
                    "reference list size(%llu).\n",
                    (long long)count, (unsigned long long)kRefEntrySize, (unsigned long long)R);
    return kResCountErr;
  }
  // count × 12 = R < L, so the count is bounded by the map's own size.
  RangeSet ranges;
  for (int64_t j = 0; j < count; ++j) {
    const uint64_t at = T + S + kRefEntrySize * uint64_t(j);
    if (at + kRefEntrySize > L) return kResSizeErr;
    const uint64_t nameOffset = BE16(map + at + 2);
    // The top byte of this word is not part of the offset and is masked off. D counts from the
    // start of the resource data.
    const uint64_t D = BE32(map + at + 4) & 0xFFFFFF;
    if (D > h.dataLength) return kResDataOffsetErr;
    uint8_t lengthWord[4];
    size_t got = 0;
    // A failed read passes its errno value up in place of a check result, while a short one is a
    // size error.
    if (int error = item.Read(h.dataOffset + D, lengthWord, 4, &got)) return error;
    if (got != 4) return kResSizeErr;
    const uint64_t length = BE32(lengthWord);
    // The range takes in the 4 bytes of the length word: a length of 10 at D = 0 gives [0, 14).
    if (ranges.AddCheckOverlap(D, D + length + 4)) {
      WriteLogMessage("Resource map check: overlap detected.\n");
      return kResOverlapErr;
    }
    // 0xFFFF stands for no name. Otherwise a length byte lies at N + nameOffset, and the bound
    // covers that byte before it is read. The characters only go into expected, which is held
    // against L after the loop.
    if (nameOffset != 0xFFFF) {
      if (N + 1 + nameOffset > L) return kResSizeErr;
      expected += 1 + uint64_t(map[N + nameOffset]);
    }
  }
  if (expected > L) {
    WriteLogMessage("Resource map check: inconsistency in map size detected.\n");
    return kResSizeErr;
  }
  return 0;
}

int32_t CheckResourceData(ResourceBytes& item, ResourceKind kind, const char* label) {
  const std::string name = LogPath(label ? label : "");
  const uint64_t eof = item.Size();
  int32_t result = 0;
  if (kind != ResourceKind::kRsrcFile && kind != ResourceKind::kFork) return 22;
  // At least one byte must follow the 16-byte header.
  if (eof < 17) {
    WriteLogMessage("Resource check: EOF(%llu) is less than resource header size(%lu)\n", (unsigned long long)eof, 16ul);
    result = kResHeaderErr;
  } else {
    uint8_t header[16];
    size_t got = 0;
    if (int error = item.Read(0, header, 16, &got)) {
      result = error;
    } else if (got != 16) {
      result = kResSizeErr;
    } else if (kind == ResourceKind::kRsrcFile && header[0] == 0 && header[1] == 5 && header[2] == 0x16 &&
               header[3] == 0) {
      WriteLogMessage("Resource check: Skipping AppleSingle-encoded data fork resource file: %s\n", name.c_str());
      // Counts as no error, and the content is not examined. A fork with the same first bytes goes
      // on to the header rules.
      return 0;
    } else {
      ResourceHeaderWords words;
      result = CheckResourceHeader(header, eof, false, nullptr, &words);
      if (result == 0 && words.mapOffset + words.mapLength > eof) {
        WriteLogMessage("Resource check: offset to resource map(%llu) + size of resource map(%llu) is greater than "
                        "EOF(%llu)\n",
                        (unsigned long long)words.mapOffset, (unsigned long long)words.mapLength,
                        (unsigned long long)eof);
        result = kResHeaderErr;
      }
      // mapLength comes from a 32-bit word and may be close to 4 GiB, so it is bounded before a
      // buffer of that size is allocated.
      if (result == 0 && words.mapLength > kMaxResourceMapLength) result = kResSizeErr;
      if (result == 0) {
        // A map length of 0 gives an empty buffer, which CheckResourceMap then refuses as shorter
        // than 16 bytes.
        std::vector<uint8_t> map(static_cast<size_t>(words.mapLength), 0);
        if (int error = item.Read(words.mapOffset, map.data(), map.size(), &got)) result = error;
        else if (got != map.size()) result = kResSizeErr;
        else result = CheckResourceMap(item, map.data(), map.size(), words);
      }
    }
  }
  if (result != 0) WriteLogMessage("Resource check returned error %d for file: %s\n", result, name.c_str());
  return result;
}

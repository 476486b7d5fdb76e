// Part of DirectoryBuilderClass: special names and name checks.
// The builder's 26 special names (localized through the bundle's name lists, else built in)
// with their cache, and the name checks built on them: inode names, special suffixes, the HFS
// root name and the repair of attribute names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "core/ByteOrder.h"
#include "names/KeyOrder.h"
#include "names/LocalizedNameLists.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"
#include "SpecialNameTable.h"
#include "SystemTextEncoding.h"

namespace {

// Supplies the builder's special names and the name checks and repairs that lean on them. A UTF-16
// lookup tries the cache, then the localized lists, then the built-in table, and keeps a copy of
// what it found. Inode names, a special prefix joined to a decimal number, are made and parsed
// here, and suffixes are compared with case folded. The repairs edit a key in place and rewrite
// the name's count and the key length together, so that the two agree. UTF-16 names carry their
// count in unit 0, Pascal names in byte 0.
constexpr uint32_t kSpecialNameCount = 26;
constexpr uint8_t kHFSRootNameLimit = 27;
constexpr uint8_t kSpecialPascalLimit = 31;
// A name has at most 127 units here, so there are rounds enough to replace every one of them.
constexpr int kAttributeRepairTries = 256;
constexpr uint16_t kMaxAttributeNameUnits = 127;

// The built-in names as UTF-16 (count first).
void DefaultName(uint32_t index, uint16_t* name) {
  name[0] = 0;
  if (index < 1 || index > kSpecialNameCount) return;
  const char* text = kSpecialNameDefaults[index - 1].text;
  size_t length = kSpecialNameDefaults[index - 1].length;
  name[0] = uint16_t(length);
  // Copied by length, not up to a NUL, because index 5 begins with four NULs (its count is 21).
  // The cast keeps a byte above 0x7F from being sign-extended.
  for (size_t i = 0; i < length; ++i) name[1 + i] = uint8_t(text[i]);
}

// Digits to a 32-bit number; false when there are none or the value does not fit.
bool DigitsToNumber(const uint16_t* units, size_t count, uint32_t* number) {
  if (count == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (units[i] < '0' || units[i] > '9') return false;
    value = value * 10 + (units[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the run is:
    // 4294967295 passes, 4294967296 does not.
    if (value > UINT32_MAX) return false;
  }
  *number = uint32_t(value);
  return true;
}

// Both names must hold at least count units; the callers compare lengths first.
bool FoldedEqual(const uint16_t* a, const uint16_t* b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (FoldUnicodeUnit(a[i]) != FoldUnicodeUnit(b[i])) return false;
  return true;
}

}  // namespace

void DirectoryBuilderClass::ClearSpecialNameCache() {
  for (uint32_t i = 0; i < kSpecialNameCount; ++i) {
    std::free(mSpecialNameCache[i]);
    mSpecialNameCache[i] = nullptr;
    mSpecialNameEncodings[i] = 0;
  }
}

// nameOut needs room for a count and 255 units. An index outside the table is still looked up in
// the localized lists, but has no built-in form and is not cached.
uint32_t DirectoryBuilderClass::GetSpecialName(uint32_t index, uint16_t* nameOut, uint32_t* encodingOut) {
  bool inTable = index >= 1 && index <= kSpecialNameCount;
  if (inTable && mSpecialNameCache[index - 1] && mSpecialNameCache[index - 1][0] != 0) {
    const uint16_t* cached = mSpecialNameCache[index - 1];
    std::memcpy(nameOut, cached, 2 * (size_t(cached[0]) + 1));
    if (encodingOut) *encodingOut = mSpecialNameEncodings[index - 1];
    return mSpecialNameEncodings[index - 1];
  }
  uint32_t encoding = 0;
  nameOut[0] = 0;
  if (GetLocalizedUnicodeName(nameOut, &encoding, 255, "UTF16", index) != kNoErr || nameOut[0] == 0) {
    // The failed lookup may have set an encoding that does not belong to the built-in name.
    encoding = 0;
    DefaultName(index, nameOut);
  }
  if (inTable && nameOut[0] != 0) {
    size_t bytes = 2 * (size_t(nameOut[0]) + 1);
    // Without memory for the copy the name is still returned, and the next call looks it up again.
    if (auto* copy = static_cast<uint16_t*>(std::malloc(bytes))) {
      std::memcpy(copy, nameOut, bytes);
      mSpecialNameCache[index - 1] = copy;
      mSpecialNameEncodings[index - 1] = encoding;
    }
  }
  if (encodingOut) *encodingOut = encoding;
  return encoding;
}

// Goes past the cache to the localized list, then the table, and cuts the result to 31 characters,
// so nameOut needs 32 bytes.
void DirectoryBuilderClass::GetSpecialPascalName(uint32_t index, uint8_t* nameOut) {
  uint8_t name[256] = {};
  if (GetLocalizedPascalName(name, 255, "ASCII", index) != kNoErr || name[0] == 0) {
    name[0] = 0;
    if (index >= 1 && index <= kSpecialNameCount) {
      const auto& entry = kSpecialNameDefaults[index - 1];
      name[0] = uint8_t(entry.length);
      std::memcpy(name + 1, entry.text, entry.length);
    }
  }
  nameOut[0] = std::min<uint8_t>(name[0], kSpecialPascalLimit);
  std::memcpy(nameOut + 1, name + 1, nameOut[0]);
}

// Only the name and key length are written; the parent ID at offset 2 stays as the caller set it.
// With isSigned, 0xFFFFFFFF becomes "-1". On a failed conversion the key is untouched.
StatusCode DirectoryBuilderClass::MakeInodeName(bool isFile, uint32_t number, bool isSigned, uint8_t* catalogKey) {
  uint8_t digits[16] = {};
  int length = isSigned ? std::snprintf(reinterpret_cast<char*>(digits) + 1, 15, "%d", int32_t(number))
                        : std::snprintf(reinterpret_cast<char*>(digits) + 1, 15, "%u", number);
  digits[0] = uint8_t(length);
  StatusCode status = SetTextEncoding(0);
  if (status != kNoErr) status = SetTextEncoding(SystemTextEncodingBase());
  uint16_t converted[kUnicodeNameUnits] = {};
  if (status == kNoErr) status = ConvertPascalToUnicode(digits, converted);
  if (status != kNoErr) return status;
  uint16_t name[kUnicodeNameUnits] = {};
  GetSpecialName(isFile ? 6 : 19, name, nullptr);
  size_t total = std::min<size_t>(size_t(name[0]) + converted[0], 255);
  for (size_t i = name[0]; i < total; ++i) name[1 + i] = converted[1 + i - name[0]];
  name[0] = uint16_t(total);
  StoreU16(catalogKey + 6, name[0]);
  std::memcpy(catalogKey + 8, name + 1, 2 * total);
  // The length leaves out its own two bytes and counts the parent ID (4), the name count (2) and
  // the units: "iNode25" has 7 units and gives 20.
  StoreU16(catalogKey, uint16_t(2 * total + 6));
  return kNoErr;
}

// The reverse of MakeInodeName. The minus is reported apart from the magnitude, so "iNode-5" gives
// 5 with *hadMinus true. directoryPrefix takes precedence over tempPrefix.
bool DirectoryBuilderClass::ParseInodeName(const uint16_t* name, bool tempPrefix, bool directoryPrefix,
                                           uint32_t* number, bool* hadMinus) {
  *hadMinus = false;
  if (!mIsHFSPlus) return false;
  uint16_t prefix[kUnicodeNameUnits];  // GetSpecialName sets the count and the units it counts
  GetSpecialName(directoryPrefix ? 19 : tempPrefix ? 7 : 6, prefix, nullptr);
  size_t length = name[0];
  size_t prefixLength = prefix[0];
  // At least one unit must follow the prefix, which makes reading rest[0] below valid.
  if (prefixLength == 0 || length <= prefixLength || !FoldedEqual(name + 1, prefix + 1, prefixLength)) return false;
  const uint16_t* rest = name + 1 + prefixLength;
  size_t restLength = length - prefixLength;
  bool minus = rest[0] == '-';
  if (minus) {
    ++rest;
    --restLength;
  }
  // A number too large for 32 bits is no inode's number.
  if (!DigitsToNumber(rest, restLength, number)) return false;
  *hadMinus = minus;
  return true;
}

bool DirectoryBuilderClass::EndsWithSpecialName(const uint16_t* name, uint32_t index) {
  if (!mIsHFSPlus) return false;
  uint16_t special[kUnicodeNameUnits] = {};
  GetSpecialName(index, special, nullptr);
  // Also keeps the subtraction below from going negative.
  if (name[0] < special[0]) return false;
  return FoldedEqual(name + 1 + (name[0] - special[0]), special + 1, special[0]);
}

void DirectoryBuilderClass::StripSpecialSuffix(uint8_t* catalogKey, uint32_t index) {
  if (!mIsHFSPlus) return;
  uint16_t name[kUnicodeNameUnits] = {};
  name[0] = std::min<uint16_t>(LoadU16(catalogKey + 6), 255);
  std::memcpy(name + 1, catalogKey + 8, 2 * size_t(name[0]));
  uint16_t special[kUnicodeNameUnits] = {};
  GetSpecialName(index, special, nullptr);
  // A name that is nothing but the suffix is kept, so stripping never empties a name. With the
  // built-in ".BK-Disabled" (12 units), a 13-unit name keeps 1 unit and its key length becomes 8.
  if (name[0] > special[0] && EndsWithSpecialName(name, index)) name[0] = uint16_t(name[0] - special[0]);
  StoreU16(catalogKey + 6, name[0]);
  StoreU16(catalogKey, uint16_t(2 * name[0] + 6));
}

// Makes the root's key carry the volume's name, or special name 1 when the volume has none. The
// name is a Pascal string at offset 6 of the key.
bool DirectoryBuilderClass::FixHFSRootName(uint8_t* key) {
  bool changed = false;
  uint8_t* name = key + 6;
  if (name[0] == 0 || name[0] != mVolumeName[0] || std::memcmp(name + 1, mVolumeName + 1, name[0]) != 0) {
    if (mVolumeName[0] != 0) {
      name[0] = std::min<uint8_t>(mVolumeName[0], kHFSRootNameLimit);
      std::memcpy(name + 1, mVolumeName + 1, name[0]);
    } else {
      GetSpecialPascalName(1, name);
    }
    changed = true;
  }
  // Still needed after the copy above: a name that already matched the volume's, or special name
  // 1, may be longer than 27.
  if (name[0] > kHFSRootNameLimit) {
    name[0] = kHFSRootNameLimit;
    changed = true;
  }
  if (name[0] == 0) {
    key[0] = 6;
    return false;
  }
  // The colon separates path components on HFS and cannot stand in a name.
  for (uint8_t i = 1; i <= name[0]; ++i)
    if (name[i] == ':') {
      name[i] = '?';
      changed = true;
    }
  // The one-byte key length leaves itself out: a reserved byte, the parent ID (4) and the name's
  // count byte make the 6.
  key[0] = uint8_t(name[0] + 6);
  return changed;
}

bool DirectoryBuilderClass::FixAttributeName(uint8_t* key) {
  constexpr size_t kNameLength = 12;
  constexpr size_t kName = 14;
  // An attribute key holds at most 127 units; a longer length field is cut to what fits.
  uint16_t original[kUnicodeNameUnits] = {};
  const uint16_t storedLength = LoadU16(key + kNameLength);
  original[0] = std::min<uint16_t>(storedLength, kMaxAttributeNameUnits);
  std::memcpy(original + 1, key + kName, 2 * size_t(original[0]));
  bool changed = storedLength > kMaxAttributeNameUnits;
  uint16_t name[kUnicodeNameUnits] = {};
  std::memcpy(name, original, sizeof name);

  // The name is tested by a round trip through UTF-8 and back. An empty name skips this and stays
  // empty.
  if (original[0] != 0) {
    uint16_t work[kUnicodeNameUnits] = {};
    std::memcpy(work, original, sizeof work);
    uint16_t result[kUnicodeNameUnits + 1] = {};
    size_t resultUnits = 0;
    StatusCode status = kNoErr;
    for (int round = 0; round < kAttributeRepairTries; ++round) {
      uint8_t utf8[1024] = {};
      size_t utf8Bytes = 0;
      status = UnicodeToUTF8(work + 1, 2 * size_t(work[0]), utf8, &utf8Bytes, sizeof utf8, '/', 0);
      size_t written = 0;
      StatusCode back = kNoErr;
      // The text converted before an error is turned back as well, since its length shows how far
      // the conversion got.
      if (status == kNoErr || status == kInvalidArgumentErr || status == kUTFNameTooLong)
        back = UTF8ToUnicode(utf8, utf8Bytes, result + 1, &written, 2 * 255, '/', 0);
      resultUnits = written / 2;
      if (status == kNoErr) status = back;
      if (status != kInvalidArgumentErr || work[0] <= resultUnits) break;
      // The units that came back mark the place of the refused one: after 2 good units, work[3]
      // becomes '?' and the next round tries again.
      work[1 + resultUnits] = '?';
    }
    // Compared with the original, not with work, so a name with replaced units counts as changed.
    bool same = resultUnits == original[0] &&
                std::memcmp(result + 1, original + 1, 2 * size_t(original[0])) == 0;
    if (!((status == kNoErr || status == kUTFNameTooLong) && same)) {
      if (resultUnits >= 1 && resultUnits <= kMaxAttributeNameUnits &&
          (status == kNoErr || status == kInvalidArgumentErr || status == kUTFNameTooLong)) {
        name[0] = uint16_t(resultUnits);
        std::memcpy(name + 1, result + 1, 2 * resultUnits);
      } else {
        // No usable text came back, or more than a key can hold.
        GetSpecialName(1, name, nullptr);
      }
      changed = true;
    }
  }
  static const char kMetadataPrefix[] = "com.apple.metadata/";
  // The prefix has 19 units, so its slash is unit 19 of the counted name; it becomes a colon, the
  // form macOS uses for metadata attributes.
  if (name[0] > 18) {
    bool prefix = true;
    for (size_t i = 0; i < 19 && prefix; ++i) prefix = name[1 + i] == uint8_t(kMetadataPrefix[i]);
    if (prefix) {
      name[19] = ':';
      changed = true;
    }
  }
  StoreU16(key + kNameLength, name[0]);
  std::memcpy(key + kName, name + 1, 2 * size_t(name[0]));
  // The 12 covers the padding (2), file ID (4), start block (4) and name count (2): a 5-unit name
  // gives 22.
  StoreU16(key, uint16_t(2 * name[0] + 12));
  return changed;
}

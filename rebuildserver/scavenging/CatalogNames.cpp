// Part of DirectoryBuilderClass: catalog names, CNIDs and record moves (names).
// Catalog names: the Unicode check of HFS Plus names, the choice of a name's text-encoding
// hint, "." and "..", keys made from special names, and numbered names for key clashes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DirectoryBuilderClass.h"
#include "hfs/BTreeStatus.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "names/EncodingHint.h"
#include "names/HFSUnicodeNormalization.h"
#include "names/KeyOrder.h"
#include "names/TextEncodings.h"
#include "names/UTFConversion.h"
#include "SpecialNameTable.h"
#include "SystemTextEncoding.h"

namespace {

constexpr int kNameRepairRounds = 256;
constexpr size_t kUTF8NameBytes = 1024;
constexpr uint32_t kMacUnicodeScript = 126;
constexpr uint32_t kMacUnicodeEncoding = 126;
// How many numbered names are tried for one clashing key before giving up.
constexpr uint32_t kNumberedNameTries = 10000;

// The name of an HFS Plus catalog key as a count-first string.
void KeyName(const uint8_t* key, uint16_t* name) {
  name[0] = std::min<uint16_t>(LoadU16(key + 6), 255);
  std::memcpy(name + 1, key + 8, 2 * size_t(name[0]));
}

void SetKeyName(uint8_t* key, const uint16_t* name) {
  uint16_t count = std::min<uint16_t>(name[0], 255);
  StoreU16(key + 6, count);
  std::memcpy(key + 8, name + 1, 2 * size_t(count));
  StoreU16(key, uint16_t(6 + 2 * count));
}

// The unit count of an HFS Plus key's name, held to 255.
uint16_t KeyNameCount(const uint8_t* key) { return std::min<uint16_t>(LoadU16(key + 6), 255); }

// Gives the key the count its name is read with and the key length that goes with it: what
// SetKeyName does with the name the key already holds.
void SetKeyNameCount(uint8_t* key, uint16_t count) {
  StoreU16(key + 6, count);
  StoreU16(key, uint16_t(6 + 2 * count));
}

// A name of at least one unit, all ASCII other than the colon: it decomposes to itself, goes
// through UTF-8 and back unchanged, and converts to Mac Roman and back byte for byte.
bool IsPlainKeyName(const uint8_t* key, uint16_t count) {
  if (count == 0) return false;
  const uint8_t* units = key + 8;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t unit = LoadU16(units + 2 * i);
    if (unit >= 0x80 || unit == ':') return false;
  }
  return true;
}

bool IsCJKEncoding(uint32_t encoding) { return encoding == 1 || encoding == 2 || encoding == 3 || encoding == 25; }

// The decimal digits of a number.
size_t DecimalText(uint32_t number, char* text, size_t size) {
  return size_t(std::snprintf(text, size, "%u", number));
}

}  // namespace

bool DirectoryBuilderClass::CheckUnicodeName(uint8_t* key) {
  // ASCII decomposes to itself and goes through UTF-8 and back unchanged, except the colon:
  // a name of nothing else needs no round trip and stays in the key as it is.
  const uint16_t count = KeyNameCount(key);
  if (IsPlainKeyName(key, count)) {
    SetKeyNameCount(key, count);
    return false;
  }
  // The name arrays are read only up to their counts: they need no clearing.
  uint16_t original[kUnicodeNameUnits];
  KeyName(key, original);
  uint16_t result[kUnicodeNameUnits];
  result[0] = 0;
  size_t resultUnits = 0;
  bool succeeded = false;
  if (original[0] != 0) {
    uint16_t normal[kUnicodeNameUnits];
    normal[0] = 0;
    size_t normalUnits = 0;
    DecomposeHFSUnits(original + 1, original[0], normal + 1, 255, &normalUnits);
    for (int round = 0; round < kNameRepairRounds; ++round) {
      uint8_t utf8[kUTF8NameBytes + 1] = {};
      size_t utf8Bytes = 0;
      StatusCode forward = UnicodeToUTF8(normal + 1, 2 * normalUnits, utf8, &utf8Bytes, sizeof utf8, ':', kUTFDecomposed);
      size_t written = 0;
      StatusCode back = UTF8ToUnicode(utf8, utf8Bytes, result + 1, &written, 2 * 255, ':', kUTFDecomposed);
      resultUnits = written / 2;
      succeeded = forward == kNoErr && back == kNoErr;
      // An unpaired surrogate stops the way back: it becomes "?" and the round trip runs again.
      if (back == kInvalidArgumentErr && resultUnits < normalUnits) {
        normal[1 + resultUnits] = '?';
        continue;
      }
      break;
    }
    result[0] = uint16_t(resultUnits);
    if (succeeded && CompareUnicodeStrings(result, original) == 0) {
      SetKeyName(key, original);
      return false;
    }
    if (resultUnits >= 1 && resultUnits <= 255) {
      SetKeyName(key, result);
      return true;
    }
  }
  uint16_t untitled[kUnicodeNameUnits] = {};
  GetSpecialName(specialname::kUntitled, untitled, nullptr);
  SetKeyName(key, untitled);
  return true;
}

int DirectoryBuilderClass::TestNameEncoding(uint8_t* key, uint32_t* encoding) {
  // The names are read only up to their counts, which every conversion sets first.
  uint16_t name[kUnicodeNameUnits];
  KeyName(key, name);
  uint8_t pascal[256];
  pascal[0] = 0;
  StatusCode status = ConvertUnicodeToHFSName(name, *encoding, 0, pascal, false, true);
  if (status != kNoErr || pascal[0] == 0) {
    *encoding = 0;
    std::memset(pascal, 0, sizeof pascal);
    ConvertUnicodeToHFSName(name, 0, 0, pascal, false, true);
  }
  if (SetTextEncoding(*encoding) != kNoErr) {
    *encoding = SystemTextEncodingBase();
    if (SetTextEncoding(*encoding) != kNoErr) {
      *encoding = 0;
      SetTextEncoding(0);
    }
  }
  uint16_t back[kUnicodeNameUnits];
  back[0] = 0;
  if (pascal[0] != 0 && ConvertPascalToUnicode(pascal, back) != kNoErr) {
    SetTextEncoding(0);
    *encoding = 0;
    std::memset(back, 0, sizeof back);
    ConvertPascalToUnicode(pascal, back);
  }
  if (pascal[0] != 0 && CompareFoldedUnicode(back + 1, back[0], name + 1, name[0]) == 0) return 0;
  uint16_t untitled[kUnicodeNameUnits];
  *encoding = GetSpecialName(specialname::kUntitled, untitled, nullptr);
  SetKeyName(key, untitled);
  return 1;
}

uint32_t DirectoryBuilderClass::ChooseNameEncoding(bool isFile, uint8_t* key, uint8_t* record, bool* nameRepaired) {
  *nameRepaired = false;
  const uint32_t e = LoadU32(record + hfspluscat::kTextEncoding);
  if (TextEncodingToScript(e) == 0 && e != 0) StoreU32(record + hfspluscat::kTextEncoding, 0);
  if (TextEncodingToScript(e) == kMacUnicodeScript) return LoadU32(record + hfspluscat::kTextEncoding);
  // A plain name picks Mac Roman, which always comes first among the candidates; with Mac
  // Roman current its test passes without changing the current encoding.
  const uint16_t nameCount = KeyNameCount(key);
  if (IsPlainKeyName(key, nameCount) && MacRomanIsCurrent()) {
    StoreU32(record + hfspluscat::kTextEncoding, kTextEncodingMacRoman);
    return kTextEncodingMacRoman;
  }
  uint16_t name[kUnicodeNameUnits];
  KeyName(key, name);
  const uint32_t g = PickTextEncoding(name + 1, name[0]);
  if (g == kMacUnicodeEncoding) return LoadU32(record + hfspluscat::kTextEncoding);

  // The tests read the key's name by its count and may replace it: the copy takes that much.
  const size_t keyBytes = 8 + 2 * size_t(nameCount);
  uint8_t copy[kCatalogKeyRoom];
  auto passes = [&](uint32_t candidate) {
    std::memcpy(copy, key, keyBytes);
    uint32_t tried = candidate;
    if (TestNameEncoding(copy, &tried) != 0) return false;
    StoreU32(record + hfspluscat::kTextEncoding, tried);
    return true;
  };
  uint32_t candidates[4];
  size_t count = 0;
  if (isFile && IsCJKEncoding(e) && IsCJKEncoding(g)) {
    candidates[count++] = e;
    candidates[count++] = g;
  } else {
    candidates[count++] = g;
  }
  uint32_t current = LoadU32(record + hfspluscat::kTextEncoding);
  if (current != g) candidates[count++] = current;
  if (mTextEncoding != current) candidates[count++] = mTextEncoding;
  for (size_t i = 0; i < count; ++i)
    if (passes(candidates[i])) return LoadU32(record + hfspluscat::kTextEncoding);

  bool unicodePassed = false;
  if (mTextEncoding != kMacUnicodeEncoding && current != kMacUnicodeEncoding) {
    std::memcpy(copy, key, keyBytes);
    uint32_t tried = kMacUnicodeEncoding;
    unicodePassed = TestNameEncoding(copy, &tried) == 0;
  }
  if (!unicodePassed && mGuessNameEncodings) {
    uint32_t hint = current;
    if (TestNameEncoding(key, &hint) != 0) {
      StoreU32(record + hfspluscat::kTextEncoding, hint);
      *nameRepaired = true;
    }
  }
  return LoadU32(record + hfspluscat::kTextEncoding);
}

bool DirectoryBuilderClass::RenameDotNames(uint8_t* key) {
  if (mIsHFSPlus) {
    const uint16_t count = KeyNameCount(key);
    uint32_t index = 0;
    if (count == 1 && LoadU16(key + 8) == '.') index = specialname::kDot;
    if (count == 2 && LoadU16(key + 8) == '.' && LoadU16(key + 10) == '.') index = specialname::kDotDot;
    if (index == 0) {
      SetKeyNameCount(key, count);
      return false;
    }
    uint16_t name[kUnicodeNameUnits];
    GetSpecialName(index, name, nullptr);
    SetKeyName(key, name);
    return true;
  }
  uint8_t* name = key + 6;
  uint32_t index = 0;
  if (name[0] == 1 && name[1] == '.') index = specialname::kDot;
  if (name[0] == 2 && name[1] == '.' && name[2] == '.') index = specialname::kDotDot;
  if (index != 0) GetSpecialPascalName(index, name);
  key[0] = uint8_t(6 + name[0]);
  return index != 0;
}

void DirectoryBuilderClass::MakeCatalogKey(uint32_t parentCNID, uint32_t specialIndex, uint8_t* key) {
  if (mIsHFSPlus) {
    uint16_t name[kUnicodeNameUnits] = {};
    GetSpecialName(specialIndex, name, nullptr);
    SetKeyParent(key, parentCNID);
    SetKeyName(key, name);
    return;
  }
  key[1] = 0;
  SetKeyParent(key, parentCNID);
  GetSpecialPascalName(specialIndex, key + 6);
  key[0] = uint8_t(6 + key[6]);
}

void DirectoryBuilderClass::MakeAttributeKey(uint32_t fileCNID, uint32_t specialIndex, uint8_t* key) {
  uint16_t name[kUnicodeNameUnits] = {};
  GetSpecialName(specialIndex, name, nullptr);
  uint16_t count = std::min<uint16_t>(name[0], 127);
  StoreU16(key, uint16_t(2 * count + 12));
  StoreU16(key + 2, 0);
  StoreU32(key + 4, fileCNID);
  StoreU32(key + 8, 0);
  StoreU16(key + 12, count);
  std::memcpy(key + 14, name + 1, 2 * size_t(count));
}

void DirectoryBuilderClass::AppendNumberToPName(uint8_t* pascalName, uint32_t number, uint32_t limit) {
  char digits[16];
  size_t digitCount = DecimalText(number, digits, sizeof digits);
  limit = std::min<uint32_t>(limit, 255);
  if (pascalName[0] + digitCount + 1 > limit)
    pascalName[0] = uint8_t(limit > digitCount + 1 ? limit - 1 - digitCount : 0);
  pascalName[1 + pascalName[0]] = ' ';
  std::memcpy(pascalName + 2 + pascalName[0], digits, digitCount);
  pascalName[0] = uint8_t(pascalName[0] + 1 + digitCount);
}

void DirectoryBuilderClass::AppendNumberToName(uint16_t* name, uint32_t number, uint32_t encoding) {
  (void)encoding;  // decimal digits are the same characters in every Mac encoding
  char digits[16];
  size_t digitCount = DecimalText(number, digits, sizeof digits);
  size_t length = std::min<size_t>(name[0], 255);
  // The extension: from the last "." on, when that "." is not the name's first character.
  size_t extensionStart = length;
  for (size_t i = length; i > 1; --i)
    if (name[i] == '.') {
      extensionStart = i - 1;
      break;
    }
  size_t extensionLength = length - extensionStart;
  // Room for the base and the extension beside " " and the digits; the extension is cut too
  // when it alone does not fit, so that the number always shows and each number gives a new name.
  const size_t room = 255 - 1 - digitCount;
  size_t baseLength = extensionStart;
  if (extensionLength > room) extensionLength = room;
  if (baseLength + extensionLength > room) baseLength = room - extensionLength;
  uint16_t extension[256];
  std::memcpy(extension, name + 1 + extensionStart, 2 * extensionLength);
  size_t at = 1 + baseLength;
  name[at++] = ' ';
  for (size_t i = 0; i < digitCount; ++i) name[at++] = uint8_t(digits[i]);
  std::memcpy(name + at, extension, 2 * extensionLength);
  name[0] = uint16_t(baseLength + 1 + digitCount + extensionLength);
}

StatusCode DirectoryBuilderClass::InsertWithNumberedName(uint8_t* key, const uint8_t* record, uint16_t recordLength,
                                                         uint32_t hfsLimit, uint32_t encoding, bool* renamed) {
  *renamed = false;
  StatusCode status = InsertCatalogRecord(key, record, recordLength);
  if (status != kBTDuplicateRecordErr) return status;
  uint8_t original[kCatalogKeyRoom];
  std::memcpy(original, key, kCatalogKeyRoom);
  for (uint32_t number = 2; number < 2 + kNumberedNameTries; ++number) {
    std::memcpy(key, original, kCatalogKeyRoom);
    if (mIsHFSPlus) {
      uint16_t name[kUnicodeNameUnits] = {};
      KeyName(key, name);
      AppendNumberToName(name, number, encoding);
      SetKeyName(key, name);
    } else {
      AppendNumberToPName(key + 6, number, hfsLimit);
      key[0] = uint8_t(6 + key[6]);
    }
    status = InsertCatalogRecord(key, record, recordLength);
    if (status != kBTDuplicateRecordErr) {
      *renamed = status == kNoErr;
      return status;
    }
  }
  std::memcpy(key, original, kCatalogKeyRoom);
  return kBuilderNameClashUnresolved;
}

StatusCode DirectoryBuilderClass::InsertCatalogRecord(const uint8_t* key, const uint8_t* record, uint16_t length) {
  return mCatalogTree.InsertRecord(key, record, length, nullptr);
}

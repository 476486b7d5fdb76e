// Mac text encodings of HFS names and the conversions between Pascal and Unicode names.
#include "names/TextEncodings.h"

#include <cstdio>
#include <cstring>

#include "hfs/HFSKeys.h"
#include "names/HFSUnicodeNormalization.h"
#include "names/PascalStrings.h"

namespace {

// The process-wide encoding state, used only from the server's one thread.
struct EncodingState {
  TextEncoding encoding = kTextEncodingMacRoman;
  int32_t scriptIndex = -1;  // -1 while no converter pair exists
  TECObjectRef toUnicodePtr = nullptr;
  TECObjectRef fromUnicodePtr = nullptr;
};
EncodingState gEncodingState;

constexpr uint32_t kRootFolderID = 2;
constexpr unsigned kMaxNameLength = 255;
constexpr unsigned kMaxFileNameLength = 31;
constexpr unsigned kMaxVolumeNameLength = 27;
constexpr unsigned kMaxExtensionUnits = 5;

void DisposeConverters() {
  TECDisposeConverter(gEncodingState.toUnicodePtr);
  TECDisposeConverter(gEncodingState.fromUnicodePtr);
  gEncodingState.toUnicodePtr = nullptr;
  gEncodingState.fromUnicodePtr = nullptr;
  gEncodingState.scriptIndex = -1;
}

// Converts a Pascal name with the current converter into HFS Plus decomposed form.
StatusCode ConvertWithCurrentEncoding(const uint8_t* pascalName, uint16_t* unicodeName) {
  unicodeName[0] = 0;
  uint16_t precomposed[kMaxNameLength];
  size_t read = 0, written = 0;
  StatusCode status = TECConvertText(gEncodingState.toUnicodePtr, pascalName + 1, pascalName[0], &read,
                                     reinterpret_cast<uint8_t*>(precomposed), sizeof precomposed, &written);
  size_t decomposed = 0;
  if (!DecomposeHFSUnits(precomposed, written / 2, unicodeName + 1, kMaxNameLength, &decomposed) && status == 0)
    status = kTECOutputBufferFullStatus;
  unicodeName[0] = uint16_t(decomposed);
  return status;
}

// Converts units to the current encoding with fallbacks into at most maximum bytes of out.
StatusCode ConvertUnitsToText(const uint16_t* units, size_t count, uint8_t* out, size_t maximum, size_t* written) {
  uint16_t composed[kMaxNameLength];
  const size_t n = PrecomposeUnits(units, count, composed);
  TECSetUseFallbacks(gEncodingState.fromUnicodePtr, true);
  size_t read = 0;
  return TECConvertText(gEncodingState.fromUnicodePtr, reinterpret_cast<const uint8_t*>(composed), n * 2, &read,
                        out, maximum, written);
}

// Mac Roman byte of a unit allowed in a kept file-name extension, or 0 when it is not allowed.
uint8_t ExtensionByte(uint16_t unit) {
  if ((unit >= 0x20 && unit <= 0x2D) || (unit >= 0x2F && unit <= 0x7F)) return uint8_t(unit);
  switch (unit) {
    case 0x00B5:
    case 0x03BC: return 0xB5;  // micro sign
    case 0x0394:
    case 0x2206: return 0xC6;  // increment
    case 0x03C0: return 0xB9;  // pi
    default: return 0;
  }
}

// Finds a file-name extension of 1 to 5 characters at the end of the name; fills ext (a Pascal
// string) and returns the number of units it takes (0: none).
size_t FindFileNameExtension(const uint16_t* units, size_t count, uint8_t* ext) {
  ext[0] = 0;
  if (count < 3) return 0;
  // The dot is never the first unit.
  const size_t lowest = count > kMaxExtensionUnits + 1 ? count - kMaxExtensionUnits - 1 : 1;
  size_t dot = count - 1;
  while (units[dot] != '.') {
    if (dot == lowest) return 0;
    --dot;
  }
  if (dot == count - 1) return 0;
  ext[++ext[0]] = '.';
  for (size_t i = dot + 1; i < count; ++i) {
    const uint8_t b = ExtensionByte(units[i]);
    if (b == 0) {
      ext[0] = 0;
      return 0;
    }
    ext[++ext[0]] = b;
  }
  return count - dot;
}

void ReplaceColons(uint8_t* pascal) {
  for (unsigned i = 1; i <= pascal[0]; ++i)
    if (pascal[i] == ':') pascal[i] = '?';
}

bool IsDirectCopyUnit(uint16_t unit) { return (unit < 0x80 && unit != ':') || unit == 0x2122; }

}  // namespace

uint32_t TextEncodingToScript(TextEncoding encoding) {
  if (encoding <= 47 || encoding == kTextEncodingMacUnicode) return encoding;
  if (encoding == kTextEncodingMacFarsi) return 49;
  if (encoding == kTextEncodingMacUkrainian) return 48;
  return 0;
}

StatusCode GetSystemTextEncoding(TextEncoding* encoding) {
  *encoding = kTextEncodingMacRoman;
  return kNoErr;
}

StatusCode SetTextEncoding(TextEncoding encoding) {
  const int32_t index = int32_t(TextEncodingToScript(encoding));
  if (index == gEncodingState.scriptIndex) return kNoErr;
  DisposeConverters();
  TECObjectRef toUnicode = nullptr, fromUnicode = nullptr;
  StatusCode status = TECCreateConverter(&toUnicode, encoding, kTextEncodingUnicodeV2_0);
  if (status == kNoErr) status = TECCreateConverter(&fromUnicode, kTextEncodingUnicodeV2_0, encoding);
  if (status != kNoErr) {
    TECDisposeConverter(toUnicode);
    return status;
  }
  gEncodingState.encoding = encoding;
  gEncodingState.scriptIndex = index;
  gEncodingState.toUnicodePtr = toUnicode;
  gEncodingState.fromUnicodePtr = fromUnicode;
  return kNoErr;
}

bool MacRomanIsCurrent() {
  return gEncodingState.encoding == kTextEncodingMacRoman && gEncodingState.scriptIndex == 0;
}

StatusCode ConvertPascalToUnicode(const uint8_t* pascalName, uint16_t* unicodeName) {
  // No converter yet (or the last switch failed): make the current encoding's pair. Mac Roman
  // always has one; an encoding without one fails below instead of returning an empty success.
  StatusCode status = kNoErr;
  if (gEncodingState.scriptIndex < 0) status = SetTextEncoding(gEncodingState.encoding);
  if (status == kNoErr) status = ConvertWithCurrentEncoding(pascalName, unicodeName);
  if (status == kNoErr || gEncodingState.encoding == kTextEncodingMacRoman) return status;

  // Try once more as Mac Roman and switch back; the first failure is what the caller hears.
  const TextEncoding previous = gEncodingState.encoding;
  if (SetTextEncoding(kTextEncodingMacRoman) == kNoErr) ConvertWithCurrentEncoding(pascalName, unicodeName);
  const StatusCode back = SetTextEncoding(previous);
  return back != kNoErr ? back : status;
}

StatusCode ConvertUnicodeToHFSName(const uint16_t* unicodeName, TextEncoding encoding, uint32_t cnid,
                                   uint8_t* hfsName, bool limitLength, bool allowColons) {
  hfsName[0] = 0;
  const size_t length = unicodeName[0] < kMaxNameLength ? unicodeName[0] : kMaxNameLength;
  const uint16_t* units = unicodeName + 1;
  if (length == 0) return kNoErr;
  const unsigned maximum = !limitLength ? kMaxNameLength
                           : (cnid == kRootFolderID ? kMaxVolumeNameLength : kMaxFileNameLength);

  const TextEncoding previous = gEncodingState.encoding;
  StatusCode status = kNoErr;
  if (encoding != gEncodingState.encoding || gEncodingState.scriptIndex < 0) {
    status = SetTextEncoding(encoding);
    if (status != kNoErr && encoding != kTextEncodingMacRoman) status = SetTextEncoding(kTextEncodingMacRoman);
  }

  if (status == kNoErr) {
    bool direct = gEncodingState.encoding == kTextEncodingMacRoman && length <= maximum;
    for (size_t i = 0; direct && i < length; ++i) direct = IsDirectCopyUnit(units[i]);
    if (direct) {
      for (size_t i = 0; i < length; ++i) hfsName[1 + i] = units[i] == 0x2122 ? 0xAA : uint8_t(units[i]);
      hfsName[0] = uint8_t(length);
    } else {
      size_t written = 0;
      status = ConvertUnitsToText(units, length, hfsName + 1, maximum, &written);
      hfsName[0] = uint8_t(written);
      const bool hasColon = !allowColons && std::memchr(hfsName + 1, ':', written) != nullptr;
      if (status == kTECUsedFallbacksStatus || status == kTECOutputBufferFullStatus || hasColon) {
        // Shorten: the text that fits, "#" and the CNID, then a short extension of the name.
        uint8_t suffix[16];
        suffix[0] = uint8_t(std::snprintf(reinterpret_cast<char*>(suffix) + 1, sizeof suffix - 1, "#%X", cnid));
        uint8_t extension[1 + kMaxExtensionUnits + 1] = {0};
        size_t extensionUnits = 0;
        if (maximum == kMaxFileNameLength) extensionUnits = FindFileNameExtension(units, length, extension);
        const size_t room = maximum - extension[0] - suffix[0];
        status = ConvertUnitsToText(units, length - extensionUnits, hfsName + 1, room, &written);
        hfsName[0] = uint8_t(written);
        if (status == kNoErr || status == kTECUsedFallbacksStatus || status == kTECOutputBufferFullStatus) {
          if (!allowColons) {
            ReplaceColons(hfsName);
            ReplaceColons(extension);
          }
          AppendPString(hfsName, suffix, uint8_t(maximum));
          AppendPString(hfsName, extension, uint8_t(maximum));
          status = kNoErr;
        }
      }
    }
  }

  const StatusCode back = SetTextEncoding(previous);
  return status != kNoErr ? status : back;
}

// Text Encoding Converter on Linux: Mac OS Roman by table, the other Mac encodings by iconv.
#include "TextEncodingConverter.h"

#include <iconv.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

#include "tables/MacRomanTable.inc"

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char kHostUTF16[] = "UTF-16BE";
#else
constexpr const char kHostUTF16[] = "UTF-16LE";
#endif

// The iconv character set standing in for a Mac encoding, or null when Linux has none.
const char* IconvCharset(TextEncoding encoding) {
  switch (encoding) {
    case kTextEncodingMacJapanese: return "CP932";
    case kTextEncodingMacChineseTrad: return "BIG5";
    case kTextEncodingMacKorean: return "EUC-KR";
    case kTextEncodingMacCyrillic: return "MAC-CYRILLIC";
    case kTextEncodingMacChineseSimp: return "EUC-CN";
    case kTextEncodingMacCentralEurRoman: return "MAC-CENTRALEUROPE";
    case kTextEncodingMacIcelandic: return "MAC-IS";
    case kTextEncodingMacUkrainian: return "MAC-UK";
    default: return nullptr;
  }
}

uint16_t LoadUnit(const uint8_t* p) {
  uint16_t u;
  std::memcpy(&u, p, 2);
  return u;
}

void StoreUnit(uint8_t* p, uint16_t u) { std::memcpy(p, &u, 2); }

bool IsHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units taken by the character at in[0..units): a surrogate pair counts as one character.
size_t CharacterUnits(const uint8_t* in, size_t units) {
  return (units >= 2 && IsHighSurrogate(LoadUnit(in)) && IsLowSurrogate(LoadUnit(in + 2))) ? 2 : 1;
}

}  // namespace

struct TECObject {
  TextEncoding macEncoding = kTextEncodingMacRoman;
  bool toUnicode = true;
  bool useFallbacks = false;
  iconv_t iconvPtr = reinterpret_cast<iconv_t>(-1);
};

namespace {

OSStatus MacRomanToUnicode(const uint8_t* in, size_t inLength, size_t* read, uint8_t* out, size_t outLength,
                           size_t* written) {
  size_t i = 0;
  OSStatus status = 0;
  for (; i < inLength; ++i) {
    if (outLength - 2 * i < 2) {
      status = kTECOutputBufferFullStatus;
      break;
    }
    StoreUnit(out + 2 * i, kMacRomanToUnicode[in[i]]);
  }
  *read = i;
  *written = 2 * i;
  return status;
}

OSStatus UnicodeToMacRoman(const TECObject& tec, const uint8_t* in, size_t inLength, size_t* read, uint8_t* out,
                           size_t outLength, size_t* written) {
  const size_t units = inLength / 2;
  size_t i = 0, n = 0;
  bool usedFallback = false;
  OSStatus status = 0;
  while (i < units) {
    if (n == outLength) {
      status = kTECOutputBufferFullStatus;
      break;
    }
    const uint16_t u = LoadUnit(in + 2 * i);
    const auto* end = std::end(kUnicodeToMacRoman);
    const auto* it = std::lower_bound(std::begin(kUnicodeToMacRoman), end, u,
                                      [](const uint16_t (&p)[2], uint16_t v) { return p[0] < v; });
    if (it != end && (*it)[0] == u) {
      out[n++] = uint8_t((*it)[1]);
      ++i;
      continue;
    }
    if (!tec.useFallbacks) {
      status = kTECUnmappableElementErr;
      break;
    }
    out[n++] = '?';
    i += CharacterUnits(in + 2 * i, units - i);
    usedFallback = true;
  }
  *read = 2 * i;
  *written = n;
  if (status == 0 && (inLength & 1)) status = kTextMalformedInputErr;
  return (status == 0 && usedFallback) ? kTECUsedFallbacksStatus : status;
}

OSStatus ConvertWithIconv(const TECObject& tec, const uint8_t* input, size_t inLength, size_t* read, uint8_t* output,
                          size_t outLength, size_t* written) {
  iconv(tec.iconvPtr, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(input));
  char* out = reinterpret_cast<char*>(output);
  size_t inLeft = inLength, outLeft = outLength;
  bool usedFallback = false;
  OSStatus status = 0;
  while (inLeft > 0) {
    if (iconv(tec.iconvPtr, &in, &inLeft, &out, &outLeft) != size_t(-1)) break;
    if (errno == E2BIG) {
      status = kTECOutputBufferFullStatus;
      break;
    }
    // EILSEQ or EINVAL: a character the other side lacks, or text that is not valid.
    if (tec.toUnicode) {
      status = kTextMalformedInputErr;
      break;
    }
    if (!tec.useFallbacks) {
      status = kTECUnmappableElementErr;
      break;
    }
    if (outLeft == 0) {
      status = kTECOutputBufferFullStatus;
      break;
    }
    *out++ = '?';
    --outLeft;
    const size_t skip = (inLeft >= 2) ? 2 * CharacterUnits(reinterpret_cast<const uint8_t*>(in), inLeft / 2) : inLeft;
    in += skip;
    inLeft -= skip;
    usedFallback = true;
  }
  *read = inLength - inLeft;
  *written = outLength - outLeft;
  return (status == 0 && usedFallback) ? kTECUsedFallbacksStatus : status;
}

}  // namespace

OSStatus TECCreateConverter(TECObjectRef* converter, TextEncoding inputEncoding, TextEncoding outputEncoding) {
  if (converter == nullptr) return kTECNoConversionPathErr;
  *converter = nullptr;
  const bool toUnicode = (outputEncoding == kTextEncodingUnicodeV2_0);
  if (toUnicode == (inputEncoding == kTextEncodingUnicodeV2_0)) return kTECNoConversionPathErr;
  const TextEncoding mac = toUnicode ? inputEncoding : outputEncoding;

  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  if (mac != kTextEncodingMacRoman) {
    const char* charset = IconvCharset(mac);
    if (charset == nullptr) return kTECNoConversionPathErr;
    cd = toUnicode ? iconv_open(kHostUTF16, charset) : iconv_open(charset, kHostUTF16);
    if (cd == reinterpret_cast<iconv_t>(-1)) return kTECNoConversionPathErr;
  }
  auto* tec = new (std::nothrow) TECObject;
  if (tec == nullptr) {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    return kTECMemFullErr;
  }
  tec->macEncoding = mac;
  tec->toUnicode = toUnicode;
  tec->iconvPtr = cd;
  *converter = tec;
  return 0;
}

OSStatus TECDisposeConverter(TECObjectRef converter) {
  if (converter == nullptr) return 0;
  if (converter->iconvPtr != reinterpret_cast<iconv_t>(-1)) iconv_close(converter->iconvPtr);
  delete converter;
  return 0;
}

void TECSetUseFallbacks(TECObjectRef converter, bool useFallbacks) {
  if (converter) converter->useFallbacks = useFallbacks;
}

OSStatus TECConvertText(TECObjectRef converter, const uint8_t* input, size_t inputLength, size_t* actualInputLength,
                        uint8_t* output, size_t outputLength, size_t* actualOutputLength) {
  size_t readDummy = 0, writtenDummy = 0;
  size_t* read = actualInputLength ? actualInputLength : &readDummy;
  size_t* written = actualOutputLength ? actualOutputLength : &writtenDummy;
  *read = 0;
  *written = 0;
  if (converter == nullptr) return kTECNoConversionPathErr;
  if (converter->iconvPtr != reinterpret_cast<iconv_t>(-1))
    return ConvertWithIconv(*converter, input, inputLength, read, output, outputLength, written);
  if (converter->toUnicode) return MacRomanToUnicode(input, inputLength, read, output, outputLength, written);
  return UnicodeToMacRoman(*converter, input, inputLength, read, output, outputLength, written);
}

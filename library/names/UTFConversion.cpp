// Conversion of file names between UTF-8 and UTF-16.
#include "names/UTFConversion.h"

#include <algorithm>
#include <vector>

#include "core/ByteOrder.h"
#include "names/HFSUnicodeNormalization.h"

namespace {

// UTF8ToUnicode turns this character into a zero unit and UnicodeToUTF8 does the reverse, so a NUL
// inside a name never ends the UTF-8 text early.
constexpr uint16_t kNulStandIn = 0x2400;  // SYMBOL FOR NULL stands for NUL inside names
constexpr uint16_t kSFMFirst = 0xF001, kSFMLast = 0xF029;

// The ASCII characters of U+F020-U+F029 in the Services-for-Macintosh mapping.
constexpr uint8_t kSFMSpecials[] = {0x22, 0x2A, 0x3A, 0x3C, 0x3E, 0x3F, 0x5C, 0x7C, 0x20, 0x2E};

// Services-for-Macintosh form of an ASCII character; last says whether it ends the name.
uint16_t SFMFromASCII(uint8_t c, bool last) {
  // Control characters keep their value as an offset, so a tab (0x09) becomes U+F009. Zero is left
  // out because it ends the input in the decoder.
  if (c >= 0x01 && c <= 0x1F) return uint16_t(0xF000 + c);
  switch (c) {
    case 0x22: return 0xF020;
    case 0x2A: return 0xF021;
    case 0x2F:
    // "/" and ":" share U+F022, and SFMToASCII gives ":" back for it.
    case 0x3A: return 0xF022;
    case 0x3C: return 0xF023;
    case 0x3E: return 0xF024;
    case 0x3F: return 0xF025;
    case 0x5C: return 0xF026;
    case 0x7C: return 0xF027;
    // Space and full stop are mapped only at the end of a name. In "a. " the space becomes U+F028
    // while the full stop stays.
    case 0x20: return last ? 0xF028 : c;
    case 0x2E: return last ? 0xF029 : c;
    default: return c;
  }
}

uint16_t SFMToASCII(uint16_t u) {
  if (u < kSFMFirst || u > kSFMLast) return u;
  if (u <= 0xF01F) return uint16_t(u - 0xF000);
  // The range tests above leave U+F020 to U+F029, which index the table's ten entries from 0 to 9.
  return kSFMSpecials[u - 0xF020];
}

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

// The UTF-16 output of a decode, which keeps the trailing run of combining marks so that it can
// be put in canonical order once a starter follows it or the input ends.
class UTF16Writer {
 public:
  UTF16Writer(uint16_t* out, size_t capacity) : mOutPtr(out), mCapacity(capacity) {}

  size_t Room() const { return mCapacity - mCount; }
  size_t Count() const { return mCount; }
  // Needs at least one unit written; the decoder checks Count() first.
  uint16_t Last() const { return mOutPtr[mCount - 1]; }
  // Neither the count nor the pending run changes, because the composite takes over the slot of
  // the unit it replaces.
  void ReplaceLast(uint16_t unit) { mOutPtr[mCount - 1] = unit; }

  // Appends one unit; the caller has checked the room.
  void Put(uint16_t unit) {
    // A unit of class 0 is a starter: marks may not be reordered across it, so the run before it
    // is sorted now. This must happen before mCount grows, as CloseRun finds the run by counting
    // back from the end.
    if (CombiningClass(unit) == 0) {
      CloseRun();
    } else {
      ++mRunLength;
    }
    mOutPtr[mCount++] = unit;
  }

  // Puts the pending run of combining marks in canonical order.
  void CloseRun() {
    // A single mark is already in order, so sorting starts at two.
    if (mRunLength > 1) OrderCombiningMarks(mOutPtr + mCount - mRunLength, mRunLength);
    mRunLength = 0;
  }

 private:
  uint16_t* mOutPtr;
  size_t mCapacity;
  size_t mCount = 0;
  // Number of units at the end of the output that are combining marks not yet ordered.
  size_t mRunLength = 0;
};

// Decodes one multi-byte UTF-8 character at in[0..remaining); returns its length, or 0 when
// it is not allowed. Four-byte characters come back above U+FFFF.
size_t DecodeSequence(const uint8_t* in, size_t remaining, uint32_t* ch) {
  // The lead byte gives the number of continuation bytes and the top bits of the value, and each
  // continuation byte adds six more. E2 90 80 starts at 2, becomes 0x90 and ends as U+2400.
  const uint8_t lead = in[0];
  size_t extra;
  uint32_t value;
  if (lead >= 0xC0 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    extra = 3, value = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of input is
  // refused without reading past it.
  if (remaining < extra + 1) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((in[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (in[k] & 0x3F);
  }
  switch (extra) {
    case 1:
      // Overlong forms are refused: C0 80 would decode to 0 and slip a NUL past the loop that
      // stops at zero bytes.
      if (value < 0x80) return 0;
      break;
    case 2:
      // Besides overlong forms, this refuses surrogates, which UTF-8 may not carry, and the two
      // noncharacters that the encoder refuses as well.
      if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF) return 0;
      break;
    default:
      // The high surrogate of the pair must fall in U+D800-U+DBFF.
      if (value < 0x10000 || value > 0x10FFFF) return 0;
      break;
  }
  *ch = value;
  return extra + 1;
}

}  // namespace

StatusCode UTF8ToUnicode(const uint8_t* utf8, size_t byteCount, uint16_t* ucs, size_t* bytesWritten,
                         size_t bufferSize, uint16_t altChar, uint32_t flags) {
  const bool decompose = flags & kUTFDecomposed;
  const bool precompose = flags & kUTFPrecomposed;
  const bool escape = flags & kUTFEscapeIllegal;
  const bool sfm = flags & kUTFSFMConversions;
  UTF16Writer out(ucs, bufferSize / 2);
  StatusCode result = kNoErr;

  size_t i = 0;
  while (i < byteCount && utf8[i] != 0) {
    // One free unit is guaranteed from here on, which covers the plain Put at the end of the loop.
    // Paths that write more units check again for themselves.
    if (out.Room() == 0) {
      result = kUTFNameTooLong;
      break;
    }
    uint32_t ch = utf8[i];
    size_t length = 1;
    bool mapped = false;
    if (ch >= 0x80) {
      length = DecodeSequence(utf8 + i, byteCount - i, &ch);
      if (length == 0) {
        if (!escape) {
          result = kInvalidArgumentErr;
          break;
        }
        if (out.Room() < 3) {
          result = kUTFNameTooLong;
          break;
        }
        // Only the one bad byte is escaped and decoding resumes at the next, so a lone E9 before
        // "A" gives "%E9A". HexDigit masks its argument, so the low digit needs no mask here.
        out.CloseRun();
        out.Put('%');
        out.Put(uint16_t(HexDigit(utf8[i] >> 4)));
        out.Put(uint16_t(HexDigit(utf8[i])));
        ++i;
        continue;
      }
    } else if (sfm) {
      // The end of input is tested first, so the byte behind the buffer is never read.
      const bool last = (i + 1 == byteCount) || utf8[i + 1] == 0;
      const uint16_t m = SFMFromASCII(uint8_t(ch), last);
      mapped = (m != ch);
      ch = m;
    }

    if (ch > 0xFFFF) {
      if (out.Room() < 2) {
        result = kUTFNameTooLong;
        break;
      }
      // The 20 bits left after subtracting 0x10000 are split in two halves. U+1F600 leaves 0xF600,
      // giving D83D and DE00.
      ch -= 0x10000;
      out.Put(uint16_t(0xD800 + (ch >> 10)));
      out.Put(uint16_t(0xDC00 + (ch & 0x3FF)));
      i += length;
      continue;
    }

    uint16_t unit = uint16_t(ch);
    // Decomposition comes before composition, so with both flags set a decomposable unit is
    // written as its parts.
    if (decompose && IsDecomposable(unit)) {
      uint16_t parts[kMaxDecompositionUnits];
      const size_t k = DecomposeUnit(unit, parts);
      if (out.Room() < k) {
        result = kUTFNameTooLong;
        break;
      }
      for (size_t p = 0; p < k; ++p) out.Put(parts[p]);
      i += length;
      continue;
    }
    // A mark is merged into the unit just before it, so "e" followed by U+0301 can become U+00E9
    // without using more room. If the pair has no composite, the mark is written as an ordinary
    // unit.
    if (precompose && out.Count() > 0 && IsCombinable(unit)) {
      if (uint16_t composite = ComposePair(out.Last(), unit)) {
        out.ReplaceLast(composite);
        i += length;
        continue;
      }
    }
    if (unit == kNulStandIn) {
      // A unit produced by the Services-for-Macintosh mapping is not taken for the alternate
      // character; only one that stood in the input turns into "/".
      unit = 0;
    } else if (!mapped && altChar != 0 && unit == altChar) {
      unit = '/';
    }
    out.Put(unit);
    i += length;
  }
  // The input may end, or an error may stop the loop, with marks still pending.
  out.CloseRun();

  // Swapping waits until the end because composing and ordering read earlier units in host order.
  // It also runs after a failure, so the partial output has the requested order.
  if (flags & kUTFReverseByteOrder) {
    for (size_t k = 0; k < out.Count(); ++k) ucs[k] = SwapU16(ucs[k]);
  }
  *bytesWritten = out.Count() * 2;
  return result;
}

StatusCode UnicodeToUTF8(const uint16_t* ucs, size_t byteCount, uint8_t* utf8, size_t* bytesWritten,
                         size_t bufferSize, uint16_t altChar, uint32_t flags) {
  const bool reverse = flags & kUTFReverseByteOrder;
  const bool sfm = flags & kUTFSFMConversions;
  // An odd last byte is ignored.
  const size_t unitCount = byteCount / 2;
  const size_t reserve = (flags & kUTFNoNullTerm) ? 0 : 1;
  // Room for the terminator is set aside beforehand. A buffer of 0 bytes that needs one fails at
  // once and nothing is written.
  const size_t limit = bufferSize >= reserve ? bufferSize - reserve : 0;
  auto load = [&](size_t k) { return reverse ? SwapU16(ucs[k]) : ucs[k]; };

  StatusCode result = kNoErr;
  size_t n = 0;
  bool stop = (bufferSize < reserve);
  if (stop) result = kUTFNameTooLong;

  // Writes one code point; false when it does not fit or may not be written.
  auto encode = [&](uint32_t c) -> bool {
    uint8_t bytes[4];
    size_t k;
    if (c < 0x80) {
      bytes[0] = uint8_t(c), k = 1;
    } else if (c < 0x800) {
      bytes[0] = uint8_t(0xC0 | (c >> 6)), bytes[1] = uint8_t(0x80 | (c & 0x3F)), k = 2;
    } else if (c < 0x10000) {
      bytes[0] = uint8_t(0xE0 | (c >> 12)), bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = uint8_t(0x80 | (c & 0x3F)), k = 3;
    } else {
      bytes[0] = uint8_t(0xF0 | (c >> 18)), bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F)), bytes[3] = uint8_t(0x80 | (c & 0x3F)), k = 4;
    }
    // n never exceeds limit, so the subtraction cannot wrap. The bytes are built first and copied
    // only if all fit, so no character is cut in half.
    if (limit - n < k) {
      result = kUTFNameTooLong;
      return false;
    }
    std::copy(bytes, bytes + k, utf8 + n);
    n += k;
    return true;
  };
  // Applies the per-unit substitutions, then writes the unit.
  auto encodeUnit = [&](uint16_t u) -> bool {
    // Tested before the mapping, so an alternate character is written as given and not mapped back
    // to ASCII.
    if (u == '/') {
      if (altChar != 0) {
        u = altChar;
      } else {
        u = '_';
        // The conversion continues with "_" in place of the slash, so the caller gets a complete
        // name along with the error status.
        result = kInvalidArgumentErr;
      }
    } else if (u == 0) {
      u = kNulStandIn;
    } else if (u == 0xFFFE || u == 0xFFFF) {
      result = kInvalidArgumentErr;
      return false;
    } else if (sfm) {
      u = SFMToASCII(u);
    }
    return encode(u);
  };

  for (size_t k = 0; k < unitCount && !stop; ++k) {
    const uint16_t u = load(k);
    if ((flags & kUTFDecomposed) && IsDecomposable(u)) {
      uint16_t parts[kMaxDecompositionUnits];
      const size_t count = DecomposeUnit(u, parts);
      for (size_t p = 0; p < count && !stop; ++p) stop = !encodeUnit(parts[p]);
    } else if (u >= 0xD800 && u <= 0xDBFF && k + 1 < unitCount && load(k + 1) >= 0xDC00 && load(k + 1) <= 0xDFFF) {
      const uint32_t c = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (load(k + 1) - 0xDC00);
      stop = !encode(c);
      ++k;
    } else {
      stop = !encodeUnit(u);
    }
  }
  // The terminator is also written after a failure, behind whatever fitted, and is not counted.
  if (reserve && bufferSize > n) utf8[n] = 0;
  *bytesWritten = n;
  return result;
}

namespace {

void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string UTF16ToUTF8(const uint16_t* units, size_t count) {
  std::string out;
  std::vector<uint16_t> run;
  // Runs of ordinary units go through the library's converter; the units it treats as a file
  // name's (NUL, U+FFFE, U+FFFF) are written here, and a lone surrogate is U+FFFD.
  auto flush = [&] {
    if (run.empty()) return;
    // Three bytes per unit is enough: a single unit needs at most three, and a surrogate pair
    // needs four for its two units.
    std::string bytes(run.size() * 3, '\0');
    size_t written = 0;
    // Passing "/" as its own alternate keeps slashes unchanged and avoids the error for a missing
    // alternate.
    UnicodeToUTF8(run.data(), run.size() * 2, reinterpret_cast<uint8_t*>(bytes.data()), &written, bytes.size(), '/',
                  kUTFNoNullTerm);
    out.append(bytes.data(), std::min(written, bytes.size()));
    run.clear();
  };
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      run.push_back(u);
      run.push_back(units[++i]);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // The converter would encode a lone surrogate as three bytes, which is not valid UTF-8, so
      // it is replaced before it gets there.
      run.push_back(0xFFFD);
    } else if (u == 0 || u == 0xFFFE || u == 0xFFFF) {
      // The pending run must be written first, or this unit would land ahead of the text before
      // it.
      flush();
      AppendUTF8(u, &out);
    } else {
      run.push_back(u);
    }
  }
  // Writes the units collected since the last special one; an empty run adds nothing.
  flush();
  return out;
}

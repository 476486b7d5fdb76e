// What the rebuild operation's steps share: the codes more than one step ends with, the kind
// of a volume header, and the error every step throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "RebuildOperationClass.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "protocol/ServerProtocol.h"

inline constexpr int32_t kVolumeCheckErr = 2155;
inline constexpr int32_t kHeaderVersionErr = 2187;

inline bool IsHFSPlusHeader(const uint8_t* header) {
  const uint16_t signature = LoadU16(header + vhdr::kSignature);
  return signature == vhdr::kHFSPlusSignature || signature == vhdr::kHFSXSignature;
}

inline bool IsHFSHeader(const uint8_t* header) { return LoadU16(header + mdb::kSigWord) == mdb::kHFSSignature; }

// Ends the step: HandleMessage hands the error to the error path.
[[noreturn]] inline void Fail(int32_t privateErr, int32_t osErr) { throw RebuildError{privateErr, osErr}; }

// The HFS Plus volume inside an HFS wrapper, as its master directory block places it.
inline bool IsWrapperHeader(const uint8_t* h) {
  if (!IsHFSHeader(h)) return false;
  const uint16_t embedded = LoadU16(h + mdb::kEmbedSigWord);
  return embedded == vhdr::kHFSPlusSignature || embedded == vhdr::kHFSXSignature;
}

// A text into a record's field; false (nothing stored) when it does not fit.
template <size_t N>
inline bool FitText(char (&field)[N], const std::string& text) {
  return FitRecordText(field, N, text.c_str());
}

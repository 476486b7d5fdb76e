// The case rule of a directory rebuild.
#include "RebuildCaseConversion.h"

#include "ScavengeResults.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"

namespace {

constexpr uint16_t kHFSPlusVersion = 4;
constexpr uint16_t kHFSXVersion = 5;

// Writes both fields together so that the header never pairs one format's signature with the
// other's version.
void SetSignature(uint8_t* header, uint16_t signature, uint16_t version) {
  StoreU16(header + vhdr::kSignature, signature);
  StoreU16(header + vhdr::kVersion, version);
}

}  // namespace

bool ApplyCaseConversion(const CaseConversionOptions& options, uint8_t* volumeHeader, ScavengeResults* results) {
  // makeCaseInsensitive alone changes nothing: with bytes 160 and 167 zero this returns true
  // before the signature is even read.
  if (!options.makeCaseInsensitiveHFSPlus && !options.changeCaseSensitivity) return true;
  const uint16_t signature = LoadU16(volumeHeader + vhdr::kSignature);
  if (signature != vhdr::kHFSPlusSignature && signature != vhdr::kHFSXSignature) {
    WriteLogMessage("Case conversion ignored: the volume is not HFS Plus.\n");
    return false;
  }
  // Tested first, so it wins over changeCaseSensitivity when a request sets both, even if that one
  // asks for case-sensitive.
  if (options.makeCaseInsensitiveHFSPlus) {
    SetSignature(volumeHeader, vhdr::kHFSPlusSignature, kHFSPlusVersion);
    results->mCaseSensitive = 0;
    results->mConvertingCase = 1;
    return true;
  }
  // Set even when the volume already has the requested case rule; the comparisons below only
  // decide whether a line is logged.
  results->mConvertingCase = 1;
  if (options.makeCaseInsensitive) {
    if (results->mCaseSensitive)
      WriteLogMessage("Determined to be case sensitive, but converting to case insensitive.\n");
    SetSignature(volumeHeader, vhdr::kHFSPlusSignature, kHFSPlusVersion);
    results->mCaseSensitive = 0;
  } else {
    if (!results->mCaseSensitive)
      WriteLogMessage("Determined to be case insensitive, but converting to case sensitive.\n");
    // Header and mCaseSensitive change together, so the results agree with the signature the build
    // starts from.
    SetSignature(volumeHeader, vhdr::kHFSXSignature, kHFSXVersion);
    results->mCaseSensitive = 1;
  }
  return true;
}

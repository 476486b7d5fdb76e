// The rebuild's progress texts and the server's progress messages applied to the host.
#include "RebuildProgress.h"

#include <cstring>

#include "FileTestsReportDecoder.h"
#include "RebuildHost.h"
#include "core/ByteOrder.h"
#include "protocol/ServerProtocol.h"

namespace {

// Turns the server's progress messages into calls on the rebuild host. ApplyServerProgress picks
// the case by message code, checks the payload length where the layout is fixed, and reads its
// 32-bit words through U32At. Messages that name a text by group and index have it looked up by
// ProgressStepString. Operation strings with arguments then pass through ReadOperationFillers,
// which splits the payload's tail, and FillPlaceholders, which puts the pieces into the text.
// Nothing is remembered between calls, so whatever progress state there is lies with the host.
struct StepText {
  uint32_t index;
  const char* text;
};

constexpr StepText kStepTexts[] = {
    {2, "Preparing for rebuild\u2026"},
    {3, "Repairing disk\u2026"},
    {4, "Rebuilding directory\u2026"},
    {5, "Rebuilding directory\u2026"},
    {6, "Replacing directory\u2026"},
    {7, "Checking Volume Information\u2026"},
    {8, "Checking Volume Wrapper\u2026"},
    {9, "Building Volume Wrapper\u2026"},
    {10, "Locating directory data\u2026"},
    {11, "Constructing optimized replacement directory\u2026"},
    {12, "Finishing construction\u2026"},
    {13, "Verifying directory data\u2026"},
    {14, "Writing optimized replacement directory\u2026"},
    {15, "Repairing overlapped files\u2026"},
    {16, "Overlapped files detected: ::1"},
    {17, "Comparing directories\u2026"},
    {18, "Recording any file or folder differences; ::1 tests\u2026"},
    {19, "Searching for Volume Information\u2026"},
    {20, "Updating disk\u2026"},
    {21, "Building report\u2026"},
    {22, "Reading from disk, one moment please\u2026"},
    {23, "Waiting for OS X system services to complete\u2026"},
    {24, "Checking System Folders\u2026"},
    {25, "Making preparations\u2026"},
    {38, "Searching entire disk in final rescue attempt\u2026"},
    {40, "Repairing aliases of directory hard links\u2026"},
};

// A filler longer than this is cut (on a character boundary once repaired).
constexpr size_t kMaxFillerBytes = 1023;
// Matches the single digit of a placeholder: "::1" to "::9" can name nine fillers and no more.
constexpr size_t kMaxFillers = 9;

// The index counts four-byte words, not bytes, and is not checked here, so a caller has to test
// the payload length first.
uint32_t U32At(const uint8_t* data, size_t index) { return LoadU32(data + index * 4); }

}  // namespace

std::optional<std::string> ProgressStepString(uint32_t group, uint32_t index) {
  if (group != kProgressTextGroup) return std::nullopt;
  // The indexes have gaps (25 is followed by 38), so the table is searched instead of being
  // subscripted. An index in a gap, such as 30, ends in nullopt, which ApplyServerProgress turns
  // into an empty text.
  for (const StepText& t : kStepTexts)
    if (t.index == index) return std::string(t.text);
  return std::nullopt;
}

// Copies the text in one pass and never rescans what it inserted, so a filler that itself contains
// "::2" appears literally. With the filler "12", "Overlapped files detected: ::1" becomes
// "Overlapped files detected: 12". A placeholder without a filler stays in the text as it is.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& fillers) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    if (i + 2 < text.size() && text[i] == ':' && text[i + 1] == ':' && text[i + 2] >= '1' && text[i + 2] <= '9') {
      const size_t n = size_t(text[i + 2] - '1');
      if (n < fillers.size() && n < kMaxFillers) {
        out += fillers[n];
        i += 3;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> ReadOperationFillers(const uint8_t* data, size_t length, uint32_t count) {
  std::vector<std::string> fillers;
  size_t at = 0;
  // Both limits matter: count comes from the message and may promise more strings than the data
  // holds. For the bytes "ab", 0, "c" with count 5, the first string has size 2 and moves at to 3;
  // the second has no terminator, takes the one byte left and moves at to 5, past the length of 4,
  // which ends the loop.
  for (uint32_t read = 0; read < count && at < length; ++read) {
    const void* end = std::memchr(data + at, 0, length - at);
    const size_t size = end ? size_t(static_cast<const uint8_t*>(end) - (data + at)) : length - at;
    if (fillers.size() < kMaxFillers) {
      // The cut is made on bytes and can split a character, so the repair has to come after it.
      std::string raw(reinterpret_cast<const char*>(data + at), std::min(size, kMaxFillerBytes));
      fillers.push_back(RepairUTF8(raw, nullptr));
    }
    at += size + 1;
  }
  return fillers;
}

ProgressApplied ApplyServerProgress(RebuildHost& host, uint32_t code, const uint8_t* data, size_t length) {
  // Cases below that have no length check of their own, such as kMsgPrBT reading data[0], depend
  // on this test for at least one byte.
  if (!data || length == 0) return ProgressApplied::kIgnored;
  switch (code) {
    case kMsgIOPg:
      if (length != 4) return ProgressApplied::kWrongLength;
      host.PostNotice(RebuildNotice::kIOErrorCount, U32At(data, 0));
      return ProgressApplied::kApplied;
    case kMsgVMPg:
      host.PostNotice(RebuildNotice::kVMThrashing, 1);
      return ProgressApplied::kApplied;
    case kMsgPhas: {
      host.PostNotice(RebuildNotice::kHideBanner, 0);
      if (length != 12) return ProgressApplied::kWrongLength;
      const std::string primary = ProgressStepString(U32At(data, 1), U32At(data, 2)).value_or("");
      host.BeginMajorStep(U32At(data, 0), primary, nullptr);
      return ProgressApplied::kApplied;
    }
    case kMsgPhsC:
      host.PostNotice(RebuildNotice::kHideBanner, 0);
      if (length != 1) return ProgressApplied::kWrongLength;
      // The byte is taken as signed: 0xFF reaches the host as -1, not 255.
      host.CompleteMajorStep(static_cast<int8_t>(data[0]));
      return ProgressApplied::kApplied;
    case kMsgOStr:
      if (length != 8) return ProgressApplied::kWrongLength;
      host.SetSecondaryDescription(ProgressStepString(U32At(data, 0), U32At(data, 1)).value_or(""));
      return ProgressApplied::kApplied;
    case kMsgOStP: {
      if (length < 12) return ProgressApplied::kWrongLength;
      const std::string text = ProgressStepString(U32At(data, 0), U32At(data, 1)).value_or("");
      // The head holds group, index and count, and the strings start at byte 12. A payload of
      // exactly 12 bytes gives no fillers, so the text is shown with its placeholders still in it.
      host.SetSecondaryDescription(FillPlaceholders(text, ReadOperationFillers(data + 12, length - 12, U32At(data, 2))));
      return ProgressApplied::kApplied;
    }
    case kMsgProg:
      if (length != 4 && length != 8) return ProgressApplied::kWrongLength;
      host.AddMinorSteps(U32At(data, 0));
      // The second word is optional; a four-byte message leaves the host's operation count alone.
      if (length == 8) host.SetOperationCount(U32At(data, 1));
      return ProgressApplied::kApplied;
    case kMsgPrBT:
      host.SetIndeterminate(data[0] == 0);
      return ProgressApplied::kApplied;
    case kMsgPrSC:
    case kMsgRsPg:
      if (length != 4) return ProgressApplied::kWrongLength;
      host.SetTotalMinorSteps(U32At(data, 0));
      return ProgressApplied::kApplied;
    case kMsgTLoC:
      host.SetTool(RebuildHost::Tool::kCancel, RebuildHost::ToolState::kHidden);
      return ProgressApplied::kApplied;
    default:
      return ProgressApplied::kIgnored;
  }
}

/*
 * Turns the command line into fixed-size fields or refuses it whole. The checks work on a local
 * ToolArguments, and the caller's struct, emptied at the start, is filled only after the last one
 * passes.
 */
#include "ToolArguments.h"

#include <cstring>

#include "RawDevice.h"

namespace {

// Copies text into a field of size bytes: false when it does not fit with its terminator.
bool CopyField(const char* text, char* field, size_t size) {
  const size_t length = strnlen(text, size);
  // strnlen stops at size, so equality means the text leaves no room for its terminator: a
  // 128-byte field takes 127 characters and refuses 128.
  if (length >= size) return false;
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

}  // namespace

int32_t ParseToolArguments(int count, const char* const* arguments, ToolArguments* parsed) {
  if (!parsed) return kFlashBadArguments;
  *parsed = ToolArguments{};
  // Each slot needs its own "": one left out would be a null pointer, and the code below reads
  // every slot as text.
  const char* values[kToolArgumentCount] = {"", "", "", "", "", ""};
  for (int i = 0; i < kToolArgumentCount && i < count; ++i) {
    if (arguments && arguments[i]) values[i] = arguments[i];
  }
  for (int required : {0, 1, 3, 4}) {
    if (values[required][0] == '\0') return kFlashBadArguments;
  }
  ToolArguments fields;
  char* const targets[kToolArgumentCount] = {fields.destination,     fields.recoverySource, fields.imagePath,
                                             fields.applicationPath, fields.resourcesFolder, fields.description};
  const size_t sizes[kToolArgumentCount] = {kToolNameFieldSize, kToolNameFieldSize, kToolPathFieldSize,
                                            kToolPathFieldSize, kToolPathFieldSize, kToolPathFieldSize};
  for (int i = 0; i < kToolArgumentCount; ++i) {
    if (!CopyField(values[i], targets[i], sizes[i])) return kFlashBadArguments;
  }
  if (CheckKernelDeviceName(fields.destination, nullptr) != 0 ||
      CheckKernelDeviceName(fields.recoverySource, nullptr) != 0)
    return kFlashBadArguments;
  *parsed = fields;
  return kFlashDone;
}

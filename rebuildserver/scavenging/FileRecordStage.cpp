// The file records of the folder hierarchy and the deferred forks of overlapped files.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::AddFileRecords() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::AddFileRecord(uint8_t*, uint8_t*, uint16_t, uint16_t, uint32_t, bool) {
  return kBuilderStageNotAvailable;
}
StatusCode DirectoryBuilderClass::RenumberLongThread(uint32_t, uint32_t) { return kBuilderStageNotAvailable; }

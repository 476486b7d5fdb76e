// The hard-link checks over the working catalog and the inode checks.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::CheckHardLinks() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::CheckInodes() { return kBuilderStageNotAvailable; }

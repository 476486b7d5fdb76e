// The file records: each salvaged file checked and inserted into the working catalog.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::AddFileRecords() { return kBuilderStageNotAvailable; }

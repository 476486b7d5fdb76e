// Indexing suppression on a volume with overlapped files or I/O errors.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::SuppressIndexing() { return kBuilderStageNotAvailable; }

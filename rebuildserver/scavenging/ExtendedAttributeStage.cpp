// Extended attributes and access-control lists from the attribute lists.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::AddAttributes() { return kBuilderStageNotAvailable; }

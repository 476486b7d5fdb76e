// The folder hierarchy from the folder lists and the builder's special folders.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::BuildFolderHierarchy() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureRescueFolders() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsurePrivateFolders() { return kBuilderStageNotAvailable; }

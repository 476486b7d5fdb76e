// The bad-block file, the special files' forks, flushing the working trees, the compacted final trees and the special files sized from them.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::PlaceBadBlockFile() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::MarkSpecialFileForks() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::FlushWorkingTrees() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::CompactIntoFinalTrees() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::SizeSpecialFiles() { return kBuilderStageNotAvailable; }

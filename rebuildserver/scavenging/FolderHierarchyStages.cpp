// The folder hierarchy from the folder lists and the builder's special folders.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::BuildFolderHierarchy() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureRescueFolders() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsurePrivateFolders() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureRescuedItems() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureDamagedItems() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureFileLinkFolder() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::EnsureDirLinkFolder(uint32_t) { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::CreateMissingFolder(uint32_t, uint32_t, uint32_t, uint32_t) {
  return kBuilderStageNotAvailable;
}
StatusCode DirectoryBuilderClass::EnsureParent(uint8_t*, bool, bool, uint16_t, bool*) {
  return kBuilderStageNotAvailable;
}
StatusCode DirectoryBuilderClass::NoteLongThread(uint32_t) { return kBuilderStageNotAvailable; }

// The final catalog passes: empty special folders, folder renumbering, the final walk, thread-record and header-change reports.
// Not built yet: each stage answers kBuilderStageNotAvailable, so that a build stops there
// instead of reporting success without the stage's work.
#include "DirectoryBuilderClass.h"

StatusCode DirectoryBuilderClass::RemoveEmptySpecialFolders() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::RenumberFolders() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::FinalCatalogWalk() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::ReportThreadRecords() { return kBuilderStageNotAvailable; }
StatusCode DirectoryBuilderClass::ReportHeaderChanges() { return kBuilderStageNotAvailable; }

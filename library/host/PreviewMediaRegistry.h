// The preview media of this runtime folder as the media registry lists them: loop devices
// whose backing file is a preview medium's file (PreviewMediaNames.h). Each has the
// "Brindlewick Preview" kind and is linked to its original by the original's kernel name.
#pragma once
#include <string>
#include <vector>

struct PreviewMediumEntry {
  std::string bsdName;       // the loop device ("loop7")
  std::string kind;          // kPreviewDiskMediumName or kLockedOriginalMediumName
  std::string originalName;  // the original's kernel name
};

// Every preview medium of the runtime folder (MessagePortRuntimeFolder()). 0, or the status
// of the registry read.
int ListPreviewMedia(std::vector<PreviewMediumEntry>* media);
// True when any preview medium of the runtime folder exists.
bool AnyPreviewMediaExist();

// The registry walk for preview media.
#include "PreviewMediaRegistry.h"

#include "FileAccess.h"
#include "IORegistry.h"
#include "MessagePort.h"
#include "PreviewMediaNames.h"

// Walks the media entries, reads the backing file of each from its "image-path" property and keeps
// those that PreviewMediumOfBackingFile places in the runtime folder. The caller's list is cleared
// first, so a failed registry read leaves it empty. AnyPreviewMediaExist runs the same walk and
// takes such a failure as no media.
int ListPreviewMedia(std::vector<PreviewMediumEntry>* media) {
  media->clear();
  std::vector<RegistryEntryRef> entries;
  const int status = CopyMediaEntries(&entries);
  if (status != 0) return status;
  // The kernel names backing files by their resolved path.
  const std::string runtime = MessagePortRuntimeFolder();
  const std::string resolved = ResolvedPath(runtime.c_str());
  for (const auto& entry : entries) {
    const RegistryValue* path = entry ? entry->Property("image-path") : nullptr;
    if (!path || path->type != RegistryType::Data) continue;
    std::string backing(path->data.begin(), path->data.end());
    while (!backing.empty() && backing.back() == '\0') backing.pop_back();
    PreviewMediumEntry medium;
    // Either spelling of the runtime folder will do, which matters when it is reached through a
    // symbolic link.
    if (!PreviewMediumOfBackingFile(runtime, backing, &medium.kind, &medium.originalName) &&
        !PreviewMediumOfBackingFile(resolved, backing, &medium.kind, &medium.originalName))
      continue;
    medium.bsdName = entry->KernelName();
    media->push_back(std::move(medium));
  }
  return 0;
}

bool AnyPreviewMediaExist() {
  std::vector<PreviewMediumEntry> media;
  return ListPreviewMedia(&media) == 0 && !media.empty();
}

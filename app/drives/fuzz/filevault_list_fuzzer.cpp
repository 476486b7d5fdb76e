// Fuzz target of the 'BlFV' reply parser: any bytes as the reply. The parser must stay inside
// the bytes and keep every text within its field; a refused reply leaves the list empty.
#include <cstdint>
#include <cstdlib>

#include "FileVaultInfoClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StatusCode status = ParseFileVaultList(data, size);
  const FileVaultList& list = GetFileVaultList();
  if (status != 0 && !list.empty()) std::abort();
  size_t total = 0;
  for (const auto& record : list) {
    for (const std::string* text : {&record->mOwnerName, &record->mFileName, &record->mResidesOn,
                                    &record->mFolderPath, &record->mImagePath}) {
      if (text->size() >= kFileVaultTextSize) std::abort();
      total += text->size();
    }
    if (record->mIdentifier.size() >= kFileVaultIdentifierSize) std::abort();
    total += record->mIdentifier.size() + 42;  // the fixed fields and six length words
  }
  if (total > size) std::abort();
  return 0;
}

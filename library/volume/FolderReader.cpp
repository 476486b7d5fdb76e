// The folder reader over a volume's own trees.
#include "volume/FolderReader.h"

struct FolderReader::State {};

FolderReader::FolderReader() = default;
FolderReader::~FolderReader() { Close(); }

StatusCode FolderReader::Open(const char* bsdName) {
  Close();
  if (bsdName == nullptr) return kParamErr;
  return kNotSupportedErr;
}

StatusCode FolderReader::Close() {
  mStatePtr.reset();
  return kNoErr;
}

bool FolderReader::IsOpen() const { return mStatePtr != nullptr; }

StatusCode FolderReader::GetVolumeInfo(FolderReaderVolumeInfo*) { return kParamErr; }
StatusCode FolderReader::GetItem(uint32_t, FolderReaderItem*) { return kParamErr; }
StatusCode FolderReader::ListFolder(uint32_t, uint64_t, bool, const VisitEntryProc&) { return kParamErr; }
StatusCode FolderReader::LookUp(uint32_t, std::string_view, FolderReaderItem*) { return kParamErr; }
StatusCode FolderReader::GetPath(uint32_t, std::string*) { return kParamErr; }
StatusCode FolderReader::ReadSymlink(uint32_t, std::string*) { return kParamErr; }
StatusCode FolderReader::ReadFork(uint32_t, FolderReaderFork, uint64_t, size_t, void*, size_t*) { return kParamErr; }
StatusCode FolderReader::ListExtendedAttributes(uint32_t, std::vector<std::string>*) { return kParamErr; }
StatusCode FolderReader::GetExtendedAttribute(uint32_t, std::string_view, size_t, std::vector<uint8_t>*, uint64_t*) {
  return kParamErr;
}

// The legacy FileVault home-folder images found on mounted system volumes, as the rebuild
// server lists them ('BlFV'): one record per image, kept in one process-wide list that every
// fetch refills. Main thread only; record pointers are valid until the next fetch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/StatusCodes.h"

constexpr size_t kFileVaultTextSize = 1024;
constexpr size_t kFileVaultIdentifierSize = 152;
constexpr uint32_t kFileVaultInUse = 0x1;
constexpr uint16_t kFileVaultSparseImage = 1;
constexpr uint16_t kFileVaultSparseBundle = 2;

class FileVaultInfoClass {
 public:
  uint32_t GetModificationDate() const { return mModificationDate; }
  uint16_t GetImageType() const { return mImageType; }
  uint64_t GetSize() const { return mSize; }
  // Whether every bit of mask is set (a mask of 0: always).
  bool HasFlags(uint32_t mask) const { return (mFlags & mask) == mask; }
  // Copies into the caller's buffer of kFileVaultTextSize bytes (identifier:
  // kFileVaultIdentifierSize).
  void CopyOwnerName(char* out) const;
  void CopyResidesOn(char* out) const;
  void CopyPath(char* out) const;
  void CopyImagePath(char* out) const;
  void CopyIdentifier(char* out) const;
  std::string CopyFileName() const { return mFileName; }
  std::string CreateIdentifierString() const { return mIdentifier; }

  uint32_t mFlags = 0;
  uint32_t mModificationDate = 0;
  uint64_t mSize = 0;
  uint16_t mImageType = 0;
  // Each at most one byte less than its field.
  std::string mOwnerName;
  std::string mFileName;
  std::string mResidesOn;
  std::string mFolderPath;
  std::string mImagePath;
  std::string mIdentifier;
};

using FileVaultList = std::vector<std::unique_ptr<FileVaultInfoClass>>;

// Asks the server for the list ('BlFV') and parses it: 0 (also for no reply data), the status a
// 4-byte reply carries, or the parser's status.
StatusCode FetchFileVaultList();
// Fills the list from a 'BlFV' reply (the list is emptied first): 0; 2 without data; 22 when a
// record or text runs past the reply or a text past its field, leaving the list empty.
StatusCode ParseFileVaultList(const uint8_t* data, size_t size);
const FileVaultList& GetFileVaultList();
// The record with that identifier ("File Vault 0"), or null.
FileVaultInfoClass* FindFileVaultByIdentifier(const char* identifier);
// Whether some record's image is attached as the device of that kernel name.
bool IsAttachedFileVaultDevice(const char* bsdName);

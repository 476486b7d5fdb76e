// The drive record and the remembered drive.
#include "DriveInfoClass.h"

#include <cstring>
#include <mutex>

namespace {

// Implements the drive record's defaults and text members, and one remembered BSD name shared by
// the whole process. The text setters refuse what does not fit the field sizes below, terminator
// included, and the Copy methods depend on that: they write without a length check into buffers of
// the same sizes. Setting a volume name also sets the display name. The remembered name has its
// own lock; the records have none.
constexpr size_t kBSDNameSize = 128;
constexpr size_t kFileSystemNameSize = 64;
constexpr size_t kMountPathSize = 1024;
constexpr size_t kDeviceTextSize = 128;

// Held for both writing and reading, so a reader on another thread cannot get a half-written name.
std::mutex gRememberedLock;
char gRememberedBSDName[kBSDNameSize] = {};

void CopyOut(const std::string& text, char* out) {
  if (out == nullptr) return;
  // The extra byte is the terminator.
  std::memcpy(out, text.c_str(), text.size() + 1);
}

bool Fits(const std::string& text, size_t fieldSize) {
  // Strictly less leaves room for the terminator: 127 bytes fit a field of 128, 128 do not. An
  // embedded NUL is refused because C string readers would stop there and see a different name.
  return text.size() < fieldSize && text.find('\0') == std::string::npos;
}

}  // namespace

size_t CutOnCharacterBoundary(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // For the bytes 61 C3 A9 and a limit of 2, the byte at index 2 is a continuation byte, so the
  // cut moves back to 1 and the two-byte character is dropped whole.
  size_t cut = maxBytes;
  // Back over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The constructor relies on this for the plain members, which have no initializers; a new one must
// be set here or it starts undefined.
void DriveInfoClass::Reset() {
  mAttributes = 0;
  mFlags = 0;
  mCreationDate = 0;
  mPartitionID = 0;
  mBlockSize = 512;
  mBlockCount = 0;
  mMaxReadBlockCount = 256;
  mMaxWriteBlockCount = 256;
  mErrorCode = 0;
  mErrorLine = 0;
  mBSDName.clear();
  mFileSystemName.clear();
  mMountPath.clear();
  mDeviceText.clear();
  mInterface = kInterfaceUnknown;
  std::memset(mContentGUID, 0, sizeof mContentGUID);
  mDisplayName.reset();
  std::memset(mVolumeName, 0, sizeof mVolumeName);
  mListRefCount = 0;
  mIconPath.reset();
  mPartitionScheme = kSchemeNone;
  mMainHeaderUnreadable = 0;
  mAltHeaderUnreadable = 0;
  mEmbeddedHeaderUnreadable = 0;
  mEmbeddedAltHeaderUnreadable = 0;
  mHasSystemVersion = 0;
  mSmartStatus = kSmartNoStatus;
  mSystemVersionMajor = mSystemVersionMinor = mSystemVersionBugFix = 0;
  // The negative default keeps a count that was never filled in apart from a real 0.
  mFileCount = -1;
  mFolderCount = -1;
  mFreeBytes = -1;
  mDirectoryTotalBytes = -1;
  mDirectoryUsedBytes = -1;
  mCoreStorageDiskCount = 0;
  mTotalBlocks = -1;
}

void DriveInfoClass::SetDisplayName(const std::string& name) {
  mDisplayName = name.empty() ? std::string("Unknown Disk") : name;
}

void DriveInfoClass::SetVolumeName(const uint8_t* volumeName) {
  // An empty name leaves the earlier volume and display names standing.
  if (volumeName == nullptr || volumeName[0] == 0) return;
  std::memset(mVolumeName, 0, sizeof mVolumeName);
  // The length byte travels with the text: length 5 copies 6 bytes, and the largest, 255, copies
  // 256, exactly the array's size.
  std::memcpy(mVolumeName, volumeName, size_t(volumeName[0]) + 1);
  mDisplayName = std::string(reinterpret_cast<const char*>(mVolumeName + 1), mVolumeName[0]);
}

void DriveInfoClass::CopyVolumeName(uint8_t* out) const {
  if (out == nullptr) return;
  std::memcpy(out, mVolumeName, size_t(mVolumeName[0]) + 1);
}

void DriveInfoClass::CopyDisplayName(std::string* out) const {
  if (out == nullptr) return;
  if (mDisplayName) *out = *mDisplayName;
  else if (mVolumeName[0] != 0) *out = std::string(reinterpret_cast<const char*>(mVolumeName + 1), mVolumeName[0]);
  else *out = "[unknown]";
}

void DriveInfoClass::GetDisplayNameCString(char* buffer, size_t size) const {
  // A size of 0 must stop here, since size - 1 would wrap to a huge limit.
  if (buffer == nullptr || size == 0) return;
  const std::string name = mDisplayName ? *mDisplayName : std::string("<Unknown Name>");
  const size_t n = CutOnCharacterBoundary(name, size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
}

void DriveInfoClass::CopyBSDName(char* out) const { CopyOut(mBSDName, out); }
void DriveInfoClass::CopyFileSystemName(char* out) const { CopyOut(mFileSystemName, out); }
void DriveInfoClass::CopyMountPath(char* out) const { CopyOut(mMountPath, out); }
void DriveInfoClass::CopyDeviceDescription(char* out) const { CopyOut(mDeviceText, out); }

bool DriveInfoClass::SetBSDName(const std::string& name) {
  if (!Fits(name, kBSDNameSize)) return false;
  mBSDName = name;
  return true;
}
bool DriveInfoClass::SetFileSystemName(const std::string& name) {
  if (!Fits(name, kFileSystemNameSize)) return false;
  mFileSystemName = name;
  return true;
}
bool DriveInfoClass::SetMountPath(const std::string& path) {
  if (!Fits(path, kMountPathSize)) return false;
  mMountPath = path;
  return true;
}
bool DriveInfoClass::SetDeviceText(const std::string& text) {
  if (!Fits(text, kDeviceTextSize)) return false;
  mDeviceText = text;
  return true;
}

void SetRememberedBSDName(const char* name) {
  std::lock_guard<std::mutex> hold(gRememberedLock);
  std::memset(gRememberedBSDName, 0, sizeof gRememberedBSDName);
  if (name == nullptr) return;
  // At most 127 bytes are copied into the cleared buffer, so the last byte stays 0 and terminates
  // even a name that was cut.
  std::strncpy(gRememberedBSDName, name, sizeof gRememberedBSDName - 1);
}

void SetRememberedDrive(const DriveInfoClass* drive) {
  SetRememberedBSDName(drive ? drive->BSDName().c_str() : nullptr);
}

void GetRememberedBSDName(char* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> hold(gRememberedLock);
  // Copies all 128 bytes however short the name is, so the caller's buffer must be that large.
  std::memcpy(buffer, gRememberedBSDName, sizeof gRememberedBSDName);
}

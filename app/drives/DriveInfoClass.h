// The application's record of one medium: a whole disk, a partition or volume, an APFS or
// Core Storage object, a disk image. It holds what the drive list found of the medium (its
// kernel name, size, mount, file system, volume facts) and the flag word the rest of the
// application decides by. The record is plain memory: never written to a file or sent to
// another process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// DriveInfoFlags, bits of mFlags.
enum : uint64_t {
  kDriveNotMounted = 1ull << 0,
  kDriveExamineError = 1ull << 1,
  kDriveNotWritable = 1ull << 2,
  kDriveReadOnlyMount = 1ull << 3,
  kDriveHFSPlus = 1ull << 8,
  kDriveHFSPlusStandalone = 1ull << 9,
  kDriveHFSX = 1ull << 10,
  kDriveNewFormat = 1ull << 11,
  kDriveNeedsNewerOS = 1ull << 12,
  kDriveCoreStorageOffline = 1ull << 13,
  kDriveUnsupportedFS = 1ull << 14,
  kDriveCoreStoragePV = 1ull << 16,
  kDriveMounted = 1ull << 17,
  kDriveDamagedMap = 1ull << 18,
  kDriveGPTBackupValid = 1ull << 19,
  kDriveAPFSVolume = 1ull << 20,
  kDriveAPFSCaseSensitive = 1ull << 21,
  kDriveAPFSContainer = 1ull << 22,
  kDriveAPFSNeedsNewerOS = 1ull << 23,
  kDriveHFSStandard = 1ull << 25,
  kDriveStartup = 1ull << 32,
  kDriveHoldsApp = 1ull << 33,
  kDriveReserved34 = 1ull << 34,
  kDriveHardwareFault = 1ull << 35,
  kDriveHoldsVM = 1ull << 36,
  kDriveJournaled = 1ull << 37,
  kDriveExternalJournal = 1ull << 38,
  kDriveReserved39 = 1ull << 39,
  kDriveEncrypted = 1ull << 40,
  kDriveCoreStorageLV = 1ull << 41,
  kDriveDiskImage = 1ull << 42,
  kDriveSparseBundle = 1ull << 43,
  kDriveRestrictedAccess = 1ull << 44,
};

// A drive is ready to be rebuilt when none of these is set.
inline constexpr uint64_t kDriveNotReadyMask = 0x109f00744802ull;
// The volume cannot be unmounted.
inline constexpr uint64_t kDriveBusyMask = 0x9300f00000ull;
inline constexpr uint64_t kDriveNotMountableMask = 0xf45800ull;
// The unmounted-volume reader passes such records over.
inline constexpr uint64_t kDriveSkipVolumeReadMask = 0x10000f00000ull;
// The Files view offers only drives with none of these.
inline constexpr uint64_t kDriveFileTestsExcludedMask = 0x10000074400eull;

// mAttributes bits.
inline constexpr uint32_t kDriveAttributeEjectable = 1u << 19;
inline constexpr uint32_t kDriveAttributeNotWritable = 1u << 31;

enum DriveInterfaceKind : uint8_t {
  kInterfaceUnknown = 0,
  kInterfaceSCSI = 1,
  kInterfaceATA = 2,
  kInterfaceSATA = 3,
  kInterfaceFusion = 4,
  kInterfaceATAPI = 5,
  kInterfaceFireWire = 6,
  kInterfaceUSB = 7,
  kInterfaceDiskImage = 8,
  kInterfaceFileVaultImage = 9,
  kInterfaceRAID = 10,
  kInterfacePreviewDisk = 11,
};

enum DrivePartitionScheme : uint32_t {
  kSchemeNone = 0,
  kSchemeApple = 1,
  kSchemeGUID = 2,
  kSchemeCD = 3,
  kSchemeMBR = 4,
  kSchemeRAID = 5,
};

enum SmartStatusCode : uint32_t {
  kSmartNoStatus = 7020,
  kSmartNoResponse = 7021,
  kSmartOK = 7051,
  kSmartFailurePredicted = 7052,
  kSmartTooHot = 7053,
  kSmartBadBlocks = 7054,
};

// Where examining the medium failed (mErrorLine).
enum : uint16_t {
  kDriveLineUnmountedRead = 738,
  kDriveLineMountedRead = 802,
  kDriveLineDeviceSize = 864,
  kDriveLineMapSectors = 1150,
  kDriveLineMountedFacts = 1746,
  kDriveLineNoHeader = 2176,
  kDriveLineNoMemory = 2184,
  kDriveLineRefreshSize = 7275,
  kDriveLineRefreshFacts = 7282,
  kDriveLineRefreshNoMedium = 7293,
};

class DriveInfoClass {
 public:
  DriveInfoClass() { Reset(); }

  // Every member back to its default.
  void Reset();
  // An empty name stores "Unknown Disk".
  void SetDisplayName(const std::string& name);
  // volumeName: Pascal string. Nothing for length 0; else at most 255 bytes are kept and the
  // display name becomes the volume name.
  void SetVolumeName(const uint8_t* volumeName);
  // out: 256 bytes.
  void CopyVolumeName(uint8_t* out) const;
  // The display name; else the volume name; else "[unknown]". Nothing with a null out.
  void CopyDisplayName(std::string* out) const;
  // The display name as UTF-8 into a buffer of size bytes (cut on a character boundary);
  // "<Unknown Name>" when there is none.
  void GetDisplayNameCString(char* buffer, size_t size) const;
  std::string CreateBSDNameString() const { return mBSDName; }
  // C strings into buffers of 128, 64, 1024 and 128 bytes.
  void CopyBSDName(char* out) const;
  void CopyFileSystemName(char* out) const;
  void CopyMountPath(char* out) const;
  void CopyDeviceDescription(char* out) const;
  int64_t GetDirectoryTotalBytes() const { return mDirectoryTotalBytes; }
  int64_t GetDirectoryUsedBytes() const { return mDirectoryUsedBytes; }

  // Setters of the text members: false (nothing stored) when the text does not fit its field
  // with its terminator or holds a NUL byte; a name cut to fit would be another device.
  bool SetBSDName(const std::string& name);
  bool SetFileSystemName(const std::string& name);
  bool SetMountPath(const std::string& path);
  bool SetDeviceText(const std::string& text);
  const std::string& BSDName() const { return mBSDName; }
  const std::string& MountPath() const { return mMountPath; }

  // The record and the drive list (DriveList.h, library bwdrivelist): a new record with that display name owned by
  // the list (use count 1), and taking one out of it (names released, record reset, use count
  // lowered), handing it to the caller; null when it is not in the list.
  static DriveInfoClass* InitAndAppend(const std::string& displayName);
  std::unique_ptr<DriveInfoClass> RemoveAndRelease();
  // The icon file, resolved, when it exists; else nothing.
  std::optional<std::string> CopyIconURL() const;
  // The disk's interconnect and location (GetProtocolCharacteristics). 22 without a BSD name,
  // 2 when no medium has it.
  int32_t CopyInterconnect(std::string* interconnect, std::string* location) const;
  // Whether the volume is mounted, can be unmounted, has a volume and can be unlocked (never
  // here: nothing on this system unlocks Core Storage). 22 with a null output, 1 without a BSD
  // name.
  int32_t GetMountState(uint8_t* mounted, uint8_t* unmountable, uint8_t* hasVolume, uint8_t* unlockable) const;

  // Reads the volume facts of the record's medium again (VolumeFacts.h, library
  // bwdrivelist); earlier flags and errors stay. The last status.
  int32_t Refresh();

  bool IsReadyToRebuild() const { return (mFlags & kDriveNotReadyMask) == 0; }
  bool IsOfferedForFileTests() const { return (mFlags & kDriveFileTestsExcludedMask) == 0; }

  uint32_t mAttributes;
  uint64_t mFlags;
  uint32_t mCreationDate;
  int32_t mPartitionID;
  uint32_t mBlockSize;
  uint64_t mBlockCount;
  uint64_t mMaxReadBlockCount;
  uint64_t mMaxWriteBlockCount;
  int32_t mErrorCode;
  uint16_t mErrorLine;
  uint8_t mInterface;
  char mContentGUID[37];
  uint8_t mVolumeName[256];
  int16_t mListRefCount;
  std::optional<std::string> mIconPath;
  uint32_t mPartitionScheme;
  uint8_t mMainHeaderUnreadable;
  uint8_t mAltHeaderUnreadable;
  uint8_t mEmbeddedHeaderUnreadable;
  uint8_t mEmbeddedAltHeaderUnreadable;
  uint8_t mHasSystemVersion;
  uint32_t mSmartStatus;
  uint16_t mSystemVersionMajor;
  uint16_t mSystemVersionMinor;
  uint16_t mSystemVersionBugFix;
  int64_t mFileCount;
  int64_t mFolderCount;
  int64_t mFreeBytes;
  int64_t mDirectoryTotalBytes;
  int64_t mDirectoryUsedBytes;
  uint32_t mCoreStorageDiskCount;
  int64_t mTotalBlocks;

 private:
  std::string mBSDName;         // at most 127 bytes
  std::string mFileSystemName;  // at most 63
  std::string mMountPath;       // at most 1023
  std::string mDeviceText;      // at most 127
  std::optional<std::string> mDisplayName;
};

// The drive the Directory view selects again after the drive list is rebuilt.
void SetRememberedBSDName(const char* name);  // at most 127 characters; null or empty clears
void SetRememberedDrive(const DriveInfoClass* drive);
void GetRememberedBSDName(char* buffer /* 128 bytes */);

// The longest prefix of text, at most maxBytes long, that ends on a UTF-8 character boundary.
size_t CutOnCharacterBoundary(const std::string& text, size_t maxBytes);

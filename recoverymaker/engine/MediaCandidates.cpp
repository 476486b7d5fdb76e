// Flash-drive and recovery-source candidates from the media registry, the mount table and sysfs.
#include "MediaCandidates.h"

#include <cstring>
#include <vector>

#include "DiskInterconnect.h"
#include "DiskQueries.h"
#include "FolderItems.h"
#include "PropertyListTree.h"
#include "core/Log.h"
#include "host/DiskArbClass.h"
#include "host/MediaRegistry.h"
#include "host/MountTable.h"
#include "host/RegistryProperties.h"
#include "host/SystemVersion.h"

namespace {

constexpr uint32_t kRecoveryMountSeconds = 120;
constexpr uint32_t kUnmountSeconds = 240;
constexpr int kUnmountAttempts = 25;
constexpr size_t kConfigurationMaxBytes = 1 << 20;
constexpr size_t kImageFoldersMax = 10000;

void LogTargetError(StatusCode status, const char* bsdName) {
  WriteLogMessage("Error %d for possible target %s\n", static_cast<int>(status), EscapeLogText(bsdName).c_str());
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& entry : list)
    if (entry == text) return true;
  return false;
}

// Two sources are the same when version numbers, build and kind agree. The device and display name
// are not compared, so two partitions holding the same system yield one candidate.
bool IsRecoverySourceListed(const RecoveryContext* context, const RecoverySourceCandidate& record) {
  for (const auto& listed : context->recoverySources) {
    if (listed->major == record.major && listed->minor == record.minor && listed->bugfix == record.bugfix &&
        EqualTextNoCase(listed->build, record.build) && listed->kind == record.kind)
      return true;
  }
  return false;
}

// The mount state is asked again before each try and decides alone when to end; the status of the
// single unmount is not used. After 25 tries the loop gives up, even if the device is still
// mounted.
void UnmountWhileMounted(const char* bsdName) {
  for (int attempt = 0; attempt < kUnmountAttempts && IsDeviceMounted(bsdName); ++attempt)
    UnmountDisk(bsdName, kUnmountSeconds, false, false);
}

// Keeps the low 16 bits: 65546 becomes 10, and -1 becomes 65535.
uint32_t Low16(int32_t value) { return static_cast<uint16_t>(value); }

}  // namespace

// Answers 3 when the media cannot be listed, otherwise the status of the last visit, or 0 when
// there are no media. A visitor ends the walk early with a nonzero status, which is passed on, or
// by setting stop.
StatusCode forEachMedia(const MediaVisitor& visit, RecoveryContext* context) {
  std::vector<RegistryEntryRef> media;
  if (CopyMediaEntries(&media) != 0) return 3;
  StatusCode status = 0;
  for (const RegistryEntryRef& medium : media) {
    bool stop = false;
    status = visit(context, medium, &stop);
    if (status != 0 || stop) break;
  }
  return status;
}

StatusCode buildFlashDriveList(RecoveryContext* context) {
  if (!context) return kParamErr;
  // The list is built anew each time, so an index into the former list may mean another drive
  // afterwards.
  context->flashDrives = {};
  return forEachMedia([](RecoveryContext* c, const RegistryEntryRef& m, bool*) { return addFlashDriveCandidate(c, m); },
                      context);
}

StatusCode buildRecoverySourceList(RecoveryContext* context) {
  if (!context) return kParamErr;
  context->recoverySources = {};
  // examineMediaForRecovery answers 0 for whatever it meets, so one bad partition does not keep
  // the later ones from being examined.
  return forEachMedia([](RecoveryContext* c, const RegistryEntryRef& m, bool*) { return examineMediaForRecovery(c, m); },
                      context);
}

StatusCode ReadMediumConnection(const char* kernelName, const std::string& sysRoot, std::string* type,
                                std::string* location) {
  // Both results are emptied first and filled only at the end, so after an error the caller finds
  // empty texts and never one half of a pair. Either pointer may be null.
  if (type) type->clear();
  if (location) location->clear();
  DiskHardwareFacts facts;
  const int status = ReadDiskHardwareFacts(kernelName, &facts, sysRoot);
  if (status == EINVAL) return kInvalidArgumentErr;
  if (status != 0) return kPropertyMissingErr;
  std::string t, l;
  // A loop device has no bus to report, so the same constant serves as its type and its location.
  if (facts.isLoop) {
    t = l = kVirtualConnection;
  } else if (!facts.interconnect.empty()) {
    t = facts.interconnect;
    l = facts.location;
  } else {
    // A disk on a bus of no known kind: what it says of itself.
    if (facts.vendor.empty() || facts.model.empty()) return kPropertyMissingErr;
    // The model stands in for the type and the vendor for the location. A configuration that is to
    // admit such a disk has to list these texts.
    t = facts.model;
    l = facts.vendor;
  }
  if (type) *type = t;
  if (location) *location = l;
  return kNoErr;
}

// Both size limits are inclusive: with 8000 and 16000, a size of 16000 passes and 16001 does not.
// Location and type must each equal a listed text exactly, case included, so an empty list admits
// nothing.
bool DestinationAdmitted(const MakerConfiguration& configuration, uint64_t size, const std::string& location,
                         const std::string& type) {
  return size >= configuration.minDestSize && size <= configuration.maxDestSize &&
         Contains(configuration.destLocations, location) && Contains(configuration.destTypes, type);
}

// Every way out answers 0, because another status would end the walk in forEachMedia and lose the
// media after this one. Failed queries are logged; a medium that merely does not fit is passed
// over silently.
StatusCode addFlashDriveCandidate(RecoveryContext* context, const RegistryEntryRef& medium) {
  if (!context || !medium) return kNoErr;
  bool leaf = false;
  int32_t partitionID = -1;
  GetLeafAndPartitionID(medium, &leaf, &partitionID);
  if (!leaf) return kNoErr;
  char bsdName[kBSDNameSize] = {};
  StatusCode status = GetBSDName(medium, bsdName);
  if (status != 0) {
    // There is no usable BSD name at this point, so the log names the medium by its kernel name.
    LogTargetError(status, medium->KernelName().c_str());
    return kNoErr;
  }
  if (!IsDeviceMounted(bsdName)) return kNoErr;
  if (strcmp(bsdName, context->makerVolume) == 0) return kNoErr;
  char mountPoint[kMakerMountPointSize] = {};
  status = GetMountPoint(bsdName, mountPoint, sizeof mountPoint);
  if (status != 0) {
    LogTargetError(status, bsdName);
    return kNoErr;
  }
  // The volume mounted at "/" holds the running system and is not offered as a target.
  if (strcmp(mountPoint, "/") == 0) return kNoErr;
  bool writable = false;
  status = GetMediaWritable(medium, &writable);
  if (status != 0) {
    LogTargetError(status, bsdName);
    return kNoErr;
  }
  if (!writable) return kNoErr;
  std::string type, location;
  status = ReadMediumConnection(bsdName, context->settings.sysRoot, &type, &location);
  if (status != 0) {
    LogTargetError(status, bsdName);
    return kNoErr;
  }
  uint64_t size = 0;
  status = GetRegistryNumber(medium, 0, "Size", kRegistryNumber64, &size);
  if (status != 0) {
    LogTargetError(status, bsdName);
    return kNoErr;
  }
  // Without a configuration there are no limits to test against, so nothing is listed. This is
  // logged for each medium that passed all the checks above.
  if (!context->hasConfiguration) {
    LogTargetError(kNoSuchEntryErr, bsdName);
    return kNoErr;
  }
  if (!DestinationAdmitted(context->configuration, size, location, type)) return kNoErr;
  auto record = std::make_shared<FlashDriveCandidate>();
  CopyField(record->bsdName, sizeof record->bsdName, bsdName);
  // A missing name is no reason to drop a usable drive; it gets a substitute.
  if (CopyDiskArbName(bsdName, &record->name) != 0 || record->name.empty()) record->name = "Untitled";
  // The type is needed only for the admission test above; the record keeps the location alone.
  record->interconnectLocation = location;
  record->size = size;
  context->flashDrives.push_back(std::move(record));
  return kNoErr;
}

StatusCode examineMediaForRecovery(RecoveryContext* context, const RegistryEntryRef& medium) {
  if (!context || !medium) return kNoErr;
  bool leaf = false;
  int32_t partitionID = -1;
  GetLeafAndPartitionID(medium, &leaf, &partitionID);
  if (!leaf) return kNoErr;
  char content[256] = {};
  if (GetMediaContent(medium, content, sizeof content) != 0 || content[0] == '\0') return kNoErr;
  if (strcmp(content, kAppleBootPartitionType) == 0) {
    // The status is dropped on purpose of the walk: a partition that cannot be mounted is just not
    // listed.
    addHFSRecoveryCandidate(context, medium, kRecoverySourceHFSPartition);
  } else if (strcmp(content, kAPFSVolumeType) == 0) {
    // APFS volumes are not block devices of their own here: no such medium is examined further.
    context->foundAPFSUserVolume = true;
  } else if (strcmp(content, kAPFSContainerType) == 0) {
    context->foundAPFSContainer = true;
  }
  return kNoErr;
}

// Nonzero when the device or its name cannot be had or the mount fails. A volume without a
// readable version and a duplicate both answer 0 and add nothing.
StatusCode addHFSRecoveryCandidate(RecoveryContext* context, const RegistryEntryRef& medium, uint32_t kind) {
  char bsdName[kBSDNameSize] = {};
  StatusCode status = GetBSDName(medium, bsdName);
  if (status != 0) return status;
  auto record = std::make_shared<RecoverySourceCandidate>();
  CopyField(record->bsdName, sizeof record->bsdName, bsdName);
  // Asked before mounting, so that a failure can return at once with nothing to unmount.
  status = CopyDiskArbName(bsdName, &record->displayName);
  if (status != 0) return status;

  // A volume mounted before the examination is left mounted.
  const bool wasMounted = IsDeviceMounted(bsdName);
  if (!wasMounted) {
    status = MountDiskWithArguments(bsdName, false, true, true, false, kRecoveryMountSeconds);
    if (status != 0) {
      WriteLogMessage("Unable to mount RHD %s for examination. (%d)\n", EscapeLogText(bsdName).c_str(),
                      static_cast<int>(status));
      return status;
    }
  }
  char mountPoint[kMakerMountPointSize] = {};
  // The status is held back instead of returned, since a volume mounted above must be unmounted
  // first, whether or not the reading succeeded.
  StatusCode readStatus = GetMountPoint(bsdName, mountPoint, sizeof mountPoint);
  int32_t major = 0, minor = 0, bugfix = 0;
  if (readStatus == 0) {
    const std::string path = std::string(mountPoint) + kRecoveryBootVersionPath;
    readStatus = ReadSystemVersionPlist(path.c_str(), &record->version, &record->build, &major, &minor, &bugfix);
  }
  if (!wasMounted) UnmountWhileMounted(bsdName);
  if (readStatus != 0) return kNoErr;

  // The numbers are narrowed before the duplicate check, because the listed records hold narrowed
  // numbers too.
  record->major = Low16(major);
  record->minor = Low16(minor);
  record->bugfix = Low16(bugfix);
  record->kind = kind;
  // Stored without the mount point, which may no longer exist after the unmount above.
  CopyField(record->imagePath, sizeof record->imagePath, kRecoveryBootImagePath);
  // The source found first stays, and the later one with the same version, build and kind is
  // dropped.
  if (IsRecoverySourceListed(context, *record)) {
    WriteLogMessage("Duplicate RHD with same version and build found, and ignored. (%s)\n",
                    EscapeLogText(bsdName).c_str());
    return kNoErr;
  }
  WriteLogMessage("Recovery HD (HFS+), disk: %s - version %d.%d.%d\n", EscapeLogText(bsdName).c_str(),
                  static_cast<int>(record->major), static_cast<int>(record->minor), static_cast<int>(record->bugfix));
  context->recoverySources.push_back(std::move(record));
  return kNoErr;
}

// Looks into the folders directly below the mount point and takes the first with a fitting image
// and a readable version file. Finding none, or being unable to read the mount point, still
// answers 0, so callers must look at found.
StatusCode ProbeBaseSystemImageAt(const std::string& mountPoint, BaseSystemImage* image) {
  if (!image) return kParamErr;
  *image = BaseSystemImage{};
  std::vector<FolderItem> folders;
  const int status = ReadFolderItems(mountPoint, &folders, kImageFoldersMax);
  if (status != 0) {
    WriteLogMessage("Could not set working directory to %s, (%d)\n", EscapeLogText(mountPoint.c_str()).c_str(), status);
    return kNoErr;
  }
  for (const FolderItem& folder : folders) {
    if (folder.kind != FolderItemKind::kFolder) continue;
    const std::string base = mountPoint + "/" + folder.name;
    FolderItem dmg;
    const int lookUp = LookUpItemNoLinks(base + "/BaseSystem.dmg", &dmg);
    if (lookUp != 0) {
      // Most folders may simply have no image, so ENOENT is not logged. Other errors are, but the
      // search goes on with the next folder in either case.
      if (lookUp != ENOENT) {
        WriteLogMessage("Could not set working directory to %s, (%d)\n", EscapeLogText(base.c_str()).c_str(), lookUp);
      }
      continue;
    }
    if (dmg.kind != FolderItemKind::kFile) continue;
    WriteLogMessage("BaseSystem.dmg size on %s/%s is %ld bytes.\n", EscapeLogText(mountPoint.c_str()).c_str(),
                    EscapeLogText(folder.name.c_str()).c_str(), static_cast<long>(dmg.size));
    // Both limits are exclusive: an image of exactly the smallest or largest size is passed over.
    if (dmg.size <= kBaseSystemMinBytes || dmg.size >= kBaseSystemMaxBytes) continue;
    int32_t major = 0, minor = 0, bugfix = 0;
    // Read into locals, so a folder whose version file fails leaves nothing behind in the result.
    std::string version, build;
    if (ReadSystemVersionPlist((base + "/SystemVersion.plist").c_str(), &version, &build, &major, &minor, &bugfix) != 0)
      continue;
    image->found = true;
    image->version = version;
    image->build = build;
    image->major = Low16(major);
    image->minor = Low16(minor);
    image->bugfix = Low16(bugfix);
    // The path starts at the root of the volume, not at the mount point: folder "A" gives
    // "/A/BaseSystem.dmg".
    image->imagePath = "/" + folder.name + "/BaseSystem.dmg";
    WriteLogMessage("BaseSystem.dmg contains macOS version %d.%d.%d\n", static_cast<int>(image->major),
                    static_cast<int>(image->minor), static_cast<int>(image->bugfix));
    return kNoErr;
  }
  return kNoErr;
}

StatusCode probeBaseSystemImage(const char* bsdName, BaseSystemImage* image) {
  if (!image) return kParamErr;
  *image = BaseSystemImage{};
  char mountPoint[kMakerMountPointSize] = {};
  const StatusCode status = GetMountPoint(bsdName, mountPoint, sizeof mountPoint);
  if (status != 0) return status;
  return ProbeBaseSystemImageAt(mountPoint, image);
}

// Values are gathered in a local and moved out only when the whole file has proved valid. After
// any failure the caller holds a default configuration, never a partly filled one.
StatusCode readConfigurationFile(const std::string& path, MakerConfiguration* configuration) {
  if (!configuration) return kNoSuchEntryErr;
  *configuration = MakerConfiguration{};
  PropertyListNode root;
  std::string error;
  const int status = ReadPropertyListTree(path.c_str(), kConfigurationMaxBytes, &root, &error);
  if (status != 0) {
    WriteLogMessage("Error reading Fore.plist: %s\n", EscapeLogText(error.c_str()).c_str());
    return kNoSuchEntryErr;
  }
  if (root.kind != PropertyListNode::kDictionary) return kNoSuchEntryErr;
  MakerConfiguration read;
  const PropertyListNode* minimum = root.Find("MinimumSize");
  const PropertyListNode* maximum = root.Find("MaximumSize");
  // Sizes must be above 0 before they are cast to unsigned: -1 would turn into
  // 18446744073709551615, a limit that no real size exceeds.
  if (!minimum || !maximum || minimum->kind != PropertyListNode::kInteger ||
      maximum->kind != PropertyListNode::kInteger || minimum->integer <= 0 || maximum->integer <= 0)
    return kNoSuchEntryErr;
  read.minDestSize = static_cast<uint64_t>(minimum->integer);
  read.maxDestSize = static_cast<uint64_t>(maximum->integer);
  // Both lists are required and must hold strings only; a single other entry refuses the whole
  // file. An empty array is accepted, and DestinationAdmitted then admits no drive.
  for (const auto& [key, list] : {std::pair{"ConnectionLocations", &read.destLocations},
                                  std::pair{"ConnectionTypes", &read.destTypes}}) {
    const PropertyListNode* node = root.Find(key);
    if (!node || node->kind != PropertyListNode::kArray) return kNoSuchEntryErr;
    for (const PropertyListNode& entry : node->array) {
      if (entry.kind != PropertyListNode::kString) return kNoSuchEntryErr;
      list->push_back(entry.text);
    }
  }
  *configuration = std::move(read);
  return kNoErr;
}

StatusCode copyFlashDriveBSDName(const RecoveryContext* context, long index, char* buffer, size_t length) {
  // An index for which FlashDriveAt gives no record is answered like a missing buffer, and the
  // buffer is left untouched.
  const auto record = FlashDriveAt(context, index);
  if (!record || !buffer || length == 0) return kInvalidArgumentErr;
  CopyField(buffer, length, record->bsdName);
  return kNoErr;
}

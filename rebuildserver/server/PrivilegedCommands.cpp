// The privileged commands: decoding each payload, refusing what does not fit before anything
// is allocated or touched, and the work itself through the disk, host and platform layers.
#include "PrivilegedCommands.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "DeviceEventQueue.h"
#include "HeldReadDevices.h"
#include "HomeImageScan.h"
#include "DiskArbitration.h"
#include "DiskImageFiles.h"
#include "ExecutablePath.h"
#include "IORegistry.h"
#include "ItemCopy.h"
#include "LoopDevices.h"
#include "ProcessSelf.h"
#include "ProcessTable.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ToolRunner.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "host/AttributeLists.h"
#include "host/MediaRegistry.h"
#include "host/RegistryProperties.h"
#include "io/DiskDevice.h"
#include "MetadataDumpFile.h"
#include "volume/VolumeHandle.h"
#include "protocol/ServerProtocol.h"
#include "protocol/ServerStatusCodes.h"

namespace {

std::vector<std::string>& TestToolPaths() {
  static std::vector<std::string> paths;
  return paths;
}

// Text of a request field for the log, with whatever it holds escaped.
std::string ForLog(const std::string& text) { return EscapeLogText(text.c_str()); }

// The text at the start of a payload of at most `room` bytes: up to its terminator, which must
// lie inside both. False when there is none.
bool TakeTerminatedText(const MessageBytes& data, size_t room, std::string* text) {
  const size_t length = std::min(data.size(), room);
  const auto* begin = reinterpret_cast<const char*>(data.data());
  const void* end = memchr(begin, 0, length);
  if (!end) return false;
  text->assign(begin, static_cast<const char*>(end));
  return true;
}

bool IsRefusedDeviceName(const char* name) { return CheckKernelDeviceName(name, nullptr) != 0; }

// ---------------------------------------------------------------------------------------
// 'Read' and 'Writ'

// The checks both transfers share: a known device, a whole number of sectors, not too many.
bool IsAcceptableTransfer(const BlockIOHeader& header) {
  if (header.mCount == 0 || header.mCount > kMaxBlockIOBytes) return false;
  if (header.mCount % kDiskSectorSize != 0 || header.mOffset % kDiskSectorSize != 0) return false;
  return !IsRefusedDeviceName(header.mDeviceName);
}

MessageBytes ReadSectorsCommand(const MessageBytes& data) {
  if (data.size() < kBlockIOHeaderSize) return EncodeStatus(kInvalidArgumentErr);
  MessageBytes wire(data.begin(), data.begin() + kBlockIOHeaderSize);
  BlockIOHeader header{};
  DecodeRecord(wire, &header);
  if (!IsAcceptableTransfer(header)) {
    WriteLogMessage("READ: refused: device %s, offset %llu, count %llu\n", ForLog(header.mDeviceName).c_str(),
                    static_cast<unsigned long long>(header.mOffset), static_cast<unsigned long long>(header.mCount));
    return EncodeStatus(kInvalidArgumentErr);
  }
  const size_t count = static_cast<size_t>(header.mCount);
  MessageBytes reply;
  std::vector<uint8_t> second;
  bool verify = header.mVerify != 0;
  try {
    reply.assign(kReadReplyDataOffset + count, 0);
  } catch (const std::bad_alloc&) {
    WriteLogMessage("READ: Not enough memory. Error: %ld\n", static_cast<long>(kNoMemoryErrno));
    return EncodeStatus(kNoMemoryErrno);
  }
  if (verify) {
    try {
      second.assign(count, 0);
    } catch (const std::bad_alloc&) {
      verify = false;  // read without the second reading
    }
  }
  // The device stays open for the requests that follow (a burst of reads opens it once); it is
  // checked again on every read.
  StatusCode status = kNoErr;
  bool kept = false;
  DiskDevice* device = HoldReadDevice(header.mDeviceName, &status, &kept);
  // Every sector asked for must lie on the device: a read running past its end is refused
  // (status 22, nothing done) rather than answered with zeros the device never held.
  const uint64_t firstSector = header.mOffset / kDiskSectorSize;
  const auto pastTheEnd = [&](uint64_t sectors) {
    return firstSector >= sectors || count / kDiskSectorSize > sectors - firstSector;
  };
  uint64_t deviceSectors = 0;
  if (status == kNoErr) status = device->GetSectorCount(&deviceSectors);
  if (status == kNoErr && kept && pastTheEnd(deviceSectors)) {
    // The size a kept device had may have changed since: the refusal goes by its size now.
    DropHeldReadDevice(header.mDeviceName);
    device = HoldReadDevice(header.mDeviceName, &status, &kept);
    if (status == kNoErr) status = device->GetSectorCount(&deviceSectors);
  }
  if (status == kNoErr && pastTheEnd(deviceSectors)) {
    WriteLogMessage("READ: refused: %llu bytes at offset %llu run past the end of %s (%llu sectors)\n",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(header.mOffset),
                    ForLog(header.mDeviceName).c_str(), static_cast<unsigned long long>(deviceSectors));
    status = kInvalidArgumentErr;
  } else if (status == kNoErr) {
    status = device->ReadSectors(reply.data() + kReadReplyDataOffset, firstSector, count / kDiskSectorSize,
                                 verify ? second.data() : nullptr, verify);
  }
  header.mVerify = verify ? 1 : 0;
  header.mReadErrors = device != nullptr && device->ErrorCounts().reads != 0 ? 1 : 0;
  // A device that failed, or whose size refused the read, is measured and opened afresh next time
  // (it may have changed or gone).
  if (status != kNoErr) DropHeldReadDevice(header.mDeviceName);
  header.mStatus = status;
  if (status != kNoErr) {
    WriteLogMessage("READ: Error: %d\n", status);
    header.mBytesDone = 0;
    header.mDataLength = 0;
    return EncodeRecord(header);
  }
  header.mBytesDone = static_cast<uint32_t>(count);
  header.mDataLength = static_cast<uint32_t>(count);
  const MessageBytes head = EncodeRecord(header);
  std::copy(head.begin(), head.begin() + kReadReplyDataOffset, reply.begin());
  return reply;
}

MessageBytes WriteSectorsCommand(const MessageBytes& data) {
  if (data.size() < kWriteReplySize) return EncodeStatus(kInvalidArgumentErr);
  MessageBytes wire(data.begin(), data.begin() + kBlockIOHeaderSize);
  BlockIOHeader header{};
  DecodeRecord(wire, &header);
  if (!IsAcceptableTransfer(header) || data.size() != kBlockIOHeaderSize + header.mCount) {
    WriteLogMessage("WRITE: refused: device %s, offset %llu, count %llu, %zu bytes sent\n",
                    ForLog(header.mDeviceName).c_str(), static_cast<unsigned long long>(header.mOffset),
                    static_cast<unsigned long long>(header.mCount), data.size());
    return EncodeStatus(kInvalidArgumentErr);
  }
  const size_t count = static_cast<size_t>(header.mCount);
  std::vector<uint8_t> scratch;
  bool verify = header.mVerify != 0;
  if (verify) {
    try {
      scratch.assign(count, 0);
    } catch (const std::bad_alloc&) {
      verify = false;
    }
  }
  DiskDevice device(header.mDeviceName);
  StatusCode status = device.CheckSource();
  if (status == kNoErr)
    status = device.WriteSectors(data.data() + kBlockIOHeaderSize, header.mOffset / kDiskSectorSize,
                                 count / kDiskSectorSize, verify ? scratch.data() : nullptr, verify);
  if (status != kNoErr) WriteLogMessage("WRITE: Error: %d\n", status);
  MessageBytes reply(data.begin(), data.begin() + kWriteReplySize);
  StoreU32(reply.data() + 148, status == kNoErr ? static_cast<uint32_t>(count) : 0);
  StoreU32(reply.data() + 152, static_cast<uint32_t>(status));
  return reply;
}

// ---------------------------------------------------------------------------------------
// 'DvIn', 'VolN', 'SpBn'

std::optional<MessageBytes> DeviceInfoCommand(const MessageBytes& data) {
  if (data.empty()) return std::nullopt;
  std::string name;
  if (!TakeTerminatedText(data, kDeviceInfoNameSize, &name) || IsRefusedDeviceName(name.c_str()))
    return EncodeStatus(kNoSuchEntryErr);
  uint64_t count = 0, size = 0;
  StatusCode status = GetDeviceGeometry(name.c_str(), &count, &size);
  if (status != kNoErr) return EncodeStatus(status);
  DeviceInfoReply reply{static_cast<uint32_t>(size), count};
  return EncodeRecord(reply);
}

std::optional<MessageBytes> VolumeNameCommand(const MessageBytes& data) {
  std::string path;
  if (data.empty() || !TakeTerminatedText(data, kPrivilegedPathSize, &path) || path.empty()) return std::nullopt;
  char name[1024] = {};
  if (GetVolumeName(path.c_str(), name, sizeof name) != kNoErr) return std::nullopt;
  const size_t length = strnlen(name, sizeof name - 1);
  return MessageBytes(reinterpret_cast<const uint8_t*>(name), reinterpret_cast<const uint8_t*>(name) + length + 1);
}

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) { return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)); });
}

MessageBytes SparseBundleCommand(const MessageBytes& data) {
  if (data.empty()) return EncodeStatus(kInvalidArgumentErr);
  std::string name;
  if (!TakeTerminatedText(data, kSparseBundleNameSize, &name) || IsRefusedDeviceName(name.c_str()))
    return EncodeStatus(kNoSuchEntryErr);
  RegistryEntryRef media = FindMediaForBSDName(name.c_str());
  if (!media) return EncodeStatus(kNoSuchEntryErr);
  uint8_t answer = 0;
  std::string imagePath;
  if (GetRegistryDataString(media, kRegistrySearchAncestors, "image-path", &imagePath) == kNoErr) {
    answer = EndsWithNoCase(imagePath, "sparsebundle") ? 1 : 0;
  } else {
    bool matches = false;
    RegistryValue type = RegistryValue::String("sparse bundle disk image");
    if (RegistryPropertyMatches(media, kRegistrySearchAncestors, "image-type", RegistryType::String, &type, &matches) ==
            kNoErr &&
        matches)
      answer = 1;
  }
  return MessageBytes{answer};
}

// ---------------------------------------------------------------------------------------
// 'RTlW'

constexpr char kKillTool[] = "/bin/kill";
constexpr char kDiskImageTool[] = "/usr/bin/hdiutil";

// "hdiutil detach NAME": the volumes of the loop device this server attached are unmounted and
// the device let go. 0; kBusyErr when a volume stays mounted (the device then stays attached).
int32_t DetachImageDevice(const std::string& name) {
  std::string whole;
  std::vector<std::string> partitions;
  if (WholeDiskAndPartitions(name.c_str(), &whole, &partitions) != 0) return kNoSuchEntryErr;
  partitions.push_back(whole);
  for (const auto& part : partitions) {
    std::vector<MountTableEntry> mounts;
    if (FindDeviceMounts(part.c_str(), &mounts) != 0) return kBusyErr;
    for (const auto& m : mounts) {
      if (int error = UnmountMountPoint(m.target, false)) {
        WriteLogMessage("Detach of %s: unmounting %s returned %d\n", name.c_str(), ForLog(m.target).c_str(), error);
        return kBusyErr;
      }
    }
  }
  const int status = DetachHeldDiskImage(whole);
  if (status != 0) WriteLogMessage("Detach of %s returned %d\n", name.c_str(), status);
  return status == 0 ? kNoErr : kBusyErr;
}

// The kernel name in "NAME" or "/dev/NAME" when it is one of the loop devices this server
// attached (or a partition of one).
bool IsHeldImageDevice(const std::string& operand, std::string* name) {
  *name = operand.rfind("/dev/", 0) == 0 ? operand.substr(5) : operand;
  if (name->rfind("loop", 0) != 0 || IsRefusedDeviceName(name->c_str())) return false;
  return IsHeldDiskImageDevice(*name);
}

// A pid the kill tool may be given: a decimal number above 1 that fits a pid.
bool IsKillablePID(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return std::stol(text) > 1;
}

// The pid of a kill request the application may send ("-KILL PID" or "-9 PID"); 0 for any
// other arguments.
int32_t KillRequestPID(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || (arguments[0] != "-KILL" && arguments[0] != "-9") || !IsKillablePID(arguments[1]))
    return 0;
  return static_cast<int32_t>(std::stol(arguments[1]));
}

// The names of the product's server programs, the only ones a kill request may end.
constexpr const char* kKillableServerNames[] = {"BrindlewickFileTestsServer", "BrindlewickRebuildServer"};

// Whether the executable is one of the product's servers: this server's own program, or one
// of the servers' names (a file removed or replaced since it started still counts).
bool IsProductServerProgram(const std::string& executable) {
  std::string path = executable;
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  if (path == GetExecutablePath()) return true;
  const std::string name = path.substr(path.rfind('/') + 1);
  return std::find(std::begin(kKillableServerNames), std::end(kKillableServerNames), name) !=
         std::end(kKillableServerNames);
}

// "/bin/kill -KILL PID": ends only a server the requesting application started (its own child)
// or this server did, never any other process. The signal goes straight to the process judged.
int32_t KillServerProcess(int32_t pid, const PrivilegedContext& context) {
  const int32_t self = CurrentProcessID();
  int32_t parent = 0;
  std::string program;
  bool refused = false;
  const int error = ForceQuitProcessIf(pid, [&](int32_t processParent, const std::string& executable) {
    parent = processParent;
    program = executable;
    const bool started = processParent == context.requester.pid || processParent == self;
    refused = !(started && IsProductServerProgram(executable));
    return !refused;
  });
  if (error == 0) return kNoErr;
  if (refused)
    WriteLogMessage("Refused to kill process %d: it is not a server this application or this server started "
                    "(its parent is %d, its program '%s').\n",
                    pid, parent, ForLog(program).c_str());
  else
    WriteLogMessage("Could not kill process %d: it has ended or cannot be looked at (%d).\n", pid, error);
  return kToolNotAllowedErr;
}

// The argument vector that runs for an allowed request; false for a tool not on the list.
bool AllowedToolCommand(const std::string& path, const std::vector<std::string>& arguments,
                        std::vector<std::string>* command) {
  command->clear();
  for (const auto& test : TestToolPaths()) {
    if (path != test) continue;
    *command = arguments;
    return true;
  }
  return false;
}

MessageBytes RunTool(const MessageBytes& data, const PrivilegedContext& context) {
  if (data.empty()) return EncodeStatus(kRunToolNoPayloadErr);
  // u32 number of strings (not needed), then u16 length and that many bytes, the last a NUL.
  std::vector<std::string> strings;
  size_t at = 4;
  while (at + 2 <= data.size() && strings.size() < 1 + kRunToolMaxArguments) {
    const uint16_t length = LoadU16(data.data() + at);
    at += 2;
    if (length == 0 || length > data.size() - at || data[at + length - 1] != 0) break;
    const auto* text = reinterpret_cast<const char*>(data.data() + at);
    strings.emplace_back(text, strnlen(text, length));
    at += length;
  }
  if (strings.empty()) return EncodeStatus(kInvalidArgumentErr);
  const std::string path = strings.front();
  const std::vector<std::string> arguments(strings.begin() + 1, strings.end());
  std::string imageDevice;
  if (path == kDiskImageTool && arguments.size() == 2 && arguments[0] == "detach" &&
      IsHeldImageDevice(arguments[1], &imageDevice))
    return EncodeStatus(DetachImageDevice(imageDevice));
  if (path == kKillTool) {
    const int32_t pid = KillRequestPID(arguments);
    if (pid != 0) return EncodeStatus(KillServerProcess(pid, context));
  }
  std::vector<std::string> command;
  if (!AllowedToolCommand(path, arguments, &command)) {
    WriteLogMessage("Refused to run '%s': not a tool this server runs.\n", ForLog(path).c_str());
    return EncodeStatus(kToolNotAllowedErr);
  }
  ToolRunOptions options;
  options.deadlineSeconds = kToolDeadlineSeconds;
  ToolRunResult result;
  RunToolProcess(path, command, options, &result);
  if (result.startError != 0) {
    // A pipe that could not be made answers its errno; a fork that failed, its own code.
    const int32_t status = result.forkFailed ? kToolForkErr : result.startError;
    WriteLogMessage("Error executing '%s' (%ld )\n", ForLog(path).c_str(), static_cast<long>(result.startError));
    return EncodeStatus(status);
  }
  if (result.timedOut) WriteLogMessage("'%s' did not end in time and was stopped.\n", ForLog(path).c_str());
  if (result.status != 0) {
    if (!result.output.empty())
      WriteLogMessage("Error %ld executing '%s',\n%s\n", static_cast<long>(result.status), ForLog(path).c_str(),
                      ForLog(result.output).c_str());
    else
      WriteLogMessage("Error %ld executing '%s'\n", static_cast<long>(result.status), ForLog(path).c_str());
  }
  return EncodeStatus(result.status);
}


// ---------------------------------------------------------------------------------------
// 'UMtH'

// Whether the device's volume is still mounted at the mount point. A mount table that cannot
// be read counts as mounted: the unmount is then not reported as done.
bool IsDeviceMountedAt(const char* name, const std::string& mountPoint) {
  std::vector<MountTableEntry> mounts;
  if (FindDeviceMounts(name, &mounts) != 0) return true;
  for (const auto& m : mounts)
    if (m.target == mountPoint) return true;
  return false;
}

MessageBytes UnmountCommand(const MessageBytes& data) {
  if (data.size() != RecordTraits<UnmountRequest>::kLayout.size) return EncodeStatus(kInvalidArgumentErr);
  UnmountRequest request{};
  DecodeRecord(data, &request);
  const std::string mountPoint = request.mMountPoint;
  if (request.mDeviceName[0] == 0 || mountPoint.empty() || IsRefusedDeviceName(request.mDeviceName) ||
      !IsDeviceMountedAt(request.mDeviceName, mountPoint)) {
    WriteLogMessage("UMtH refused: %s is not the mount point of %s.\n", ForLog(mountPoint).c_str(),
                    ForLog(request.mDeviceName).c_str());
    return EncodeStatus(kInvalidArgumentErr);
  }
  RunLoopClock& clock = CurrentRunLoopClock();
  const bool wait = request.mWaitAndRefresh != 0;
  const double seconds = wait ? std::min<double>(request.mWaitSeconds, kUnmountLongestWait) : 0;
  const double deadline = static_cast<double>(clock.WallSeconds()) + seconds;
  if (int error = UnmountMountPoint(mountPoint, request.mForce != 0))
    WriteLogMessage("Unmounting %s returned %d\n", ForLog(mountPoint).c_str(), error);
  if (wait) {
    // The device manager's view is brought up to date before the mount table is judged.
    while (!DeviceEventQueueIsEmpty() && static_cast<double>(clock.WallSeconds()) < deadline)
      RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(kUnmountTurnSeconds), false);
  }
  while (IsDeviceMountedAt(request.mDeviceName, mountPoint)) {
    if (static_cast<double>(clock.WallSeconds()) >= deadline) return EncodeStatus(kStillMountedErr);
    RunLoopRunInMode(kRunLoopDefaultMode, clock.WallTurnSeconds(kUnmountTurnSeconds), false);
  }
  return EncodeStatus(kNoErr);
}


// ---------------------------------------------------------------------------------------
// 'MtVl'

// Mounts the volume of a device that nothing has mounted, under the volumes folder (nosuid,
// nodev; the FUSE mount program for HFS where the kernel has no driver). The reply is the
// mount point, or the refusal's status: 22 for a refused name, 16 for a device mounted
// already, else the mount's errno value.
MessageBytes MountVolumeCommand(const MessageBytes& data) {
  if (data.size() != RecordTraits<MountVolumeRequest>::kLayout.size) return EncodeStatus(kInvalidArgumentErr);
  MountVolumeRequest request{};
  DecodeRecord(data, &request);
  if (memchr(request.mDeviceName, 0, sizeof request.mDeviceName) == nullptr || request.mDeviceName[0] == 0 ||
      IsRefusedDeviceName(request.mDeviceName)) {
    WriteLogMessage("MtVl refused: %s is no device name.\n",
                    ForLog(std::string(request.mDeviceName, strnlen(request.mDeviceName, sizeof request.mDeviceName))).c_str());
    return EncodeStatus(kInvalidArgumentErr);
  }
  std::vector<MountTableEntry> mounts;
  const int lookUp = FindDeviceMounts(request.mDeviceName, &mounts);
  if (lookUp != 0 || !mounts.empty()) {
    WriteLogMessage("MtVl refused: %s is mounted already (or the mount table cannot be read). (%d)\n",
                    ForLog(request.mDeviceName).c_str(), lookUp);
    return EncodeStatus(lookUp != 0 ? lookUp : kBusyErr);
  }
  std::string mountPoint;
  const int status = MountDeviceVolume(request.mDeviceName, &mountPoint, request.mReadOnly != 0);
  if (status != 0) {
    WriteLogMessage("MtVl: mounting %s failed. (%d)\n", ForLog(request.mDeviceName).c_str(), status);
    return EncodeStatus(status);
  }
  MountVolumeReply reply{};
  if (mountPoint.size() >= sizeof reply.mMountPoint) {
    // A mount point the reply cannot carry is taken down again rather than left unknown.
    UnmountMountPoint(mountPoint, false);
    return EncodeStatus(kArgumentTooLongErrno);
  }
  memcpy(reply.mMountPoint, mountPoint.c_str(), mountPoint.size() + 1);
  return EncodeRecord(reply);
}


// ---------------------------------------------------------------------------------------
// 'MtDI'

const char* DiskImageKindName(DiskImageKind kind) {
  switch (kind) {
    case DiskImageKind::kRaw:
      return "raw image";
    case DiskImageKind::kNotAFile:
      return "not a regular file";
    case DiskImageKind::kUnknownName:
      return "not named as a raw image (.img, .iso, .cdr)";
    case DiskImageKind::kUDIF:
      return "UDIF image";
    case DiskImageKind::kSparseImage:
      return "sparse image";
    case DiskImageKind::kEncrypted:
      return "encrypted image";
    case DiskImageKind::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

// Mounts the volumes of an attached image: each partition's, or the whole device's when it has
// none. The number mounted.
int MountImageVolumes(const std::string& name) {
  std::string whole;
  std::vector<std::string> partitions;
  if (WholeDiskAndPartitions(name.c_str(), &whole, &partitions) != 0) return 0;
  if (partitions.empty()) partitions.push_back(whole);
  int mounted = 0;
  for (const auto& part : partitions) {
    std::string mountPoint;
    const int status = MountDeviceVolume(part.c_str(), &mountPoint);
    if (status == 0) {
      ++mounted;
      WriteLogMessage("Mounted %s at %s\n", part.c_str(), ForLog(mountPoint).c_str());
    }
  }
  return mounted;
}

MessageBytes AttachDiskImageCommand(const MessageBytes& data) {
  const size_t size = RecordTraits<AttachDiskImageRequest>::kLayout.size;
  if (data.empty() || data.size() > size) return EncodeStatus(kRequestSizeErr);
  MessageBytes wire(size, 0);
  std::copy(data.begin(), data.end(), wire.begin());
  AttachDiskImageRequest request{};
  DecodeRecord(wire, &request);
  // Raw images have no password: whatever came is cleared at once, here and in the port's
  // copy of the message, and goes nowhere.
  ClearSecretBytes(request.mPassword, sizeof request.mPassword);
  ClearSecretBytes(wire.data() + kAttachPasswordOffset, sizeof request.mPassword);
  if (data.size() > kAttachPasswordOffset)
    ClearSecretBytes(const_cast<uint8_t*>(data.data()) + kAttachPasswordOffset,
                     std::min(data.size() - kAttachPasswordOffset, sizeof request.mPassword));

  const std::string path = request.mImagePath;
  uint64_t device = 0, inode = 0;
  const DiskImageKind kind = ClassifyDiskImage(path.c_str(), &device, &inode);
  if (kind != DiskImageKind::kRaw) {
    WriteLogMessage("Not attaching %s: %s.\n", ForLog(path).c_str(), DiskImageKindName(kind));
    return EncodeStatus(kImageNotAttachedErr);
  }
  const std::string attached = LoopDeviceBackedBy(device, inode);
  if (!attached.empty()) {
    WriteLogMessage("%s is attached already as %s.\n", ForLog(path).c_str(), attached.c_str());
    return EncodeStatus(kNoErr);
  }
  std::string name;
  if (int status = AttachHeldDiskImage(path.c_str(), device, inode, &name)) {
    WriteLogMessage("Attaching %s failed: %d\n", ForLog(path).c_str(), status);
    return EncodeStatus(kImageNotAttachedErr);
  }
  WriteLogMessage("Attached %s as %s.\n", ForLog(path).c_str(), name.c_str());
  if (request.mMount == 1 && MountImageVolumes(name) == 0)
    WriteLogMessage("%s holds no mountable file systems; it stays attached.\n", name.c_str());
  return EncodeStatus(kNoErr);
}


// ---------------------------------------------------------------------------------------
// 'Copy'

// A name of one component.
bool IsOneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// An octal mode of one to four digits without set-user-ID or set-group-ID bits.
bool ParseCopyMode(const std::string& text, uint32_t* mode) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    value = value * 8 + static_cast<uint32_t>(c - '0');
  }
  if (value & 06000) return false;
  *mode = value;
  return true;
}

MessageBytes CopyItemCommand(const MessageBytes& data, const PrivilegedContext& context) {
  if (data.size() != RecordTraits<CopyItemRequest>::kLayout.size) return EncodeStatus(kInvalidArgumentErr);
  CopyItemRequest wire{};
  DecodeRecord(data, &wire);
  ItemCopyRequest request;
  request.recursive = wire.mRecursive != 0;
  request.source = wire.mSource;
  request.folder = wire.mFolder;
  request.name = wire.mName;
  request.owner = wire.mOwner;
  request.group = wire.mGroup;
  request.setMode = wire.mMode[0] != 0;
  if (request.source.empty() || request.folder.empty() || !IsOneComponent(request.name) ||
      (request.setMode && !ParseCopyMode(wire.mMode, &request.mode))) {
    WriteLogMessage("Copy refused: name %s, mode %s\n", ForLog(request.name).c_str(), ForLog(wire.mMode).c_str());
    return EncodeStatus(kInvalidArgumentErr);
  }
  request.requesterUID = context.requester.uid;
  request.requesterGID = context.requester.gid;
  if (!ReadProcessGroups(context.requester.pid, &request.requesterGroups)) request.requesterGroups.clear();
  request.toolDeadlineSeconds = kToolDeadlineSeconds;
  const int status = CopyItemIntoVolume(request, VolumesFolder());
  if (status != 0)
    WriteLogMessage("Copy of %s into %s as %s failed: %d\n", ForLog(request.source).c_str(),
                    ForLog(request.folder).c_str(), ForLog(request.name).c_str(), status);
  return EncodeStatus(status);
}


// ---------------------------------------------------------------------------------------
// 'DmpD'

MessageBytes DumpCommand(const MessageBytes& data, const PrivilegedContext& context) {
  const size_t size = RecordTraits<DumpDirectoryRequest>::kLayout.size;
  MessageBytes wire(size, 0);
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(size, data.size())), wire.begin());
  DumpDirectoryRequest request{};
  DecodeRecord(wire, &request);
  StatusCode status = kNoErr;
  if (data.size() != size) {
    status = kRequestSizeErr;
  } else if (IsRefusedDeviceName(request.mDeviceName)) {
    status = kInvalidArgumentErr;
  } else {
    VolumeHandle volume;
    status = volume.OpenDevice(request.mDeviceName);
    if (status == kNoErr) {
      DiskDumpClass dump(volume);
      std::vector<uint32_t> groups;
      if (!ReadProcessGroups(context.requester.pid, &groups)) groups.clear();
      dump.CreateOutputAsOwner(std::move(groups));
      status = dump.Dump(request.mSectionFlags, request.mOutputPath, std::min(request.mBufferSize, kMaxDumpBufferBytes),
                         context.requester.uid, context.requester.gid);
    }
  }
  if (status == kDumpPathLinkErr)
    WriteLogMessage("Dump of %s not made: a folder on its path is a link, and none is followed: %s (%d)\n",
                    ForLog(request.mDeviceName).c_str(), ForLog(request.mOutputPath).c_str(), status);
  else if (status != kNoErr)
    WriteLogMessage("Dump of %s into %s: %d\n", ForLog(request.mDeviceName).c_str(), ForLog(request.mOutputPath).c_str(),
                    status);
  StoreU32(wire.data() + 2184, static_cast<uint32_t>(status));
  return wire;
}


// ---------------------------------------------------------------------------------------
// 'DeFL', 'UsGr', 'FKxt'

MessageBytes DeleteFileCommand(const MessageBytes& data) {
  if (data.empty()) return EncodeStatus(kRequestSizeErr);
  if (data.size() < 5) return EncodeStatus(kInvalidArgumentErr);
  const MessageBytes rest(data.begin() + 4, data.end());
  std::string path;
  if (!TakeTerminatedText(rest, kPrivilegedPathSize, &path) || LoadU32(data.data()) != path.size() + 1)
    return EncodeStatus(kInvalidArgumentErr);
  const int status = DeleteFileOnVolume(path, VolumesFolder());
  if (status != 0) WriteLogMessage("Deleting %s: %d\n", ForLog(path).c_str(), status);
  return EncodeStatus(status);
}

MessageBytes SetOwnerCommand(const MessageBytes& data) {
  if (data.empty()) return EncodeStatus(kRequestSizeErr);
  if (data.size() != RecordTraits<SetOwnerRequest>::kLayout.size) return EncodeStatus(kInvalidArgumentErr);
  SetOwnerRequest request{};
  DecodeRecord(data, &request);
  const int status = SetOwnerOnVolume(request.mPath, request.mUserID, request.mGroupID, VolumesFolder());
  if (status != 0) WriteLogMessage("Changing the owner of %s: %d\n", ForLog(request.mPath).c_str(), status);
  return EncodeStatus(status);
}

// The preview driver's items in the application bundle, folders first, with their modes.
struct KextItem {
  bool isFolder;
  uint32_t mode;
  const char* path;
};
constexpr KextItem kKextItems[] = {
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext"},
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext/Contents"},
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext/Contents/MacOS"},
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources"},
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/English.lproj"},
    {true, 0755, "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/Info.plist"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/MacOS/BrindlewickPreview"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/Preview.icns"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/Resources/English.lproj/InfoPlist.strings"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeDirectory"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeRequirements"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeResources"},
    {false, 0644, "Contents/PlugIns/BrindlewickPreview.kext/Contents/_CodeSignature/CodeSignature"},
};
// The group the items are given to; where the system has none of that name the group stays.
constexpr char kKextGroupName[] = "wheel";

MessageBytes FixKextPermissionsCommand(const MessageBytes& data, const PrivilegedContext& context) {
  std::string path;
  if (data.empty() || !TakeTerminatedText(data, kPrivilegedPathSize, &path)) return EncodeStatus(kInvalidArgumentErr);
  // Only the application's own bundle, as it named it.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string bundle = context.bundlePath;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  if (bundle.empty() || path != bundle) {
    WriteLogMessage("FKxt refused for %s: not the application's bundle.\n", ForLog(path).c_str());
    return EncodeStatus(kInvalidArgumentErr);
  }
  uint32_t group = static_cast<uint32_t>(-1);
  if (!LookUpGroupIDExactly(kKextGroupName, &group)) group = static_cast<uint32_t>(-1);
  for (const auto& item : kKextItems) {
    const int status = SetItemOwnerAndMode(bundle, item.path, group, item.mode, item.isFolder);
    if (status != 0) {
      WriteLogMessage("Setting owner and mode of %s: %d\n", item.path, status);
      return EncodeStatus(status);
    }
  }
  return EncodeStatus(kNoErr);
}

}  // namespace

void AddTestToolPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') TestToolPaths().push_back(path);
}

bool IsPrivilegedCommand(uint32_t code) {
  switch (code) {
    case kMsgRead:
    case kMsgWrit:
    case kMsgDvIn:
    case kMsgVolN:
    case kMsgSpBn:
    case kMsgRTlW:
    case kMsgUMtH:
    case kMsgMtVl:
    case kMsgMtDI:
    case kMsgCopy:
    case kMsgDmpD:
    case kMsgDeFL:
    case kMsgUsGr:
    case kMsgFKxt:
    case kMsgBlFV:
      return true;
    default:
      return false;
  }
}

std::optional<MessageBytes> HandlePrivilegedCommand(uint32_t code, const MessageBytes& data,
                                                    const PrivilegedContext& context) {
  switch (code) {
    case kMsgRead:
      return ReadSectorsCommand(data);
    case kMsgWrit:
      return WriteSectorsCommand(data);
    case kMsgDvIn:
      return DeviceInfoCommand(data);
    case kMsgVolN:
      return VolumeNameCommand(data);
    case kMsgSpBn:
      return SparseBundleCommand(data);
    case kMsgRTlW:
      return RunTool(data, context);
    case kMsgUMtH:
      return UnmountCommand(data);
    case kMsgMtVl:
      return MountVolumeCommand(data);
    case kMsgMtDI:
      return AttachDiskImageCommand(data);
    case kMsgCopy:
      return CopyItemCommand(data, context);
    case kMsgDmpD:
      return DumpCommand(data, context);
    case kMsgDeFL:
      return DeleteFileCommand(data);
    case kMsgUsGr:
      return SetOwnerCommand(data);
    case kMsgFKxt:
      return FixKextPermissionsCommand(data, context);
    case kMsgBlFV:
      return ListFileVaultImagesCommand();
    default:
      return std::nullopt;
  }
}

// Block-device probing through libblkid's low-level probe.
#include "MediaProbe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "RawDevice.h"

namespace {

std::string Value(blkid_probe probe, const char* key) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, key, &data, &length) != 0 || !data) return {};
  std::string text(data, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();  // lengths count the NUL
  return text;
}

}  // namespace

int ProbeMedia(const char* name, MediaProbeResult* result) {
  if (!result) return EINVAL;
  *result = {};
  int status = CheckKernelDeviceName(name, nullptr);
  if (status != 0) return status;
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);

  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  blkid_probe probe = blkid_new_probe();
  if (!probe) {
    close(fd);
    return ENOMEM;
  }
  if (blkid_probe_set_device(probe, fd, 0, 0) != 0) {
    blkid_free_probe(probe);
    close(fd);
    return EIO;
  }
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);

  // 0: found, 1: nothing, -2: ambiguous, -1: error. Whatever was found is kept.
  blkid_do_safeprobe(probe);
  result->fileSystemType = Value(probe, "TYPE");
  result->label = Value(probe, "LABEL");
  result->partitionScheme = Value(probe, "PTTYPE");
  result->partitionEntryScheme = Value(probe, "PART_ENTRY_SCHEME");
  result->partitionType = Value(probe, "PART_ENTRY_TYPE");
  result->partitionUUID = Value(probe, "PART_ENTRY_UUID");
  result->partitionName = Value(probe, "PART_ENTRY_NAME");
  blkid_free_probe(probe);
  close(fd);
  return 0;
}

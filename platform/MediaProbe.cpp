// Block-device probing through libblkid's low-level probe.
#include "MediaProbe.h"

#include <blkid/blkid.h>
#include <libudev.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>

#include "RawDevice.h"

namespace {

// Finds out what a block device holds, either from udev's database or by reading the device with
// libblkid. Both public probes take the same path: clear the result, check the name and get its
// device number, ask this thread's memo, and only on a miss do the work and store the answer. The
// database-first probe falls back on ProbeMedia when udev has nothing usable. tMemo points to the
// outermost MediaProbeMemo on this thread; while it is null nothing is remembered.
thread_local MediaProbeMemo* tMemo = nullptr;

// The memo's answer for name on device, when there is one.
bool Remembered(const std::map<std::string, MediaProbeMemo::Answer>& answers, const char* name, dev_t device,
                MediaProbeResult* result, int* status) {
  // The device number has to match as well: when a name has come to mean another device, the old
  // answer is a miss here and the next Remember overwrites it.
  const auto it = answers.find(name);
  if (it == answers.end() || it->second.device != device) return false;
  *result = it->second.result;
  *status = it->second.status;
  return true;
}

void Remember(std::map<std::string, MediaProbeMemo::Answer>* answers, const char* name, dev_t device,
              const MediaProbeResult& result, int status) {
  MediaProbeMemo::Answer& answer = (*answers)[name];
  answer.device = device;
  answer.status = status;
  answer.result = result;
}

int ProbeMediaUnremembered(const char* name, MediaProbeResult* result);
int ProbeMediaPreferringDatabaseUnremembered(const char* name, MediaProbeResult* result);

// Copies the value into a string, because the data belongs to the probe and goes with
// blkid_free_probe. A missing key gives an empty string.
std::string Value(blkid_probe probe, const char* key) {
  const char* data = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, key, &data, &length) != 0 || !data) return {};
  std::string text(data, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();  // lengths count the NUL
  return text;
}

// udev's encoded texts: "\xNN" stands for the byte NN.
std::string DecodeUdevText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // All four characters of an escape must be there: in "My\x20Disk" the one at index 2 becomes a
    // space and i moves to its last digit, giving "My Disk". A cut-off "\x2" is copied as it
    // stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  // A decoded NUL ends the text, as it would a C string.
  return out.substr(0, out.find('\0'));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool MediaProbeFromDeviceProperties(const std::map<std::string, std::string>& properties, MediaProbeResult* result) {
  if (!result) return false;
  *result = {};
  auto value = [&](const char* key, std::string* out) {
    auto it = properties.find(key);
    if (it == properties.end()) return false;
    *out = it->second;
    return true;
  };
  // Set only by a file system type, a table type or an entry scheme. A label, partition type, UUID
  // or name alone does not count, and the result is then emptied again before returning false.
  bool probed = false;
  std::string text;
  if (value("ID_FS_TYPE", &text)) {
    result->fileSystemType = text;
    probed = true;
  }
  if (value("ID_FS_LABEL_ENC", &text)) {
    result->label = DecodeUdevText(text);
  } else if (value("ID_FS_LABEL", &text)) {
    result->label = text;
  }
  if (value("ID_PART_TABLE_TYPE", &text)) {
    result->partitionScheme = text;
    probed = true;
  }
  if (value("ID_PART_ENTRY_SCHEME", &text)) {
    result->partitionEntryScheme = text;
    probed = true;
  }
  // Relies on the entry scheme having been read above: a GPT type GUID is lowered, while a type
  // such as "Apple_HFS" keeps its case.
  if (value("ID_PART_ENTRY_TYPE", &text)) result->partitionType = result->partitionEntryScheme == "gpt" ? Lower(text) : text;
  if (value("ID_PART_ENTRY_UUID", &text)) result->partitionUUID = Lower(text);
  if (value("ID_PART_ENTRY_NAME", &text)) result->partitionName = DecodeUdevText(text);
  if (!probed) *result = {};
  return probed;
}

MediaProbeMemo::MediaProbeMemo() : mOuter(tMemo) {
  // A nested scope does not install itself, so the probes go on using the outermost one's maps,
  // and the nested destructor leaves tMemo alone.
  if (!tMemo) tMemo = this;
}

MediaProbeMemo::~MediaProbeMemo() {
  if (tMemo == this) tMemo = mOuter;
}

int ProbeMediaPreferringDatabase(const char* name, MediaProbeResult* result) {
  if (!result) return EINVAL;
  *result = {};
  dev_t device = 0;
  int status = CheckKernelDeviceName(name, &device);
  if (status != 0) return status;
  if (tMemo && Remembered(tMemo->preferringDatabase, name, device, result, &status)) return status;
  status = ProbeMediaPreferringDatabaseUnremembered(name, result);
  if (tMemo) Remember(&tMemo->preferringDatabase, name, device, *result, status);
  return status;
}

int ProbeMedia(const char* name, MediaProbeResult* result) {
  if (!result) return EINVAL;
  *result = {};
  dev_t device = 0;
  int status = CheckKernelDeviceName(name, &device);
  if (status != 0) return status;
  if (tMemo && Remembered(tMemo->probed, name, device, result, &status)) return status;
  status = ProbeMediaUnremembered(name, result);
  // Failures are stored too, so a device that could not be opened is not tried again while the
  // scope lasts. A refused name returned earlier and is never stored.
  if (tMemo) Remember(&tMemo->probed, name, device, *result, status);
  return status;
}

namespace {

// The name has been checked by the caller.
int ProbeMediaPreferringDatabaseUnremembered(const char* name, MediaProbeResult* result) {
  std::map<std::string, std::string> properties;
  // Failing at any step here just leaves the properties empty, which leads to the fallback below.
  if (udev* context = udev_new()) {
    if (udev_device* device = udev_device_new_from_subsystem_sysname(context, "block", name)) {
      // The database holds these only for a device udevd has handled.
      if (udev_device_get_is_initialized(device) > 0) {
        udev_list_entry* item = nullptr;
        int count = 0;
        udev_list_entry_foreach(item, udev_device_get_properties_list_entry(device)) {
          if (++count > 1024) break;
          const char* key = udev_list_entry_get_name(item);
          const char* text = udev_list_entry_get_value(item);
          if (key && text) properties[key] = text;
        }
      }
      udev_device_unref(device);
    }
    udev_unref(context);
  }
  if (MediaProbeFromDeviceProperties(properties, result)) return 0;
  // Calls ProbeMedia, not the unremembered probe, so that the answer also lands in the memo's
  // probed map and a later ProbeMedia does not open the device again.
  return ProbeMedia(name, result);
}

// The name has been checked by the caller.
int ProbeMediaUnremembered(const char* name, MediaProbeResult* result) {
  char path[8 + kDeviceNameSize];
  snprintf(path, sizeof path, "/dev/%s", name);

  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno != 0 ? errno : ENODEV;
  blkid_probe probe = blkid_new_probe();
  if (!probe) {
    close(fd);
    return ENOMEM;
  }
  // Offset 0 and size 0 mean the whole device. The probe does not own the descriptor, so each exit
  // from here on frees the probe and closes fd separately.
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

}  // namespace

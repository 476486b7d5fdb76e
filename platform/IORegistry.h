// The media registry: one entry per block device that holds a medium, with typed properties
// under the keys the disk code looks for ("BSD Name", "Size", "Preferred Block Size",
// "Content Hint", "Leaf", "image-path", ...). Entries are built from sysfs
// (/sys/class/block), libudev's device list and libblkid; a partition's parent is its disk.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum class RegistryType { String, Data, Number, Boolean, Array, Dictionary };

// One property value. Numbers keep the width (in bytes) they were published with.
struct RegistryValue {
  RegistryType type = RegistryType::String;
  std::string string;
  std::vector<uint8_t> data;
  uint64_t number = 0;
  uint8_t numberBytes = 8;
  bool boolean = false;
  std::vector<RegistryValue> array;

  static RegistryValue String(std::string text);
  static RegistryValue Data(std::vector<uint8_t> bytes);
  static RegistryValue Number(uint64_t value, uint8_t bytes);
  static RegistryValue Boolean(bool value);
};

class RegistryEntry;
// A retained entry; null stands for "no entry". Dropping the last reference releases it.
using RegistryEntryRef = std::shared_ptr<const RegistryEntry>;

class RegistryEntry {
 public:
  // The class every media entry has: "IOMedia".
  const std::string& ClassName() const { return mClassName; }
  const std::string& KernelName() const { return mKernelName; }
  // The property under key, or null when the entry has none. Properties that need the
  // medium probed ("Content Hint", "Content", "UUID") are read on first use.
  const RegistryValue* Property(const std::string& key) const;
  // The entry above this one: a partition's whole disk; null for a whole disk.
  RegistryEntryRef Parent() const;

  // Builds the entry of one kernel block device; null when the name is refused or the
  // device holds no medium (size 0).
  static RegistryEntryRef ForKernelName(const char* name);

 private:
  RegistryEntry() = default;
  void ProbeContent() const;

  std::string mClassName = "IOMedia";
  std::string mKernelName;
  std::string mParentName;
  bool mIsPartition = false;
  std::map<std::string, RegistryValue> mProperties;
  mutable bool mProbed = false;
  mutable std::map<std::string, RegistryValue> mProbedProperties;
};

// Every media entry, in the order of the kernel's device list. 0, or 3 when the device
// list cannot be read.
int CopyMediaEntries(std::vector<RegistryEntryRef>* entries);

// The content names published for a partition type as libblkid gives it: a GPT type GUID in
// upper case, an Apple partition map type as it stands, and the names of the common MBR types.
std::string ContentNameForPartitionType(const std::string& scheme, const std::string& type);
// The content name of a whole disk's partition table ("GUID_partition_scheme", ...).
std::string ContentNameForScheme(const std::string& scheme);

// The kernel name of the whole disk that holds name ("loop3" for "loop3p1"; the name itself
// for a whole disk) and the names of all its partitions. 0, or EINVAL for a refused name.
int WholeDiskAndPartitions(const char* name, std::string* wholeDisk, std::vector<std::string>* partitions);

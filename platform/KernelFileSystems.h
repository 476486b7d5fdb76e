// Which file systems the running kernel can mount itself.
#pragma once
#include <string>

// True when the kernel lists the file system type in procFileSystems ("/proc/filesystems").
// A type whose module is not loaded yet is not listed and counts as missing.
bool KernelHasFileSystem(const char* type, const std::string& procFileSystems = "/proc/filesystems");

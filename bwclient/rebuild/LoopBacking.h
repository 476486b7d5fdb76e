// Whether an image file already backs a loop device: an image attached elsewhere (and perhaps
// mounted, or held by another program) must not be attached again and rewritten under it.
#pragma once
#include <sys/stat.h>

#include <string>

// The kernel name of a loop device ("loop3") whose backing file is the file of image (same
// device and inode), other than the device named except; "" when there is none.
std::string LoopDeviceBacking(const struct stat& image, const std::string& except = {});

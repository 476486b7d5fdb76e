// The volume's name the rebuild hands to the server (which uses it when the root folder's own
// record is lost): the name of the root folder as the volume's catalog holds it, the name in
// an HFS master directory block, or "Untitled" when neither can be read.
#pragma once
#include <cstdint>
#include <string>

class DiskDevice;

// Of the volume on the block device of that kernel name.
std::u16string ReadVolumeName(const std::string& deviceName, const uint8_t* checkedHeader);
// Of the volume on a device opened by the caller (an image file's).
std::u16string ReadVolumeName(const DiskDevice& device, const uint8_t* checkedHeader);

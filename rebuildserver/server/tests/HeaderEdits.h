// Small byte edits on volume images for the header tests: big-endian fields of the primary and
// alternate header copies (HFS master directory blocks and HFS Plus headers alike), and the
// header of an HFS Plus volume inside an HFS wrapper.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace bwtest {

// Which copies an edit touches.
enum class Copy { Primary, Alternate, Both };

// Byte offset of a copy's header in the image: 1024 for the primary, the image size − 1024
// for the alternate (the device's second-to-last sector).
uint64_t HeaderOffset(const std::string& image, Copy copy);
// Byte offset of the embedded HFS Plus volume of a wrapper image (0 when the image holds none).
uint64_t EmbeddedVolumeOffset(const std::string& image);

// Reads and writes big-endian fields of a copy's header (field offsets within the header).
uint32_t HeaderField(const std::string& image, Copy copy, size_t field, int width);
void SetHeaderField(const std::string& image, Copy copy, size_t field, int width, uint64_t value);
// Raw bytes of a copy's header.
void SetHeaderBytes(const std::string& image, Copy copy, size_t field, const std::string& bytes);
std::string HeaderBytes(const std::string& image, Copy copy, size_t length = 512);

// An edit of a volume image made before it is attached.
using ImageEdit = std::function<void(const std::string& image)>;

}  // namespace bwtest

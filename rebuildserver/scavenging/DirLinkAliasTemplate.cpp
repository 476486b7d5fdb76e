// The directory-link alias template and its patching.
#include <array>
#include <cstring>

#include "DirLinkAliasTemplate.h"
#include "core/ByteOrder.h"

namespace {

using AliasBytes = std::array<uint8_t, dirlinkalias::kSize>;

struct AliasField {
  size_t offset;
  uint8_t length;
  uint8_t bytes[4];
};

// Every byte not listed here is 0; the patched fields are 0 in the template.
constexpr AliasField kAliasFields[] = {
    {0, 4, {0x00, 0x00, 0x01, 0x00}},    // resource data offset 256
    {4, 4, {0x00, 0x00, 0x01, 0x9E}},    // resource map offset 414
    {8, 4, {0x00, 0x00, 0x00, 0x9E}},    // resource data length 158
    {12, 4, {0x00, 0x00, 0x00, 0x32}},   // resource map length 50
    {256, 4, {0x00, 0x00, 0x00, 0x9A}},  // length of the one resource: 154
    {264, 2, {0x00, 0x9A}},              // alias record size
    {266, 2, {0x00, 0x02}},              // alias record version 2
    {268, 2, {0x00, 0x01}},              // alias kind: folder
    {302, 2, {0x48, 0x2B}},              // file-system signature 'H+'
    {390, 4, {0xFF, 0xFF, 0xFF, 0xFF}},  // alias levels from and to: none
    {394, 4, {0x00, 0x00, 0x09, 0x00}},  // volume attributes
    {410, 2, {0xFF, 0xFF}},              // end of the alias's tag list
    {416, 4, {0x00, 0x00, 0x01, 0x00}},  // map: copy of the header
    {420, 4, {0x00, 0x00, 0x01, 0x9E}},
    {424, 4, {0x00, 0x00, 0x00, 0x9E}},
    {428, 4, {0x00, 0x00, 0x00, 0x32}},
    {438, 2, {0x00, 0x1C}},              // map: offset of the type list
    {440, 2, {0x00, 0x32}},              // map: offset of the name list
    {444, 4, {0x61, 0x6C, 0x69, 0x73}},  // type 'alis', one type with one resource
    {450, 2, {0x00, 0x0A}},              // offset of its reference list
    {454, 2, {0xFF, 0xFF}},              // resource ID 0, no name
};

constexpr AliasBytes MakeTemplate() {
  AliasBytes bytes{};
  for (const AliasField& field : kAliasFields)
    for (uint8_t i = 0; i < field.length; ++i) bytes[field.offset + i] = field.bytes[i];
  return bytes;
}

constexpr AliasBytes kTemplate = MakeTemplate();

}  // namespace

namespace dirlinkalias {

const uint8_t* Template() { return kTemplate.data(); }

void Make(uint32_t volumeCreateDate, uint16_t volumeType, uint32_t privateFolderID, uint32_t targetCNID,
          uint8_t* alias) {
  std::memcpy(alias, kTemplate.data(), kTemplate.size());
  StoreBE32(alias + kCreateDate, volumeCreateDate);
  StoreBE16(alias + kVolumeType, volumeType);
  StoreBE32(alias + kFolder, privateFolderID);
  StoreBE32(alias + kTarget, targetCNID);
}

}  // namespace dirlinkalias

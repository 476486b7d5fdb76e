// Byte-order conversion and validation of the keys of catalog, extents and attributes trees.
#include <cstring>

#include "core/ByteOrder.h"
#include "hfs/BTreeStatus.h"
#include "hfs/HFSKeys.h"
#include "hfs/HFSKeySwap.h"
#include "hfs/HFSSwap.h"
#include "hfs/SwapFields.h"

using namespace swapfields;

// Converts single B-tree keys in place between disk and host byte order, once their length fields
// are found to fit each other and the bytes available. The Swap functions finish every test before
// changing a byte, so a refused key stays as it was and keySize is not written. Where the length
// field has 16 bits, the direction is needed to read it before it is swapped; the two HFS
// functions have a length byte and take no direction. CopyBTreeKey works on keys already in host
// order.
StatusCode SwapHFSPlusCatalogKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction) {
  if (direction != kSwapDiskToHost && direction != kSwapHostToDisk) return kInvalidArgumentErr;
  if (size < 8) return kBTInvalidNodeErr;
  const uint32_t keyLength = ReadBefore16(At(key, hfskey::kPlusCatKeyLength), direction);
  if (keyLength < hfskey::kPlusCatKeyMinLength || keyLength > hfskey::kPlusCatKeyMaxLength ||
      keyLength + 2 > size)
    return kBTInvalidNodeErr;
  const uint32_t nameLength = ReadBefore16(At(key, hfskey::kPlusCatNameLength), direction);
  // The key length must match the name exactly, with no slack: a 5-unit name needs 6 + 10 = 16,
  // which gives a keySize of 18.
  if (nameLength > hfskey::kMaxHFSPlusNameLength || keyLength != 6 + 2 * nameLength)
    return kBTInvalidNodeErr;
  SwapInPlace16(At(key, hfskey::kPlusCatKeyLength));
  SwapInPlace32(At(key, hfskey::kPlusCatParentID));
  SwapInPlace16(At(key, hfskey::kPlusCatNameLength));
  Swap16s(key, hfskey::kPlusCatName, nameLength);
  *keySize = uint16_t(keyLength + 2);
  return kNoErr;
}

StatusCode SwapHFSCatalogKey(void* key, uint32_t size, bool isIndex, uint16_t* keySize) {
  if (size <= 6) return kBTInvalidNodeErr;
  const uint32_t keyLength = *At(key, hfskey::kHFSCatKeyLength);
  if (keyLength < 6 || keyLength > hfskey::kHFSCatKeyMaxLength) return kBTInvalidNodeErr;
  const uint32_t nameLength = *At(key, hfskey::kHFSCatName);
  if (nameLength > hfskey::kMaxHFSNameLength) return kBTInvalidNodeErr;
  // Index keys must have the full fixed length: with the upper limit tested above, only 37 passes.
  // A leaf key may be shorter, but has to hold its name, so 5 characters need at least 11.
  if (isIndex ? keyLength < hfskey::kHFSCatKeyMaxLength : keyLength < nameLength + 6)
    return kBTInvalidNodeErr;
  // Adds the length byte and rounds up to even, so the content after the key starts on an even
  // offset: 37 gives 38, and 6 gives 8.
  const uint32_t paddedSize = (keyLength + 1 + 1) & ~1u;
  if (paddedSize > size) return kBTInvalidNodeErr;
  SwapInPlace32(At(key, hfskey::kHFSCatParentID));
  *keySize = uint16_t(paddedSize);
  return kNoErr;
}

StatusCode SwapHFSPlusExtentKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction) {
  if (direction != kSwapDiskToHost && direction != kSwapHostToDisk) return kInvalidArgumentErr;
  if (size < hfskey::kPlusExtKeySize) return kBTInvalidNodeErr;
  if (ReadBefore16(At(key, hfskey::kPlusExtKeyLength), direction) != hfskey::kPlusExtKeyLengthValue)
    return kBTInvalidNodeErr;
  SwapInPlace16(At(key, hfskey::kPlusExtKeyLength));
  SwapInPlace32(At(key, hfskey::kPlusExtFileID));
  SwapInPlace32(At(key, hfskey::kPlusExtStartBlock));
  *keySize = uint16_t(hfskey::kPlusExtKeySize);
  return kNoErr;
}

StatusCode SwapHFSExtentKey(void* key, uint32_t size, uint16_t* keySize) {
  if (size <= 7) return kBTInvalidNodeErr;
  if (*At(key, hfskey::kHFSExtKeyLength) != hfskey::kHFSExtKeyLengthValue) return kBTInvalidNodeErr;
  SwapInPlace32(At(key, hfskey::kHFSExtFileID));
  SwapInPlace16(At(key, hfskey::kHFSExtStartBlock));
  *keySize = uint16_t(hfskey::kHFSExtKeySize);
  return kNoErr;
}

StatusCode SwapAttributeKey(void* key, uint32_t size, uint16_t* keySize, int32_t direction) {
  if (direction != kSwapDiskToHost && direction != kSwapHostToDisk) return kInvalidArgumentErr;
  if (size < 16) return kBTInvalidNodeErr;
  const uint32_t keyLength = ReadBefore16(At(key, hfskey::kAttrKeyLength), direction);
  if (keyLength < hfskey::kAttrKeyMinLength || keyLength > hfskey::kAttrKeyMaxLength ||
      keyLength + 2 > size)
    return kBTInvalidNodeErr;
  const uint32_t nameLength = ReadBefore16(At(key, hfskey::kAttrNameLength), direction);
  // The longest name, 127 units, gives 12 + 254 = 266, the maximum key length.
  if (nameLength > hfskey::kMaxAttrNameLength || keyLength != 12 + 2 * nameLength)
    return kBTInvalidNodeErr;
  SwapInPlace16(At(key, hfskey::kAttrKeyLength));
  SwapInPlace32(At(key, hfskey::kAttrFileID));
  SwapInPlace32(At(key, hfskey::kAttrStartBlock));
  SwapInPlace16(At(key, hfskey::kAttrNameLength));
  Swap16s(key, hfskey::kAttrName, nameLength);
  *keySize = uint16_t(keyLength + 2);
  return kNoErr;
}

// The key's own length field alone decides how much is read, so it must be in host order and
// already checked against its buffer. No pad byte is added: a length byte of 37 copies 38 bytes.
// memmove allows the two buffers to overlap.
size_t CopyBTreeKey(const void* key, bool bigKey, void* destination, size_t destinationSize) {
  if (!key || !destination) return 0;
  const size_t size = bigKey ? size_t{LoadU16(key)} + 2 : size_t{LoadU8(key)} + 1;
  if (size > destinationSize) return 0;
  std::memmove(destination, key, size);
  return size;
}

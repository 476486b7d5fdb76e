// Making, reading and ordering the ID keys of the in-memory trees.
#include "btree/IDKeys.h"

#include "core/ByteOrder.h"

IDKey MakeIDKey(uint32_t id) {
  IDKey key{};
  StoreU16(key.data(), kIDKeyLength);
  StoreU32(key.data() + kIDKeyOffset, id);
  return key;
}

uint32_t IDOfKey(const void* key) { return LoadU32(static_cast<const uint8_t*>(key) + kIDKeyOffset); }

int32_t CompareIDKeys(const void* searchKey, const void* trialKey) {
  const uint32_t s = IDOfKey(searchKey);
  const uint32_t t = IDOfKey(trialKey);
  return s < t ? -1 : (s > t ? 1 : 0);
}

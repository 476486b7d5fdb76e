// Keys of the in-memory trees indexed by one 32-bit ID: {u16 key length; u32 ID}, both in host
// order; bytes after the ID (when the key length is above 4) take no part in the order.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint16_t kIDKeyLength = 4;             // the key length word of a plain ID key
constexpr size_t kIDKeyOffset = 2;               // where the ID starts in the key
constexpr size_t kIDKeySize = 2 + kIDKeyLength;  // the whole plain key with its length word

using IDKey = std::array<uint8_t, kIDKeySize>;

// A plain ID key {4, id}.
IDKey MakeIDKey(uint32_t id);
// The ID of a key of this kind.
uint32_t IDOfKey(const void* key);
// The key order of these trees: by the ID alone, unsigned.
int32_t CompareIDKeys(const void* searchKey, const void* trialKey);

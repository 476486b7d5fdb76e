// Reading and writing integers at byte offsets of a buffer, in host or big-endian order.
// On-disk and wire records are read field by field through these, never by casting a
// pointer to a structure: fields inside nodes and messages are often unaligned.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

inline uint8_t LoadU8(const void* p) { return *static_cast<const uint8_t*>(p); }
inline uint16_t LoadU16(const void* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t LoadU32(const void* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t LoadU64(const void* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void StoreU8(void* p, uint8_t v) { *static_cast<uint8_t*>(p) = v; }
inline void StoreU16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void StoreU32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreU64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
// The same for an unsigned integer of T's width, for code written once for several widths.
template <typename T>
T LoadUnsigned(const void* p) {
  static_assert(std::is_unsigned_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void StoreUnsigned(void* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t SwapU16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t SwapU32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t SwapU64(uint64_t v) { return __builtin_bswap64(v); }

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint16_t HostToBE16(uint16_t v) { return v; }
inline uint32_t HostToBE32(uint32_t v) { return v; }
inline uint64_t HostToBE64(uint64_t v) { return v; }
#else
inline uint16_t HostToBE16(uint16_t v) { return SwapU16(v); }
inline uint32_t HostToBE32(uint32_t v) { return SwapU32(v); }
inline uint64_t HostToBE64(uint64_t v) { return SwapU64(v); }
#endif
inline uint16_t BE16ToHost(uint16_t v) { return HostToBE16(v); }
inline uint32_t BE32ToHost(uint32_t v) { return HostToBE32(v); }
inline uint64_t BE64ToHost(uint64_t v) { return HostToBE64(v); }

inline uint16_t LoadBE16(const void* p) { return BE16ToHost(LoadU16(p)); }
inline uint32_t LoadBE32(const void* p) { return BE32ToHost(LoadU32(p)); }
inline uint64_t LoadBE64(const void* p) { return BE64ToHost(LoadU64(p)); }
inline void StoreBE16(void* p, uint16_t v) { StoreU16(p, HostToBE16(v)); }
inline void StoreBE32(void* p, uint32_t v) { StoreU32(p, HostToBE32(v)); }
inline void StoreBE64(void* p, uint64_t v) { StoreU64(p, HostToBE64(v)); }

// Byte-swaps a field in place (between disk and host order on a little-endian host).
inline void SwapInPlace16(void* p) {
#if __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
  StoreU16(p, SwapU16(LoadU16(p)));
#else
  (void)p;
#endif
}
inline void SwapInPlace32(void* p) {
#if __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
  StoreU32(p, SwapU32(LoadU32(p)));
#else
  (void)p;
#endif
}
inline void SwapInPlace64(void* p) {
#if __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
  StoreU64(p, SwapU64(LoadU64(p)));
#else
  (void)p;
#endif
}

// A four-character code: the four bytes read as ASCII in big-endian order ('RebS').
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// PaddedKey and PaddedKeyRun: copies of a node's keys padded with zeros, through which the node
// scavengers compare keys, so that a key whose name length disagrees with its key length is
// never read past its own bytes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hfs/HFSKeys.h"

// The most of a key that is compared: the largest key of any special file, rounded.
constexpr uint32_t kMaxComparedKeyBytes = 520;

// A key copied into zeros: its first bytes (at most kMaxComparedKeyBytes), then zeros to the
// end. Only the bytes the last key took are cleared before the next one goes in.
class PaddedKey {
 public:
  const uint8_t* Hold(const uint8_t* key, uint32_t size) {
    const uint32_t n = std::min(size, kMaxComparedKeyBytes);
    CopyShort(key, n);
    if (mUsed > n) std::memset(mBytes + n, 0, mUsed - n);
    mUsed = n;
    return mBytes;
  }
  const uint8_t* Bytes() const { return mBytes; }

 private:
  // The n bytes of key in pieces of fixed size, the last one overlapping the one before:
  // keys are short, and a copy of variable length costs more to start than to do.
  void CopyShort(const uint8_t* key, uint32_t n) {
    if (n >= 16) {
      uint32_t done = 0;
      for (; n - done >= 16; done += 16) std::memcpy(mBytes + done, key + done, 16);
      if (done < n) std::memcpy(mBytes + n - 16, key + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(mBytes, key, 8);
      std::memcpy(mBytes + n - 8, key + n - 8, 8);
    } else {
      for (uint32_t i = 0; i < n; ++i) mBytes[i] = key[i];
    }
  }

  uint8_t mBytes[kMaxComparedKeyBytes + 8] = {};
  uint32_t mUsed = 0;
};

// The keys of a node taken in their order, each compared with the one before it: every key is
// copied once, and its copy is the earlier key of the next comparison as it stands.
class PaddedKeyRun {
 public:
  // Takes the next key; the key taken before it becomes the previous one.
  void Take(const uint8_t* key, uint32_t size) {
    mLatest ^= 1;
    mKeys[mLatest].Hold(key, size);
    if (mTaken < 2) ++mTaken;
  }
  bool HasPrevious() const { return mTaken == 2; }
  // compare(latest key, previous key): positive when the latest sorts after the previous.
  int32_t CompareWithPrevious(KeyCompareProc compare) const {
    return compare(mKeys[mLatest].Bytes(), mKeys[mLatest ^ 1].Bytes());
  }

 private:
  PaddedKey mKeys[2];
  uint32_t mLatest = 1;
  uint32_t mTaken = 0;
};

// Steps through one owner's records of an extent ownership map's owner tree.
#include <gtest/gtest.h>

#include <cstring>

#include "volume/ExtentOwnerMap.h"
#include "volume/ExtentOwnerSteps.h"

namespace {

// Three extents of owner 7 and one of owner 8 go into a map, then a table of steps runs from keys
// built for owner 7. A step must cross from one fork to the next but stop at the owner's end.
TEST(ExtentOwnerSteps, StepsStayWithTheOwnerAsked) {
  uint8_t key[ExtentOwnerMap::kOwnerKeySize];
  MakeOwnerKey(0x01020304, 0xFF, 0x0A0B0C0D, key);
  uint16_t length = 0;
  // The length is read in host byte order. Its 10 leaves out its own two bytes.
  std::memcpy(&length, key, sizeof length);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(key[2], 0xFF);
  EXPECT_EQ(key[3], 0) << "pad";

  ExtentOwnerMap map;
  ASSERT_EQ(map.Init(false, 1000), kNoErr);
  ASSERT_EQ(map.AssignExtent({10, 5}, 7, 0, 0), kNoErr);
  ASSERT_EQ(map.AssignExtent({20, 5}, 7, 0, 5), kNoErr);
  ASSERT_EQ(map.AssignExtent({40, 3}, 7, 0xFF, 0), kNoErr);
  // Owner 8 gives a step beyond owner 7's last record something to land on, so not-found must come
  // from the owner check.
  ASSERT_EQ(map.AssignExtent({50, 2}, 8, 0, 0), kNoErr);
  struct Case {
    const char* what;
    uint8_t fork;
    uint32_t start;
    int16_t position;
    StatusCode expected;
    uint8_t foundFork;
    uint32_t foundStart;
  };
  // Start 1 falls between the records at 0 and 5, so position 0 fails, 1 finds 5 and -1 finds 0.
  const Case cases[] = {
      {"the record itself", 0, 0, 0, kNoErr, 0, 0},
      {"the next extent of the fork", 0, 0, 1, kNoErr, 0, 5},
      {"on into the resource fork", 0, 5, 1, kNoErr, 0xFF, 0},
      {"two steps", 0, 0, 2, kNoErr, 0xFF, 0},
      {"back", 0xFF, 0, -1, kNoErr, 0, 5},
      {"past the owner's last record", 0xFF, 0, 1, kExtentMapNotFoundErr, 0, 0},
      {"a key that is not there", 0, 1, 0, kExtentMapNotFoundErr, 0, 0},
      {"forward from a key that is not there", 0, 1, 1, kNoErr, 0, 5},
      {"back from a key that is not there", 0, 1, -1, kNoErr, 0, 0},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case because a successful step overwrites the key.
    MakeOwnerKey(7, c.fork, c.start, key);
    // Neither filler value is an expected result, so an output left unwritten shows up.
    uint8_t fork = 0x55;
    uint32_t start = 0x5555;
    EXPECT_EQ(StepOwnerRecord(map, c.position, 7, key, &fork, &start), c.expected) << c.what;
    if (c.expected != kNoErr) continue;
    EXPECT_EQ(fork, c.foundFork) << c.what;
    EXPECT_EQ(start, c.foundStart) << c.what;
    uint32_t id = 0;
    std::memcpy(&id, key + ExtentOwnerMap::kOwnerKeyID, sizeof id);
    EXPECT_EQ(id, 7u) << c.what << ": the key becomes the record's";
  }

  ExtentOwnerMap unindexed;
  ASSERT_EQ(unindexed.Init(true, 1000), kNoErr);
  MakeOwnerKey(7, 0, 0, key);
  EXPECT_EQ(StepOwnerRecord(unindexed, 0, 7, key, nullptr, nullptr), kExtentMapInconsistentErr);
  // Owner 0 has a record straight after Init, with nothing assigned.
  MakeOwnerKey(0, 0, 0, key);
  EXPECT_EQ(StepOwnerRecord(unindexed, 0, 0, key, nullptr, nullptr), kNoErr) << "free space is indexed";
  EXPECT_EQ(StepOwnerRecord(map, 0, 7, nullptr, nullptr, nullptr), kParamErr);
}

}  // namespace

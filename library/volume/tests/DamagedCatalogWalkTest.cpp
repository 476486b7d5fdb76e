// Walks over damaged copies of a Mac-made catalog: keys out of order inside a leaf, a key
// below the whole tree, bits flipped in a few leaves. The leaf walk and `hfsfixture list`
// must end with a status, never hand out a key that is not above the one before it, and a
// descent that meets a node of the wrong kind must drop it so that a mended disk is read again.
#include <gtest/gtest.h>

#include <random>

#include "hfs/BTreeStatus.h"
#include "btree/LeafRecordWalk.h"
#include "btree/BTreeNodeLayout.h"
#include "core/ByteOrder.h"
#include "CraftedVolumes.h"
#include "Fixtures.h"
#include "hfs/HFSKeys.h"
#include "HfsFixtureTool.h"
#include "names/KeyOrder.h"
#include "VolumeImages.h"

namespace bwtest {
namespace {

// The disk-order bytes of leaf node n of a catalog file.
uint8_t* NodeBytes(std::string& file, const BTreeHeader& header, uint32_t n) {
  return reinterpret_cast<uint8_t*>(&file[uint64_t(n) * header.nodeSize]);
}

// Leaf node numbers in chain order.
std::vector<uint32_t> LeafChain(std::string& file, const BTreeHeader& header) {
  std::vector<uint32_t> leaves;
  for (uint32_t n = header.firstLeafNode; n != 0 && leaves.size() < header.totalNodes;
       n = LoadBE32(NodeBytes(file, header, n) + btnode::kFLink))
    leaves.push_back(n);
  return leaves;
}

uint8_t* RecordBytes(std::string& file, const BTreeHeader& header, uint32_t node, uint16_t index) {
  uint8_t* n = NodeBytes(file, header, node);
  return n + LoadBE16(n + header.nodeSize - 2 * (index + 1));
}

void SetParentID(std::string& file, const BTreeHeader& header, uint32_t node, uint16_t index, uint32_t parent) {
  StoreBE32(RecordBytes(file, header, node, index) + hfskey::kPlusCatParentID, parent);
}

// Bits flipped at random places of three leaves (the place where bit rot hits a catalog).
void FlipBitsInLeaves(std::string& file, const BTreeHeader& header, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> leaves = LeafChain(file, header);
  std::shuffle(leaves.begin(), leaves.end(), random);
  for (size_t i = 0; i < 3 && i < leaves.size(); ++i) {
    uint8_t* n = NodeBytes(file, header, leaves[i]);
    for (int flip = 0; flip < 4; ++flip) {
      const uint32_t at = btnode::kDescriptorSize + random() % (header.nodeSize - 40 - btnode::kDescriptorSize);
      n[at] ^= uint8_t(1u << (random() % 8));
    }
  }
}

struct Damage {
  const char* what;
  std::function<void(std::string& file, const BTreeHeader& header)> edit;
  bool refused;  // the walk must end with kBTInvalidNodeErr (else kBTRecordNotFoundErr or kBTInvalidNodeErr: the flips may miss every key)
};

TEST(DamagedCatalogWalk, EndsWithAStatusAndNeverStepsBackward) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  std::vector<Damage> damages = {
      {"the last key of a leaf in the middle lowered below the whole tree",
       [](std::string& file, const BTreeHeader& header) {
         const std::vector<uint32_t> leaves = LeafChain(file, header);
         const uint32_t middle = leaves[leaves.size() / 2];
         SetParentID(file, header, middle, uint16_t(LoadBE16(NodeBytes(file, header, middle) + btnode::kNumRecords) - 1), 1);
       },
       true},
  };
  // Seed 33 made the walk deliver the same records again and again before iteration checked
  // the order of the keys it hands out.
  for (unsigned seed : {8u, 33u, 47u})
    damages.push_back({"bits flipped in three leaves", [seed](std::string& f, const BTreeHeader& h) { FlipBitsInLeaves(f, h, seed); },
                       false});
  TempDir dir;
  const std::string pristine = UnpackImage(MacMadeImage("hfsp-many2.img"), dir);
  uint32_t records = 0;
  EditTreeFile(pristine, TreeKind::Catalog, [&](std::string&, const BTreeHeader& header) {
    records = header.leafRecords;
    return false;
  });
  ASSERT_GT(records, 10000u);

  for (size_t i = 0; i < damages.size(); ++i) {
    const Damage& damage = damages[i];
    SCOPED_TRACE(std::string(damage.what) + " #" + std::to_string(i));
    const std::string image = dir / "damaged.img";
    ASSERT_EQ(RunCommand({"cp", pristine, image}).exitCode, 0);
    EditTreeFile(image, TreeKind::Catalog, [&](std::string& file, const BTreeHeader& header) {
      damage.edit(file, header);
      return true;
    });
    {
      OpenedVolume volume(image, true);
      LeafRecordWalk walk(volume.Trees().Catalog());
      alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
      alignas(4) uint8_t previous[LeafRecordWalk::kKeyBufferSize] = {};
      alignas(4) uint8_t data[600];
      uint16_t size = 0;
      uint64_t delivered = 0;
      StatusCode err = walk.First(key, data, sizeof data, &size);
      for (; err == kNoErr && delivered <= 2ull * records; err = walk.Next(key, data, sizeof data, &size)) {
        if (delivered > 0 && CompareCatalogKeys(key, previous) <= 0) {
          ADD_FAILURE() << "record " << delivered << " is not above the one before it";
          break;
        }
        std::memcpy(previous, key, sizeof key);
        ++delivered;
      }
      EXPECT_LE(delivered, records);
      if (damage.refused) {
        EXPECT_EQ(err, kBTInvalidNodeErr);
      } else {
        EXPECT_TRUE(err == kBTInvalidNodeErr || err == kBTRecordNotFoundErr) << err;
      }
    }
    const CommandResult list = RunHfsFixture({"list", image}, 60);
    if (damage.refused) {
      EXPECT_EQ(list.exitCode, 1);
      EXPECT_NE(list.err.find("status 36"), std::string::npos) << list.err;
    } else {
      EXPECT_TRUE(list.exitCode == 0 || list.exitCode == 1) << list.exitCode << list.err;
    }
  }
}

TEST(DamagedCatalogWalk, ADescentDropsANodeOfTheWrongKindSoThatTheMendedDiskIsReadAgain) {
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  TempDir dir;
  const std::string image = UnpackImage(MacMadeImage("hfsp-many2.img"), dir);
  // A key of a leaf in the middle of the chain, and that leaf's descriptor.
  alignas(4) uint8_t key[LeafRecordWalk::kKeyBufferSize] = {};
  uint32_t leaf = 0;
  std::string descriptor;
  EditTreeFile(image, TreeKind::Catalog, [&](std::string& file, const BTreeHeader& header) {
    EXPECT_GE(header.depth, 2);
    const std::vector<uint32_t> leaves = LeafChain(file, header);
    leaf = leaves[leaves.size() / 2];
    const std::vector<uint8_t> hostKey = HostKey(
        std::string(reinterpret_cast<char*>(RecordBytes(file, header, leaf, 0)), 520), TreeKind::Catalog, true);
    std::memcpy(key, hostKey.data(), std::min(hostKey.size(), sizeof key));
    descriptor.assign(reinterpret_cast<char*>(NodeBytes(file, header, leaf)), btnode::kDescriptorSize);
    return false;
  });
  ASSERT_NE(leaf, 0u);

  OpenedVolume volume(image, true);
  BTreeAbstractClass* catalog = volume.Trees().Catalog();
  // The leaf now claims to be an index node one level up: it passes the node checks, but the
  // descent meets it where a leaf belongs.
  EditTreeFile(image, TreeKind::Catalog, [&](std::string& file, const BTreeHeader&) {
    uint8_t* n = NodeBytes(file, ParseBTreeHeader(file), leaf);
    n[btnode::kKind] = uint8_t(btnode::kIndexNode);
    n[btnode::kHeight] = 2;
    return true;
  });
  EXPECT_EQ(catalog->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr), kBTInvalidNodeErr);
  // Mended on the disk, the node is read again rather than taken from the cache.
  EditTreeFile(image, TreeKind::Catalog, [&](std::string& file, const BTreeHeader&) {
    std::memcpy(NodeBytes(file, ParseBTreeHeader(file), leaf), descriptor.data(), descriptor.size());
    return true;
  });
  uint32_t node = 0;
  EXPECT_EQ(catalog->SearchRecord(key, 0, nullptr, nullptr, 0, nullptr, &node, nullptr), kNoErr);
  EXPECT_EQ(node, leaf);
}

}  // namespace
}  // namespace bwtest

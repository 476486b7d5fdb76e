// The structural checker of the engine tests.
#include "TreeChecker.h"

#include <cstring>
#include <set>
#include <sstream>

#include "btree/BTreeNodeAccess.h"
#include "btree/BTreeNodeLayout.h"
#include "hfs/BitmapBits.h"
#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"

namespace bwtest {

// Walks an open B-tree through its nodes and compares what they hold with the control block,
// collecting the differences as text. CheckTree makes a Checker for one run, and Run goes through
// the header fields, the map chain and the levels from the root down, then matches the map bits
// against the nodes it reached. A mismatch that still allows the walk is noted and passed over,
// while one that blocks it ends Run early, leaving the report's records and levels partial.
// Describe prints the first 20 problems and counts the rest, so 23 problems end with "... 3 more".
std::string TreeReport::Describe() const {
  std::ostringstream out;
  for (size_t i = 0; i < problems.size() && i < 20; ++i) out << problems[i] << "\n";
  if (problems.size() > 20) out << "... " << problems.size() - 20 << " more\n";
  return out.str();
}

namespace {

using namespace btnode;

// Lives for a single CheckTree call: it refers to the caller's tree, reader and report, and needs
// a control block that is not null.
struct Checker {
  BTreeAbstractClass& tree;
  const HostNodeReader& hostNode;
  BTreeControlBlock* btcb;
  TreeReport& report;
  // Run sizes this once, before the first Node call, and never resizes it. References returned by
  // Node therefore stay valid while other nodes are loaded, which the tree walk relies on when it
  // reads a child beside its parent.
  std::vector<std::vector<uint8_t>> cache;  // host-order copies, by node number

  template <typename... Args>
  void Problem(Args&&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    report.problems.push_back(out.str());
  }

  // An empty entry means not loaded yet or not convertible, so a failed node is asked for again on
  // the next call. There is no range check here; the walks compare links and child numbers with
  // totalNodes first.
  const std::vector<uint8_t>& Node(uint32_t n) {
    if (cache[n].empty()) cache[n] = hostNode(n);
    return cache[n];
  }

  // Bytes taken by the length field in front of a key, which the key size and the start of the
  // data both depend on.
  uint32_t Field() const { return (btcb->attributes & kBTBigKeysMask) ? 2 : 1; }
  uint32_t KeyLen(const uint8_t* k) const { return Field() == 2 ? LoadU16(k) : k[0]; }
  std::string Key(const uint8_t* k) const { return std::string(reinterpret_cast<const char*>(k), Field() + KeyLen(k)); }

  // Record i of a host-order node: key and data, as the format lays them out.
  bool Record(const std::vector<uint8_t>& node, uint32_t i, std::string* key, std::string* data) {
    const uint32_t nodeSize = btcb->nodeSize;
    const uint32_t start = RecordOffset(node.data(), nodeSize, i);
    // The entry after the last record's is the free-space offset, so this works for that record
    // too.
    const uint32_t end = RecordOffset(node.data(), nodeSize, i + 1);
    if (start < 14 || end > nodeSize || end < start + Field()) return false;
    // Data starts at an even distance from the record's start: a two-byte length field and 7 key
    // bytes make 9, rounded up to 10. The pad byte belongs to neither the returned key nor the
    // data.
    const uint32_t keySize = (Field() + KeyLen(node.data() + start) + 1) & ~1u;
    if (start + keySize > end) return false;
    *key = Key(node.data() + start);
    data->assign(reinterpret_cast<const char*>(node.data()) + start + keySize, end - start - keySize);
    return true;
  }

  // What an index record for a child with this first key must hold.
  std::string ExpectedIndexKey(const std::string& firstKey) const {
    // With variable index keys the child's key is repeated as it is. Otherwise it is widened to
    // the maximum with zeros: with a maximum of 10 and a one-byte length field, a 6-byte key
    // becomes length 10, its 6 bytes and 4 zeros.
    if (btcb->attributes & kBTVariableIndexKeysMask) return firstKey;
    std::string key(Field() + btcb->maxKeyLength, '\0');
    std::memcpy(key.data() + Field(), firstKey.data() + Field(),
                std::min<size_t>(firstKey.size() - Field(), btcb->maxKeyLength));
    if (Field() == 2) StoreU16(key.data(), btcb->maxKeyLength);
    else key[0] = char(btcb->maxKeyLength);
    return key;
  }

  void Run() {
    const uint32_t nodeSize = btcb->nodeSize;
    const uint32_t total = btcb->totalNodes;
    FileControlBlock* fcb = tree.GetFCB();
    if (uint64_t(total) * nodeSize != fcb->fcbEOF) Problem("totalNodes x nodeSize != file length");
    cache.assign(total, {});

    // Header node as stored.
    const auto& header = Node(0);
    if (header.empty()) return Problem("header node does not convert");
    const uint8_t* h = header.data();
    if (Kind(h) != kHeaderNode) Problem("node 0 is no header node");
    struct { const char* name; uint32_t stored; uint32_t held; } fields[] = {
        {"treeDepth", LoadU16(h + bthdr::kTreeDepth), btcb->treeDepth},
        {"rootNode", LoadU32(h + bthdr::kRootNode), btcb->rootNode},
        {"leafRecords", LoadU32(h + bthdr::kLeafRecords), btcb->leafRecords},
        {"firstLeafNode", LoadU32(h + bthdr::kFirstLeafNode), btcb->firstLeafNode},
        {"lastLeafNode", LoadU32(h + bthdr::kLastLeafNode), btcb->lastLeafNode},
        {"nodeSize", LoadU16(h + bthdr::kNodeSize), btcb->nodeSize},
        {"totalNodes", LoadU32(h + bthdr::kTotalNodes), btcb->totalNodes},
        {"freeNodes", LoadU32(h + bthdr::kFreeNodes), btcb->freeNodes},
    };
    for (auto& f : fields)
      if (f.stored != f.held) Problem("header ", f.name, " ", f.stored, " but control block ", f.held);

    // Map bits: the header's map record, then the map nodes.
    std::vector<bool> marked(total, false);
    // Collects the nodes with a known purpose: the header now, map nodes and tree nodes as they
    // are reached. The last loop of Run compares it with the map bits.
    std::set<uint32_t> used = {0};
    {
      uint32_t node = 0;
      uint64_t firstBit = 0;
      // The step limit ends the walk even if the map nodes link back into a ring.
      for (uint32_t steps = 0; steps <= total; ++steps) {
        const auto& n = Node(node);
        if (n.empty()) return Problem("map node ", node, " does not convert");
        const uint32_t rec = node == 0 ? 2 : 0;
        if (NumRecords(n.data()) <= rec) return Problem("map record missing in node ", node);
        const uint32_t start = RecordOffset(n.data(), nodeSize, rec);
        const uint32_t end = RecordOffset(n.data(), nodeSize, rec + 1);
        // The 8 bytes kept free in the header node are the offsets of its three records and of the
        // free space. In a 4096-byte map node the record runs from 14 to 4090, giving 4076 bytes
        // or bits for 32608 nodes.
        const uint32_t expectStart = node == 0 ? bthdr::kMapRecordOffset : 14;
        const uint32_t expectEnd = node == 0 ? nodeSize - 8 : nodeSize - 6;
        if (start != expectStart || end != expectEnd) Problem("map record of node ", node, " at ", start, "..", end);
        for (uint64_t bit = 0; bit < uint64_t(end - start) * 8; ++bit) {
          const bool set = TestBit(n.data() + start, bit);
          // firstBit is the node number of this record's first bit. The map may have more bits
          // than the file has nodes, but the surplus must be clear.
          if (firstBit + bit < total) marked[firstBit + bit] = set;
          else if (set) Problem("map bit ", firstBit + bit, " set beyond totalNodes");
        }
        firstBit += uint64_t(end - start) * 8;
        const uint32_t next = FLink(n.data());
        if (next == 0) break;
        if (next >= total) return Problem("map chain leaves the file");
        const auto& m = Node(next);
        if (m.empty() || Kind(m.data()) != kMapNode || Height(m.data()) != 0 || NumRecords(m.data()) != 1)
          return Problem("map chain reaches node ", next, " that is no map node");
        used.insert(next);
        ++report.mapNodes;
        node = next;
      }
      if (firstBit < total) Problem("map covers ", firstBit, " of ", total, " nodes");
    }

    // The tree, level by level from the root.
    if (btcb->treeDepth == 0) {
      if (btcb->rootNode || btcb->firstLeafNode || btcb->lastLeafNode || btcb->leafRecords)
        Problem("empty tree with root, leaves or records");
    } else {
      // Holds one level's nodes from left to right, as their parents list them. Sibling links are
      // compared with this list, not followed, so a node that only its siblings point to is not
      // reached and shows up later through its map bit.
      std::vector<uint32_t> level = {btcb->rootNode};
      for (uint32_t height = btcb->treeDepth; height >= 1; --height) {
        report.levels.push_back(level);
        std::vector<uint32_t> below;
        // Reset for each level but not for each node, so the order is also checked from one node's
        // last key to its right neighbour's first.
        std::string previousKey;
        for (size_t i = 0; i < level.size(); ++i) {
          const uint32_t number = level[i];
          if (number == 0 || number >= total) return Problem("node number ", number, " out of range");
          // Also catches a tree node that is already in use as the header or a map node, and stops
          // a cycle among index nodes.
          if (used.count(number)) return Problem("node ", number, " reached twice");
          used.insert(number);
          const auto& n = Node(number);
          if (n.empty()) return Problem("node ", number, " does not convert");
          const uint8_t* p = n.data();
          if (!IsValidNode(btcb, p)) Problem("node ", number, " fails validation");
          const int8_t kind = height == 1 ? kLeafNode : kIndexNode;
          if (Kind(p) != kind || Height(p) != height) Problem("node ", number, " kind/height");
          // The ends of a level must link to 0. In a level 5, 9, 7, node 9 needs bLink 5 and fLink
          // 7.
          const uint32_t expectB = i == 0 ? 0 : level[i - 1];
          const uint32_t expectF = i + 1 == level.size() ? 0 : level[i + 1];
          if (BLink(p) != expectB) Problem("node ", number, " bLink ", BLink(p), " expected ", expectB);
          if (FLink(p) != expectF) Problem("node ", number, " fLink ", FLink(p), " expected ", expectF);
          const uint32_t count = NumRecords(p);
          if (count == 0) Problem("node ", number, " is empty");
          for (uint32_t r = 0; r < count; ++r) {
            std::string key, data;
            if (!Record(n, r, &key, &data)) return Problem("record ", r, " of node ", number, " malformed");
            // Equal keys fail as well, since a key may occur just once in a level.
            if (!previousKey.empty() && btcb->keyCompareProc(key.data(), previousKey.data()) <= 0)
              Problem("key order broken at node ", number, " record ", r);
            previousKey = key;
            if (height == 1) {
              report.records.push_back({key, data});
            } else {
              if (data.size() != 4) return Problem("index record of node ", number, " has ", data.size(), " data bytes");
              const uint32_t child = LoadU32(data.data());
              if (child == 0 || child >= total) return Problem("index record points at ", child);
              const auto& c = Node(child);
              if (c.empty() || NumRecords(c.data()) == 0) return Problem("child ", child, " unusable");
              std::string childKey, childData;
              if (!Record(c, 0, &childKey, &childData)) return Problem("child ", child, " record 0 malformed");
              // This compares bytes, not key order, so a wrong length field or wrong padding
              // counts as a difference even where the key order would treat the keys as equal.
              if (key != ExpectedIndexKey(childKey)) Problem("index key in node ", number, " record ", r, " differs from child ", child, "'s first key");
              below.push_back(child);
            }
          }
        }
        if (height == 1) break;
        level = below;
      }
      const auto& leaves = report.levels.back();
      if (btcb->firstLeafNode != leaves.front()) Problem("firstLeafNode ", btcb->firstLeafNode, " is not ", leaves.front());
      if (btcb->lastLeafNode != leaves.back()) Problem("lastLeafNode ", btcb->lastLeafNode, " is not ", leaves.back());
      if (report.records.size() != btcb->leafRecords)
        Problem("leafRecords ", btcb->leafRecords, " but ", report.records.size(), " records");
      if (Height(Node(btcb->rootNode).data()) != btcb->treeDepth) Problem("root height differs from depth");
    }

    uint32_t usedCount = 0;
    for (uint32_t n = 0; n < total; ++n) {
      // Both directions matter: a marked node that was not reached is lost space, and a reached
      // node that is not marked could be handed out again.
      if (marked[n] != (used.count(n) != 0))
        Problem("map bit of node ", n, " is ", marked[n], " but node is ", used.count(n) ? "in use" : "free");
      if (marked[n]) ++usedCount;
    }
    // The free count is checked against the map bits, not the nodes reached: 64 nodes with 10
    // marked require 54.
    if (btcb->freeNodes != total - usedCount)
      Problem("freeNodes ", btcb->freeNodes, " but ", total - usedCount, " nodes are free");
  }
};

}  // namespace

TreeReport CheckTree(MemoryTree& tree) {
  return CheckTree(tree, [&tree](uint32_t n) { return tree.HostNode(n); });
}

TreeReport CheckTree(BTreeAbstractClass& tree, const HostNodeReader& hostNode) {
  TreeReport report;
  BTreeControlBlock* btcb = tree.GetFCB()->fcbBTCBPtr;
  // Run uses the control block from its first line, so a tree that is not open is reported here as
  // a problem.
  if (btcb == nullptr) {
    report.problems.push_back("no open tree");
    return report;
  }
  Checker checker{tree, hostNode, btcb, report, {}};
  checker.Run();
  return report;
}

}  // namespace bwtest

// The damage kinds: whole nodes zeroed or overwritten, node descriptors, offset tables, keys and
// records, header-node fields, leaf links, the volume header's special-file extents, and
// catalog records made to contradict each other (lost folders, shared CNIDs, shared blocks,
// extents past the volume's end, wrong valences).
#include "DamageKinds.h"

#include <algorithm>

#include "core/ByteOrder.h"
#include "hfs/HFSFormat.h"
#include "hfs/HFSKeys.h"

namespace hfsfixture {
namespace {

// Makes each damage by editing the bytes that a DamageSession's Node() and Header() hand out;
// nothing here writes to the image itself. The kinds find their place through the session's
// TreeView, which lists index nodes and leaves, and through parsed copies of nodes from
// OriginalNode(). Choices left open are drawn with PickNode() and Random(), so they go through the
// session's --node and seed. A kind that finds nothing to work on throws DamageNotApplicable. The
// table at the end ties the functions to the names the command accepts.
constexpr uint32_t kGarbageRunNodes = 3;
constexpr uint32_t kBitFlips = 16;
constexpr uint32_t kLeafByteFlips = 8;

void Zero(std::vector<uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), 0); }

// The index nodes and leaves together, sorted by node number instead of by their place in the
// tree. The header node is not among them; FlipBits adds it itself.
std::vector<uint32_t> LiveNodes(DamageSession& s, TreeFile file) {
  const TreeView& t = s.Tree(file);
  std::vector<uint32_t> nodes = t.indexNodes;
  nodes.insert(nodes.end(), t.leaves.begin(), t.leaves.end());
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// ---- Whole nodes -------------------------------------------------------------------------

void ZeroHeaderNode(DamageSession& s) {
  s.Tree(s.Target());
  // The result is dropped because 0 is the only candidate. The call still puts the choice through
  // PickNode, as the other node kinds do, so that --node is weighed against it.
  s.PickNode(s.Target(), {0}, "the header node");
  Zero(s.Node(s.Target(), 0));
}

void ZeroIndexNode(DamageSession& s) {
  // An index node below the root where the tree has one (--node may name any index node).
  const TreeView& t = s.Tree(s.Target());
  std::vector<uint32_t> candidates = t.indexNodes;
  // The root stands first in indexNodes, so erasing the first entry leaves the nodes below it. A
  // lone root stays a candidate, and with --node the full list is kept so that the root may be
  // named too.
  if (!s.ChosenNode() && candidates.size() > 1) candidates.erase(candidates.begin());
  Zero(s.Node(s.Target(), s.PickNode(s.Target(), candidates, "an index node")));
}

void ZeroRootNode(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // A list of at most one node: a tree whose root is itself a leaf has no index node, and the
  // empty list then goes to PickNode.
  std::vector<uint32_t> root;
  if (!t.indexNodes.empty()) root.push_back(t.indexNodes.front());
  Zero(s.Node(s.Target(), s.PickNode(s.Target(), root, "an index node at the root")));
}

void ZeroAllIndexNodes(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // No node is picked here, so PickNode cannot notice an empty list; without this test the loop
  // would quietly do nothing.
  if (t.indexNodes.empty())
    throw DamageNotApplicable(std::string("the ") + TreeFileName(s.Target()) + " tree has no index node");
  for (uint32_t n : t.indexNodes) Zero(s.Node(s.Target(), n));
}

void ZeroLeaf(DamageSession& s) {
  Zero(s.Node(s.Target(), s.PickNode(s.Target(), s.Tree(s.Target()).leaves, "a leaf")));
}

void ZeroFirstLeaf(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  std::vector<uint32_t> first;
  if (!t.leaves.empty()) first.push_back(t.leaves.front());
  Zero(s.Node(s.Target(), s.PickNode(s.Target(), first, "the first leaf")));
}

void GarbageNodes(DamageSession& s) {
  const uint32_t start = s.PickNode(s.Target(), LiveNodes(s, s.Target()), "an index node or a leaf");
  const uint32_t count = s.Layout().Tree(s.Target())->nodeCount;
  // The run is cut off at the end of the file. With 100 nodes and a start of 98 only nodes 98 and
  // 99 are overwritten. The nodes after the first may be of any kind, or unused, since they follow
  // by number and not by links.
  for (uint32_t n = start; n < count && n < start + kGarbageRunNodes; ++n)
    for (uint8_t& b : s.Node(s.Target(), n)) b = uint8_t(s.Random(256));
}

void FlipBits(DamageSession& s) {
  std::vector<uint32_t> nodes = LiveNodes(s, s.Target());
  nodes.insert(nodes.begin(), 0);
  // With --node the list shrinks to that one node, so that all the flips below land in it. Without
  // it each flip draws its own node, and several may share one.
  if (s.ChosenNode()) nodes = {s.PickNode(s.Target(), nodes, "the header node, an index node or a leaf")};
  for (uint32_t i = 0; i < kBitFlips; ++i) {
    std::vector<uint8_t>& node = s.Node(s.Target(), nodes[s.Random(nodes.size())]);
    node[s.Random(node.size())] ^= uint8_t(1u << s.Random(8));
  }
}

void ZeroExtentsHeader(DamageSession& s) {
  s.Tree(TreeFile::Extents);
  Zero(s.Node(TreeFile::Extents, 0));
}

void ZeroAttributesHeader(DamageSession& s) {
  s.Tree(TreeFile::Attributes);
  Zero(s.Node(TreeFile::Attributes, 0));
}

void ZeroAllNodes(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // Goes by the file's node count and not by the tree, so the header node and nodes not reached
  // from the root are zeroed as well.
  for (uint32_t n = 0; n < t.map->nodeCount; ++n) Zero(s.Node(s.Target(), n));
}

// ---- Node descriptors and offset tables ----------------------------------------------------

uint32_t PickLeaf(DamageSession& s) { return s.PickNode(s.Target(), s.Tree(s.Target()).leaves, "a leaf"); }

void BadNodeKind(DamageSession& s) {
  // No node kind has this value.
  s.Node(s.Target(), PickLeaf(s))[btnode::kKind] = 0x5A;
}

// Leaves of a B-tree have height 1, so the byte becomes 6 while the kind byte still says leaf.
void BadNodeHeight(DamageSession& s) { s.Node(s.Target(), PickLeaf(s))[btnode::kHeight] += 5; }

void BadRecordCount(DamageSession& s) {
  std::vector<uint8_t>& node = s.Node(s.Target(), PickLeaf(s));
  // A count of 10 becomes 13. The offset table grows down from the node's end, so a reader that
  // believes the count takes three more entries from the bytes below the real table.
  StoreBE16(node.data() + btnode::kNumRecords, uint16_t(LoadBE16(node.data() + btnode::kNumRecords) + 3));
}

void BadNodeLinks(DamageSession& s) {
  // Node numbers run from 0 to nodeCount - 1, so both links name nodes that cannot exist. In a
  // file of 100 nodes they become 107 and 109.
  const uint32_t past = s.Layout().Tree(s.Target())->nodeCount;
  std::vector<uint8_t>& node = s.Node(s.Target(), PickLeaf(s));
  StoreBE32(node.data() + btnode::kFLink, past + 7);
  StoreBE32(node.data() + btnode::kBLink, past + 9);
}

void LeafChainLoop(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  const uint32_t leaf = PickLeaf(s);
  // Back to the chain's first leaf (a lone leaf links to itself).
  StoreBE32(s.Node(s.Target(), leaf).data() + btnode::kFLink, t.leaves.front());
}

void CrossLinkedLeaves(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // A leaf skips its successor, so that two leaves name the same next leaf.
  std::vector<uint32_t> candidates;
  // The last two leaves are left out because they have no leaf two places on. Writing the test as
  // i + 2 < size, not i < size - 2, keeps the unsigned arithmetic from wrapping for a tree of
  // fewer than two leaves.
  for (size_t i = 0; i + 2 < t.leaves.size(); ++i) candidates.push_back(t.leaves[i]);
  const uint32_t leaf = s.PickNode(s.Target(), candidates, "a leaf with two leaves after it");
  const size_t at = size_t(std::find(t.leaves.begin(), t.leaves.end(), leaf) - t.leaves.begin());
  // With leaves 4, 7, 9 in chain order, 4 now links to 9, as 7 still does. The backward link of 9
  // goes on naming 7.
  StoreBE32(s.Node(s.Target(), leaf).data() + btnode::kFLink, t.leaves[at + 2]);
}

void BrokenLeafChain(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  std::vector<uint32_t> notLast = t.leaves;
  // The last leaf ends the chain with a forward link of 0 already, so clearing it there would
  // change nothing. The test guards pop_back, which must not be called on an empty vector.
  if (!notLast.empty()) notLast.pop_back();
  StoreBE32(s.Node(s.Target(), s.PickNode(s.Target(), notLast, "a leaf with a successor")).data() + btnode::kFLink, 0);
}

// A leaf with at least two records and its parsed form.
uint32_t PickLeafWithRecords(DamageSession& s, ParsedNode* parsed) {
  const TreeView& t = s.Tree(s.Target());
  std::vector<uint32_t> candidates;
  for (uint32_t n : t.leaves) {
    const std::optional<ParsedNode> p = ParseNode(s.OriginalNode(s.Target(), n));
    // Two records are the least that can trade places. Leaves that do not parse are passed over,
    // since the callers need the record bounds.
    if (p && p->records.size() >= 2) candidates.push_back(n);
  }
  // The candidates all parsed in the loop above, which is why the second parse is dereferenced
  // without a test.
  const uint32_t leaf = s.PickNode(s.Target(), candidates, "a leaf of two or more records");
  *parsed = *ParseNode(s.OriginalNode(s.Target(), leaf));
  return leaf;
}

void OffsetsOutOfOrder(DamageSession& s) {
  ParsedNode parsed;
  std::vector<uint8_t>& node = s.Node(s.Target(), PickLeafWithRecords(s, &parsed));
  // Drawing from one less than the number of records keeps i + 1 a valid record too.
  const uint32_t i = uint32_t(s.Random(parsed.records.size() - 1));
  // Entry i of the offset table lies 2 * (i + 1) bytes before the node's end, and the next entry
  // two bytes lower. In a node of 4096 bytes entries 0 and 1 are at 4094 and 4092; if they hold 14
  // and 80, they hold 80 and 14 afterwards. The records themselves do not move.
  uint8_t* a = node.data() + node.size() - 2 * (i + 1);
  uint8_t* b = a - 2;
  const uint16_t va = LoadBE16(a), vb = LoadBE16(b);
  StoreBE16(a, vb);
  StoreBE16(b, va);
}

void KeysOutOfOrder(DamageSession& s) {
  ParsedNode parsed;
  std::vector<uint8_t>& node = s.Node(s.Target(), PickLeafWithRecords(s, &parsed));
  // Records i and i + 1 trade places; both stay whole and the offset table follows them.
  const uint32_t i = uint32_t(s.Random(parsed.records.size() - 1));
  const NodeRecord a = parsed.records[i], b = parsed.records[i + 1];
  // The two records are put together in a separate buffer, since copying one over the other in
  // place would destroy bytes still needed. They lie side by side and keep their joint length, so
  // the bytes around them are not touched.
  std::vector<uint8_t> swapped(node.begin() + b.start, node.begin() + b.end);
  swapped.insert(swapped.end(), node.begin() + a.start, node.begin() + a.end);
  std::copy(swapped.begin(), swapped.end(), node.begin() + a.start);
  // Only entry i + 1 has to change: entry i still marks where the pair begins, and the pair ends
  // where it did. With a at 14..50 and b at 50..120, b moves to 14 and a begins at 14 + 70 = 84.
  StoreBE16(node.data() + node.size() - 2 * (i + 2), uint16_t(a.start + (b.end - b.start)));
}

// ---- Records -------------------------------------------------------------------------------

struct RecordAt {
  // The node number within the tree's file; the record's start and end are byte offsets in that
  // node, the end being one past the last byte.
  uint32_t node = 0;
  NodeRecord record;
};

// Every leaf record of the tree (of the --node leaf when one is chosen and anyLeaf is false)
// that `keep` accepts, given its key and data in disk order and the data's size.
template <typename Keep>
std::vector<RecordAt> LeafRecords(DamageSession& s, TreeFile file, Keep keep, bool anyLeaf = false) {
  const TreeView& t = s.Tree(file);
  std::vector<RecordAt> found;
  for (uint32_t n : t.leaves) {
    // Under --node the other leaves are skipped, unless the caller asked for the whole tree with
    // anyLeaf.
    if (!anyLeaf && s.ChosenNode() && *s.ChosenNode() != n) continue;
    const std::vector<uint8_t> node = s.OriginalNode(file, n);
    const std::optional<ParsedNode> p = ParseNode(node);
    if (!p) continue;
    for (const NodeRecord& r : p->records) {
      const uint32_t keySize = KeySize(node.data() + r.start, s.IsHFSPlus());
      // A key said to be longer than its record would make the data size below wrap to a huge
      // number, and keep would then read past the record.
      if (keySize > r.end - r.start) continue;
      if (keep(node.data() + r.start, node.data() + r.start + keySize, r.end - r.start - keySize))
        found.push_back({n, r});
    }
  }
  // Gives a chosen node that is no leaf its own message; otherwise the empty result would be
  // reported by PickRecord as a leaf without the wanted record.
  if (!anyLeaf && s.ChosenNode() && !t.IsLeaf(*s.ChosenNode()))
    throw DamageNotApplicable("node " + std::to_string(*s.ChosenNode()) + " of the " + TreeFileName(file) +
                              " file is not a leaf");
  return found;
}

RecordAt PickRecord(DamageSession& s, const std::vector<RecordAt>& records, const std::string& what) {
  // Random needs at least one record to draw from, so an empty list ends here, with what
  // completing the message.
  if (records.empty()) throw DamageNotApplicable("no leaf holds " + what);
  return records[s.Random(records.size())];
}

// Where a leaf record's data begins in its node.
uint32_t DataStart(DamageSession& s, TreeFile file, const RecordAt& at) {
  // The result counts from the start of the node, not of the record, so callers add it to the
  // node's data pointer directly. The key's size depends on the volume's format, as HFS Plus and
  // HFS store key lengths differently.
  return at.record.start + KeySize(s.OriginalNode(file, at.node).data() + at.record.start, s.IsHFSPlus());
}

void BadRecordType(DamageSession& s) {
  if (s.Target() == TreeFile::Extents) throw DamageNotApplicable("extents records have no type");
  // Four bytes are asked for because the widest type, that of attributes records, is a u32 whose
  // low byte is the fourth.
  const RecordAt at = PickRecord(s, LeafRecords(s, s.Target(), [](auto, auto, uint32_t size) { return size >= 4; }),
                                 "a record with a type");
  // A type value no catalog or attributes record has.
  std::vector<uint8_t>& node = s.Node(s.Target(), at.node);
  // The low byte of the type (attributes: u32; HFS Plus catalog: s16; HFS: the type byte).
  const uint32_t typeByte = s.Target() == TreeFile::Attributes ? 3 : s.IsHFSPlus() ? 1 : 0;
  // The values in use are small, so flipping these three bits leads out of them: catalog types 1
  // to 4 become 0x71 to 0x74, and attributes types 0x10, 0x20 and 0x30 become 0x60, 0x50 and 0x40.
  node[DataStart(s, s.Target(), at) + typeByte] ^= 0x70;
}

void BadKeyLength(DamageSession& s) {
  // Any record will do, since each one opens with its key length.
  const RecordAt at = PickRecord(s, LeafRecords(s, s.Target(), [](auto, auto, uint32_t) { return true; }), "a record");
  std::vector<uint8_t>& node = s.Node(s.Target(), at.node);
  // Longer than the record it opens.
  if (s.IsHFSPlus()) {
    // The length is a big-endian u16 here: a key of 20 bytes now claims 1044. Classic HFS has a
    // single length byte, which the other branch sets to its largest value.
    StoreBE16(node.data() + at.record.start, uint16_t(LoadBE16(node.data() + at.record.start) + 0x400));
  } else {
    node[at.record.start] = 0xFF;
  }
}

// Random bytes written over random places inside the records of the tree's leaves (their keys
// and data, never a node descriptor or an offset table), as a disk's bad sectors or a stray
// writer would.
void FlipLeafBytes(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  std::vector<RecordAt> records;
  for (uint32_t n : t.leaves) {
    // Leaves other than the --node one add no records. If the chosen node is not a leaf, the list
    // stays empty and the test below throws.
    if (s.ChosenNode() && *s.ChosenNode() != n) continue;
    const std::optional<ParsedNode> p = ParseNode(s.OriginalNode(s.Target(), n));
    if (!p) continue;
    for (const NodeRecord& r : p->records)
      if (r.end > r.start) records.push_back({n, r});
  }
  if (records.empty()) throw DamageNotApplicable("no leaf record to change");
  for (uint32_t i = 0; i < kLeafByteFlips; ++i) {
    // The record is drawn first and the byte within it second, so a short record is hit as often
    // as a long one.
    const RecordAt& at = records[s.Random(records.size())];
    std::vector<uint8_t>& node = s.Node(s.Target(), at.node);
    // A value other than the one there, so that every flip changes a byte.
    node[at.record.start + s.Random(at.record.end - at.record.start)] ^= uint8_t(1 + s.Random(255));
  }
}

// A run of 16 to 256 bytes of one index node or leaf zeroed, starting anywhere inside it.
void ZeroRange(DamageSession& s) {
  const uint32_t n = s.PickNode(s.Target(), LiveNodes(s, s.Target()), "an index node or a leaf");
  std::vector<uint8_t>& node = s.Node(s.Target(), n);
  // Runs over nothing but zeros (a node's free space) are drawn again, a bounded number of times.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Random(241) gives 0 to 240, hence lengths of 16 to 256. The length is capped at the node's
    // size so that the subtraction for the start cannot wrap; the + 1 lets a run end exactly at
    // the node's end.
    const size_t length = std::min<size_t>(16 + s.Random(241), node.size());
    const size_t start = s.Random(node.size() - length + 1);
    const auto first = node.begin() + long(start), last = first + long(length);
    // If all 64 draws meet only zeros, the function returns with the node unchanged, and the
    // command reports that no byte would change.
    if (std::all_of(first, last, [](uint8_t b) { return b == 0; })) continue;
    std::fill(first, last, 0);
    return;
  }
}

// Every record of a leaf moved to a random place among its neighbours, each whole, with the
// offset table following them: the node reads, its keys are out of order.
void ShuffleRecords(DamageSession& s) {
  ParsedNode parsed;
  const uint32_t leaf = PickLeafWithRecords(s, &parsed);
  std::vector<uint8_t>& node = s.Node(s.Target(), leaf);
  // Records are copied from this snapshot, because the node is overwritten from the front while
  // later records are still to be moved.
  const std::vector<uint8_t> original = node;
  std::vector<NodeRecord> order = parsed.records;
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[s.Random(i)]);
  // A shuffle may leave records where they were. If the first one is still first, turning the list
  // by one place puts another there, so the order is sure to change; this relies on the leaf
  // having at least two records.
  if (order.front().start == parsed.records.front().start) std::rotate(order.begin(), order.begin() + 1, order.end());
  // The records are laid end to end from where the first one began. With lengths 30, 50 and 20
  // from offset 14, the order third, first, second gives offsets 14, 34 and 64 and ends at 114, as
  // before. The entry for the free space after them therefore stays right.
  uint32_t at = parsed.records.front().start;
  for (size_t i = 0; i < order.size(); ++i) {
    std::copy(original.begin() + order[i].start, original.begin() + order[i].end, node.begin() + at);
    StoreBE16(node.data() + node.size() - 2 * (i + 1), uint16_t(at));
    at += order[i].end - order[i].start;
  }
}

// Catalog records by type, in disk order.
bool IsFolder(DamageSession& s, const uint8_t* data, uint32_t size) {
  // The size is tested first, here and in IsFile, so that neither the type nor the fields callers
  // read after a match can lie beyond the record.
  if (s.IsHFSPlus())
    return size >= hfspluscat::kFolderRecordSize && int16_t(LoadBE16(data)) == hfspluscat::kFolderRecord;
  // The HFS type is the first byte alone, the high half of this 16-bit load; the mask drops the
  // byte after it, which is not part of the type.
  return size >= hfscat::kFolderRecordSize && (LoadBE16(data) & 0xFF00) == hfscat::kFolderRecord;
}
bool IsFile(DamageSession& s, const uint8_t* data, uint32_t size) {
  if (s.IsHFSPlus()) return size >= hfspluscat::kFileRecordSize && int16_t(LoadBE16(data)) == hfspluscat::kFileRecord;
  return size >= hfscat::kFileRecordSize && (LoadBE16(data) & 0xFF00) == hfscat::kFileRecord;
}
// Expects data that IsFolder has accepted: neither the record's type nor its size is tested again.
// The same goes for Valence.
uint32_t FolderID(DamageSession& s, const uint8_t* data) {
  return LoadBE32(data + (s.IsHFSPlus() ? hfspluscat::kFolderID : hfscat::kFolderID));
}
uint32_t Valence(DamageSession& s, const uint8_t* data) {
  // The number of items in the folder, 32 bits wide in HFS Plus and 16 in HFS.
  return s.IsHFSPlus() ? LoadBE32(data + hfspluscat::kFolderValence) : LoadBE16(data + hfscat::kFolderValence);
}
// Counted from the start of the record's data, after the key, so DataStart has to be added to
// reach the field in a node. FirstDataExtent works the same way.
size_t FileIDOffset(DamageSession& s) { return s.IsHFSPlus() ? hfspluscat::kFileID : hfscat::kFileNumber; }
// The first data extent's start and count.
size_t FirstDataExtent(DamageSession& s) {
  return s.IsHFSPlus() ? hfspluscat::kDataFork + hfsplusfork::kExtents : hfscat::kDataExtents;
}
// A count of 0 marks an unused extent, so for a file's first extent it means that the data fork
// has no blocks there.
uint32_t ExtentCount(DamageSession& s, const uint8_t* extent) {
  return s.IsHFSPlus() ? LoadBE32(extent + hfsplusext::kBlockCount) : LoadBE16(extent + hfsext::kBlockCount);
}

void RequireCatalog(DamageSession& s) {
  // The kinds that call this read and change the catalog whatever --tree says, and a --node number
  // is meant for the target file. Throwing here keeps a number of another file from being taken
  // for a catalog node.
  if (s.Target() != TreeFile::Catalog) throw DamageNotApplicable("the damage is made to catalog records");
}

void DestroyFolderRecord(DamageSession& s) {
  RequireCatalog(s);
  const RecordAt at = PickRecord(s,
                                 LeafRecords(s, TreeFile::Catalog,
                                             [&](auto, const uint8_t* data, uint32_t size) {
                                               // Folders without items are passed over, as losing
                                               // their record would leave nothing without a parent.
                                               // The root has a kind of its own, DestroyRootFolder.
                                               return IsFolder(s, data, size) &&
                                                      FolderID(s, data) != hfsid::kRootFolderID && Valence(s, data) > 0;
                                             }),
                                 "the record of a folder (not the root) with items in it");
  std::vector<uint8_t>& node = s.Node(TreeFile::Catalog, at.node);
  // Key and data are both zeroed, while the offset table and the record count stay. The leaf still
  // has a record at this place, but one that says nothing.
  std::fill(node.begin() + at.record.start, node.begin() + at.record.end, 0);
}

void DestroyRootFolder(DamageSession& s) {
  RequireCatalog(s);
  const RecordAt at =
      PickRecord(s,
                 LeafRecords(s, TreeFile::Catalog,
                             [&](auto, const uint8_t* data, uint32_t size) {
                               // Only the folder record matches. The root's thread record has
                               // another type and is left as it is.
                               return IsFolder(s, data, size) && FolderID(s, data) == hfsid::kRootFolderID;
                             }),
                 "the root folder's record");
  std::vector<uint8_t>& node = s.Node(TreeFile::Catalog, at.node);
  std::fill(node.begin() + at.record.start, node.begin() + at.record.end, 0);
}

void WrongValence(DamageSession& s) {
  RequireCatalog(s);
  const RecordAt at =
      PickRecord(s,
                 LeafRecords(s, TreeFile::Catalog,
                             [&](auto, const uint8_t* data, uint32_t size) { return IsFolder(s, data, size); }),
                 "a folder record");
  // DataStart gives the offset of the data in the node, and the valence is then found from there
  // by the format's own offset.
  uint8_t* data = s.Node(TreeFile::Catalog, at.node).data() + DataStart(s, TreeFile::Catalog, at);
  if (s.IsHFSPlus()) {
    // A folder of 3 items now claims 8, while the items themselves are left alone. The HFS field
    // has 16 bits, so the sum is cut to that width.
    StoreBE32(data + hfspluscat::kFolderValence, LoadBE32(data + hfspluscat::kFolderValence) + 5);
  } else {
    StoreBE16(data + hfscat::kFolderValence, uint16_t(LoadBE16(data + hfscat::kFolderValence) + 5));
  }
}

// Two different file records (the second one is changed), optionally only files with data blocks.
std::pair<RecordAt, RecordAt> PickTwoFiles(DamageSession& s, bool withBlocks) {
  auto wanted = [&](auto, const uint8_t* data, uint32_t size) {
    // IsFile comes first because it vouches for the size that reading the extent count relies on.
    return IsFile(s, data, size) && (!withBlocks || ExtentCount(s, data + FirstDataExtent(s)) > 0);
  };
  const RecordAt changed =
      PickRecord(s, LeafRecords(s, TreeFile::Catalog, wanted), withBlocks ? "a file with data" : "a file record");
  // The other one comes from anywhere in the catalog.
  std::vector<RecordAt> others = LeafRecords(s, TreeFile::Catalog, wanted, true);
  // Takes the changed record itself out of the list, known by its node and its start in it. In a
  // catalog with a single matching file the list is then empty and PickRecord throws.
  std::erase_if(others,
                [&](const RecordAt& r) { return r.node == changed.node && r.record.start == changed.record.start; });
  const RecordAt other = PickRecord(s, others, withBlocks ? "a second file with data" : "a second file record");
  // The file to copy from comes first and the one to change second; callers unpack the pair in
  // that order. Under --node the changed file is in the chosen leaf, but the other may be in any.
  return {other, changed};
}

void DuplicateCNID(DamageSession& s) {
  RequireCatalog(s);
  auto [other, changed] = PickTwoFiles(s, false);
  // Only the ID in the changed file's own record is replaced. Its key stays, and so does the
  // thread record that goes with its former ID.
  const uint32_t id = LoadBE32(s.OriginalNode(TreeFile::Catalog, other.node).data() +
                               DataStart(s, TreeFile::Catalog, other) + FileIDOffset(s));
  StoreBE32(s.Node(TreeFile::Catalog, changed.node).data() + DataStart(s, TreeFile::Catalog, changed) + FileIDOffset(s),
            id);
}

void CrossLinkedFiles(DamageSession& s) {
  RequireCatalog(s);
  auto [other, changed] = PickTwoFiles(s, true);
  const size_t extentSize = s.IsHFSPlus() ? hfsplusext::kDescriptorSize : hfsext::kDescriptorSize;
  // A copy of the node, so that the source stays as it was even when both files have their records
  // in the same leaf.
  const std::vector<uint8_t> from = s.OriginalNode(TreeFile::Catalog, other.node);
  const uint8_t* source = from.data() + DataStart(s, TreeFile::Catalog, other) + FirstDataExtent(s);
  uint8_t* target =
      s.Node(TreeFile::Catalog, changed.node).data() + DataStart(s, TreeFile::Catalog, changed) + FirstDataExtent(s);
  // Start block and block count are copied together, so both files name the same run of blocks.
  // The changed file's logical size and its further extents stay.
  std::copy(source, source + extentSize, target);
}

void ExtentPastEnd(DamageSession& s) {
  RequireCatalog(s);
  const RecordAt at =
      PickRecord(s,
                 LeafRecords(s, TreeFile::Catalog,
                             [&](auto, const uint8_t* data, uint32_t size) {
                               // The file must have a first extent, since moving an unused one
                               // would take no file past the end.
                               return IsFile(s, data, size) && ExtentCount(s, data + FirstDataExtent(s)) > 0;
                             }),
                 "a file with data");
  uint8_t* extent =
      s.Node(TreeFile::Catalog, at.node).data() + DataStart(s, TreeFile::Catalog, at) + FirstDataExtent(s);
  // The extent now starts at the volume's last block and runs past it.
  const uint32_t last = s.Layout().totalBlocks - 1;
  if (s.IsHFSPlus()) {
    StoreBE32(extent + hfsplusext::kStartBlock, last);
    // One block at the last position would still fit, so the count is raised to at least 2. With
    // 1000 blocks the extent starts at 999 and takes in block 1000, which does not exist; longer
    // extents keep their count.
    if (LoadBE32(extent + hfsplusext::kBlockCount) < 2) StoreBE32(extent + hfsplusext::kBlockCount, 2);
  } else {
    StoreBE16(extent + hfsext::kStartBlock, uint16_t(last));
    if (LoadBE16(extent + hfsext::kBlockCount) < 2) StoreBE16(extent + hfsext::kBlockCount, 2);
  }
}

// ---- Header-node fields --------------------------------------------------------------------

void SetHeaderField32(DamageSession& s, size_t offset, uint32_t value) {
  // The header node is node 0 of the file, and the offset counts from the start of that node, its
  // descriptor included.
  StoreBE32(s.Node(s.Target(), 0).data() + offset, value);
}

void BadFirstLeaf(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // The second leaf when there is one, else a node past the file's end.
  SetHeaderField32(s, bthdr::kFirstLeafNode, t.leaves.size() >= 2 ? t.leaves[1] : t.map->nodeCount + 1);
}

void BadLastLeaf(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // The last but one leaf: of three leaves, the one at index 1. A lone leaf has none before it, so
  // the field then names a node past the file's end.
  SetHeaderField32(s, bthdr::kLastLeafNode,
                   t.leaves.size() >= 2 ? t.leaves[t.leaves.size() - 2] : t.map->nodeCount + 1);
}

void BadLeafCount(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // The new value is built from the header as parsed, one more than the tree said it had.
  SetHeaderField32(s, bthdr::kLeafRecords, t.header.leafRecords + 1);
}

void BadNodeSize(DamageSession& s) {
  const TreeView& t = s.Tree(s.Target());
  // Halving keeps the size a power of two, so 8192 becomes a plausible 4096. The nodes stay where
  // they are, and a reader that believes the field looks for node n at half its real offset.
  StoreBE16(s.Node(s.Target(), 0).data() + bthdr::kNodeSize, uint16_t(t.map->nodeSize / 2));
}

// ---- The volume header ---------------------------------------------------------------------

void ZeroVolumeHeader(DamageSession& s) { Zero(s.Header()); }

// The first inline extent of the catalog in the volume's own header, as (start, count) offsets.
void CatalogExtentFields(DamageSession& s, size_t* start, size_t* count) {
  // The offsets count from the start of the header sector, so they can be added to
  // Header().data(). The two formats also differ in width, 32 bits against 16, which callers have
  // to heed when they load and store.
  if (s.IsHFSPlus()) {
    *start = vhdr::kCatalogFile + hfsplusfork::kExtents + hfsplusext::kStartBlock;
    *count = vhdr::kCatalogFile + hfsplusfork::kExtents + hfsplusext::kBlockCount;
  } else {
    *start = mdb::kCTExtRec + hfsext::kStartBlock;
    *count = mdb::kCTExtRec + hfsext::kBlockCount;
  }
}

void BadCatalogExtents(DamageSession& s) {
  size_t start = 0, count = 0;
  CatalogExtentFields(s, &start, &count);
  uint8_t* h = s.Header().data();
  // The extent moves to the blocks just after it (wrapping to the volume's start).
  if (s.IsHFSPlus()) {
    // The count stays and only the start moves. On a volume of 1000 blocks, start 100 and count 50
    // give 150, while start 980 gives 1030, wrapped to 30. The sum is taken in 64 bits because two
    // 32-bit fields could overflow before the remainder is taken.
    StoreBE32(h + start, uint32_t((uint64_t(LoadBE32(h + start)) + LoadBE32(h + count)) % s.Layout().totalBlocks));
  } else {
    StoreBE16(h + start, uint16_t((uint32_t(LoadBE16(h + start)) + LoadBE16(h + count)) % s.Layout().totalBlocks));
  }
}

void CatalogExtentsPastEnd(DamageSession& s) {
  size_t start = 0, count = 0;
  CatalogExtentFields(s, &start, &count);
  uint8_t* h = s.Header().data();
  constexpr uint32_t kPast = 16;
  if (s.IsHFSPlus()) {
    // The start stays and the count grows: with 1000 blocks and a start of 100 it becomes 916, so
    // the extent ends at 1016, 16 blocks past the end.
    StoreBE32(h + count, s.Layout().totalBlocks - LoadBE32(h + start) + kPast);
  } else {
    const uint32_t blocks = s.Layout().totalBlocks - LoadBE16(h + start) + kPast;
    // The HFS count has 16 bits. On a volume of 65535 blocks with the catalog at block 10, 65541
    // would be needed; cut to 16 bits it would be 5, an extent well inside the volume.
    if (blocks > 0xFFFF) throw DamageNotApplicable("an HFS extent cannot reach past this volume's end");
    StoreBE16(h + count, uint16_t(blocks));
  }
}

void CatalogExtentsShort(DamageSession& s) {
  // The last extent the header names loses a block; the logical size stays.
  uint8_t* h = s.Header().data();
  const size_t first = s.IsHFSPlus() ? vhdr::kCatalogFile + hfsplusfork::kExtents : mdb::kCTExtRec;
  const size_t size = s.IsHFSPlus() ? hfsplusext::kDescriptorSize : hfsext::kDescriptorSize;
  const size_t count = s.IsHFSPlus() ? hfsplusext::kExtentsPerRecord : hfsext::kExtentsPerRecord;
  // Runs from the last slot to the first, since unused slots with a count of 0 follow the used
  // ones. Counts of 40, 10, 0 become 40, 9, 0. Testing i before the decrement lets the unsigned
  // index stop at 0.
  for (size_t i = count; i-- > 0;) {
    uint8_t* extent = h + first + i * size;
    if (s.IsHFSPlus() && LoadBE32(extent + hfsplusext::kBlockCount) > 0) {
      StoreBE32(extent + hfsplusext::kBlockCount, LoadBE32(extent + hfsplusext::kBlockCount) - 1);
      return;
    }
    if (!s.IsHFSPlus() && LoadBE16(extent + hfsext::kBlockCount) > 0) {
      StoreBE16(extent + hfsext::kBlockCount, uint16_t(LoadBE16(extent + hfsext::kBlockCount) - 1));
      return;
    }
  }
  throw DamageNotApplicable("the header names no catalog extent");
}

void ZeroAttributesFork(DamageSession& s) {
  // Classic HFS has no attributes file, and the offset below belongs to an HFS Plus header, so the
  // attributes tree is asked for before any header byte is touched.
  s.Tree(TreeFile::Attributes);
  uint8_t* h = s.Header().data();
  // The whole fork entry goes, sizes as well as extents. The blocks of the attributes file keep
  // their contents, but the header no longer says where they are.
  std::fill(h + vhdr::kAttributesFile, h + vhdr::kAttributesFile + hfsplusfork::kSize, 0);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the command may keep a
// pointer to an entry. Names are compared exactly and need to be unique, and the order here is the
// order of the usage text. The descriptions are printed there too, so they have to follow changes
// to constants such as kBitFlips.
const std::vector<DamageKind>& DamageKinds() {
  static const std::vector<DamageKind> kinds = {
      {"zero-header-node", "the tree's header node zeroed", ZeroHeaderNode},
      {"zero-index-node", "one index node zeroed (below the root where there is one)", ZeroIndexNode},
      {"zero-root-node", "the root node zeroed (an index node)", ZeroRootNode},
      {"zero-all-index-nodes", "every index node zeroed", ZeroAllIndexNodes},
      {"zero-leaf", "one leaf zeroed", ZeroLeaf},
      {"zero-first-leaf", "the first leaf zeroed", ZeroFirstLeaf},
      {"garbage-nodes", "random bytes over a run of 3 nodes starting at an index node or a leaf", GarbageNodes},
      {"flip-bits", "16 random bits flipped in the header node, index nodes and leaves", FlipBits},
      {"bad-node-kind", "a leaf's kind byte set to a value no node has", BadNodeKind},
      {"bad-node-height", "a leaf's height raised by 5", BadNodeHeight},
      {"bad-record-count", "a leaf's record count raised by 3", BadRecordCount},
      {"bad-node-links", "a leaf's forward and backward links pointed past the file's end", BadNodeLinks},
      {"leaf-chain-loop", "a leaf's forward link pointed back at the first leaf", LeafChainLoop},
      {"broken-leaf-chain", "a leaf's forward link cleared before the last leaf", BrokenLeafChain},
      {"cross-linked-leaves", "a leaf's forward link skips its successor (two leaves name one next leaf)",
       CrossLinkedLeaves},
      {"offsets-out-of-order", "two neighbouring entries of a leaf's offset table swapped", OffsetsOutOfOrder},
      {"keys-out-of-order", "two neighbouring records of a leaf trade places, whole", KeysOutOfOrder},
      {"bad-record-type", "a leaf record's type changed to no known type", BadRecordType},
      {"bad-key-length", "a leaf record's key length made longer than the record", BadKeyLength},
      {"bad-first-leaf", "the header node's first leaf set to another node", BadFirstLeaf},
      {"bad-last-leaf", "the header node's last leaf set to another node", BadLastLeaf},
      {"bad-leaf-count", "the header node's leaf record count raised by one", BadLeafCount},
      {"flip-leaf-bytes", "8 random bytes inside the records of the tree's leaves changed", FlipLeafBytes},
      {"zero-range", "a run of 16 to 256 bytes inside an index node or a leaf zeroed", ZeroRange},
      {"shuffle-records", "the records of a leaf shuffled, each whole (the offset table follows)", ShuffleRecords},
      {"bad-node-size", "the header node's node size halved", BadNodeSize},
      {"zero-extents-header", "the extents file's header node zeroed", ZeroExtentsHeader},
      {"zero-attributes-header", "the attributes file's header node zeroed", ZeroAttributesHeader},
      {"zero-all-nodes", "every node of the tree's file zeroed", ZeroAllNodes},
      {"zero-volume-header", "the volume's own header sector zeroed (an HFS wrapper's inner header)", ZeroVolumeHeader},
      {"bad-catalog-extents", "the header's first catalog extent moved to the blocks after it", BadCatalogExtents},
      {"catalog-extents-past-end", "the header's first catalog extent run 16 blocks past the volume's end",
       CatalogExtentsPastEnd},
      {"catalog-extents-short", "the last catalog extent the header names one block shorter", CatalogExtentsShort},
      {"zero-attributes-fork", "the header's attributes fork zeroed (no extents)", ZeroAttributesFork},
      {"destroy-folder-record", "the record of a folder with items zeroed (its items lose their folder)",
       DestroyFolderRecord},
      {"destroy-root-folder", "the root folder's record zeroed (its thread kept)", DestroyRootFolder},
      {"wrong-valence", "a folder's valence raised by 5", WrongValence},
      {"duplicate-cnid", "a file record given another file's CNID", DuplicateCNID},
      {"cross-linked-files", "a file's first data extent made the same as another file's", CrossLinkedFiles},
      {"extent-past-end", "a file's first data extent moved to the volume's last block, 2 or more blocks long",
       ExtentPastEnd},
  };
  return kinds;
}

}  // namespace hfsfixture

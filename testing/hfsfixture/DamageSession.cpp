// The damage maker's working copies, choices and report.
#include "DamageSession.h"

#include <algorithm>
#include <set>

#include "hfs/HFSFormat.h"

namespace hfsfixture {

namespace {

constexpr uint32_t kMaxTreeLevels = 16;  // deeper than any B-tree of a volume can grow
// Unchanged gaps shorter than this inside a node do not split a changed run.
constexpr uint32_t kRunGap = 16;

}  // namespace

bool TreeView::IsLeaf(uint32_t node) const { return std::find(leaves.begin(), leaves.end(), node) != leaves.end(); }

DamageSession::DamageSession(const std::string& image, std::optional<uint32_t> node, uint64_t seed, TreeFile tree)
    : mLayout(ReadVolumeLayout(image)), mImage(image, false), mChosenNode(node), mRandom(seed), mTarget(tree) {}

const TreeView& DamageSession::Tree(TreeFile file) {
  auto found = mTrees.find(file);
  if (found != mTrees.end()) return found->second;
  const TreeFileMap* map = mLayout.Tree(file);
  if (!map) throw DamageNotApplicable(std::string("the volume has no ") + TreeFileName(file) + " file");
  TreeView view;
  view.map = map;
  if (map->nodeCount == 0) throw DamageNotApplicable(std::string("the ") + TreeFileName(file) + " file holds no node");
  const std::vector<uint8_t> header = mImage.ReadNode(*map, 0);
  view.header = ReadTreeHeader(header);
  std::set<uint32_t> visited = {0};
  std::vector<uint32_t> level;
  if (view.header.rootNode != 0) level.push_back(view.header.rootNode);
  for (uint32_t depth = 0; depth < kMaxTreeLevels && !level.empty(); ++depth) {
    std::vector<uint32_t> next;
    for (uint32_t n : level) {
      if (n >= map->nodeCount || !visited.insert(n).second) continue;
      const std::vector<uint8_t> bytes = mImage.ReadNode(*map, n);
      const std::optional<ParsedNode> parsed = ParseNode(bytes);
      if (!parsed) continue;
      if (parsed->kind == btnode::kIndexNode) {
        view.indexNodes.push_back(n);
        for (const NodeRecord& r : parsed->records) {
          const uint32_t child = IndexChild(bytes, r, mLayout.isHFSPlus);
          if (child != 0) next.push_back(child);
        }
      } else if (parsed->kind == btnode::kLeafNode) {
        view.leaves.push_back(n);
      }
    }
    level = std::move(next);
  }
  return mTrees.emplace(file, std::move(view)).first->second;
}

std::vector<uint8_t>& DamageSession::Node(TreeFile file, uint32_t node) {
  const TreeFileMap* map = mLayout.Tree(file);
  if (!map || node >= map->nodeCount)
    throw DamageNotApplicable(std::string("node ") + std::to_string(node) + " lies outside the " + TreeFileName(file) +
                              " file");
  auto key = std::make_pair(file, node);
  auto found = mNodes.find(key);
  if (found == mNodes.end()) {
    Copy copy;
    copy.original = mImage.ReadNode(*map, node);
    copy.working = copy.original;
    found = mNodes.emplace(key, std::move(copy)).first;
  }
  return found->second.working;
}

std::vector<uint8_t> DamageSession::OriginalNode(TreeFile file, uint32_t node) {
  Node(file, node);
  return mNodes.at({file, node}).original;
}

std::vector<uint8_t>& DamageSession::Header() {
  if (!mHeader) {
    Copy copy;
    copy.original.resize(512);
    mImage.Read(mLayout.headerOffset, copy.original.data(), 512);
    copy.working = copy.original;
    mHeader = std::move(copy);
  }
  return mHeader->working;
}

uint32_t DamageSession::PickNode(TreeFile file, const std::vector<uint32_t>& candidates, const std::string& what) {
  mNodeConsulted = true;
  if (mChosenNode) {
    if (std::find(candidates.begin(), candidates.end(), *mChosenNode) == candidates.end())
      throw DamageNotApplicable(std::string("node ") + std::to_string(*mChosenNode) + " of the " +
                                TreeFileName(file) + " file is not " + what);
    return *mChosenNode;
  }
  if (candidates.empty())
    throw DamageNotApplicable(std::string("the ") + TreeFileName(file) + " file has no node that is " + what);
  return candidates[Random(candidates.size())];
}

uint64_t DamageSession::Random(uint64_t bound) { return bound == 0 ? 0 : mRandom() % bound; }

namespace {

// Runs of differing bytes, gaps shorter than kRunGap bridged.
std::vector<std::pair<uint32_t, uint32_t>> DiffRuns(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!runs.empty() && i - runs.back().second <= kRunGap) {
      runs.back().second = i;
    } else {
      runs.emplace_back(i, i);
    }
  }
  return runs;
}

}  // namespace

std::vector<ChangedRun> DamageSession::ChangedRuns() const {
  std::vector<ChangedRun> out;
  for (const auto& [key, copy] : mNodes) {
    const TreeFileMap& map = *mLayout.Tree(key.first);
    const std::string where = std::string(TreeFileName(key.first)) + " node " + std::to_string(key.second);
    for (auto [first, last] : DiffRuns(copy.original, copy.working)) {
      // Split where the node's sectors are not contiguous in the image.
      uint32_t runStart = first;
      for (uint32_t i = first; i <= last; ++i) {
        const bool endHere = i == last || ((i + 1) % 512 == 0 && map.ImageOffset(key.second, i + 1) !=
                                                                     map.ImageOffset(key.second, i) + 1);
        if (endHere) {
          out.push_back({where, runStart, i, map.ImageOffset(key.second, runStart), map.ImageOffset(key.second, i)});
          runStart = i + 1;
        }
      }
    }
  }
  if (mHeader) {
    for (auto [first, last] : DiffRuns(mHeader->original, mHeader->working))
      out.push_back({"volume-header", first, last, mLayout.headerOffset + first, mLayout.headerOffset + last});
  }
  return out;
}

std::vector<std::string> DamageSession::DestroyedRecords() {
  std::vector<std::string> destroyed;
  for (const auto& [key, copy] : mNodes) {
    if (copy.original == copy.working || !Tree(key.first).IsLeaf(key.second)) continue;
    const std::optional<ParsedNode> before = ParseNode(copy.original);
    if (!before) continue;  // not a readable leaf on the intact volume either
    const std::optional<ParsedNode> after = ParseNode(copy.working);
    // What the damaged node still holds, record by record.
    std::multiset<std::vector<uint8_t>> survivors;
    if (after && after->kind == before->kind) {
      for (const NodeRecord& r : after->records)
        survivors.emplace(copy.working.begin() + r.start, copy.working.begin() + r.end);
    }
    for (const NodeRecord& r : before->records) {
      const std::vector<uint8_t> bytes(copy.original.begin() + r.start, copy.original.begin() + r.end);
      auto same = survivors.find(bytes);
      if (same != survivors.end()) {
        survivors.erase(same);
      } else {
        destroyed.push_back(DescribeLeafRecord(key.first, copy.original, r, mLayout.isHFSPlus, key.second));
      }
    }
  }
  std::sort(destroyed.begin(), destroyed.end());
  return destroyed;
}

void DamageSession::WriteChanges(const std::string& image) {
  ImageFile out(image, true);
  for (const auto& [key, copy] : mNodes)
    if (copy.original != copy.working) out.WriteNode(*mLayout.Tree(key.first), key.second, copy.working);
  if (mHeader && mHeader->original != mHeader->working) out.Write(mLayout.headerOffset, mHeader->working.data(), 512);
  out.Sync();
}

}  // namespace hfsfixture

// One run of the damage maker: the intact volume's layout and live tree structure, working
// copies of every node and header sector a damage kind edits, the node and random choices,
// and, once the kind has run, what changed: byte runs, and the leaf records destroyed.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "NodeLayout.h"
#include "VolumeLayout.h"

namespace hfsfixture {

// The damage cannot be made on this volume; nothing is written.
class DamageNotApplicable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The live structure of one B-tree of the intact volume: its header and the nodes reached from
// its root (bounded by the node count and the levels a tree can have).
struct TreeView {
  const TreeFileMap* map = nullptr;
  TreeHeader header;
  std::vector<uint32_t> indexNodes;  // level by level from the root
  std::vector<uint32_t> leaves;      // in key order
  bool IsLeaf(uint32_t node) const;
};

// A run of changed bytes: node bytes [first, last] (the volume header: sector bytes) and
// where they lie in the image (one line per contiguous run of the image).
struct ChangedRun {
  std::string where;   // "catalog node 17" or "volume-header"
  uint32_t first = 0, last = 0;
  uint64_t imageFirst = 0, imageLast = 0;
};

class DamageSession {
 public:
  DamageSession(const std::string& image, std::optional<uint32_t> node, uint64_t seed, TreeFile tree);

  const VolumeLayout& Layout() const { return mLayout; }
  bool IsHFSPlus() const { return mLayout.isHFSPlus; }
  // The tree the node kinds work on (--tree, the catalog by default).
  TreeFile Target() const { return mTarget; }
  // Throws DamageNotApplicable when the volume has no such file.
  const TreeView& Tree(TreeFile file);

  // The working copy of a node (read on first use) and of the volume's own header sector.
  std::vector<uint8_t>& Node(TreeFile file, uint32_t node);
  std::vector<uint8_t>& Header();
  // A copy of a node as it is on the intact image.
  std::vector<uint8_t> OriginalNode(TreeFile file, uint32_t node);

  // The --node choice when given (it must be one of the candidates), else one of them at
  // random; DamageNotApplicable naming `what` when there is none.
  uint32_t PickNode(TreeFile file, const std::vector<uint32_t>& candidates, const std::string& what);
  std::optional<uint32_t> ChosenNode() {
    mNodeConsulted = true;
    return mChosenNode;
  }
  // Whether a --node was given that the kind never looked at.
  bool ChosenNodeUnused() const { return mChosenNode && !mNodeConsulted; }
  uint64_t Random(uint64_t bound);

  // What the edits change, and writing them to the image.
  std::vector<ChangedRun> ChangedRuns() const;
  std::vector<std::string> DestroyedRecords();
  void WriteChanges(const std::string& image);

 private:
  struct Copy {
    std::vector<uint8_t> original, working;
  };
  VolumeLayout mLayout;
  ImageFile mImage;
  std::optional<uint32_t> mChosenNode;
  bool mNodeConsulted = false;
  std::mt19937_64 mRandom;
  TreeFile mTarget;
  std::map<TreeFile, TreeView> mTrees;
  std::map<std::pair<TreeFile, uint32_t>, Copy> mNodes;
  std::optional<Copy> mHeader;
};

}  // namespace hfsfixture

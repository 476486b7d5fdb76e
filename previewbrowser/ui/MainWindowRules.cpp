/*
 * Computes frames, linked folders and reveal targets from plain values. Nothing is kept between
 * calls, so MainWindowController passes in the current state and applies the result itself.
 */
#include "MainWindowRules.h"

#include "FileUtils.h"

namespace MainWindowRules {

// For a left pane 440 wide at x 0, a separator of 2 and a button of 24: window 888, separator at
// 443, right pane at 448, button at 416.
TwoPaneLayout OpenSecondPane(const Frame& left, int minimumWidth, int minimumHeight, int separatorWidth,
                             int buttonWidth) {
  TwoPaneLayout layout;
  layout.minimumWidth = 2 * minimumWidth;
  layout.minimumHeight = minimumHeight;
  layout.windowWidth = 2 * left.width + kPaneGap;
  const int half = layout.windowWidth / 2;
  layout.separatorX = half - separatorWidth / 2;
  layout.left = {left.x, left.y, half - kPaneGap / 2, left.height};
  layout.right = {layout.left.x + layout.left.width + kPaneGap, left.y, half - kPaneGap / 2, left.height};
  layout.disclosureX = layout.left.x + layout.left.width - buttonWidth;
  return layout;
}

OnePaneLayout CloseSecondPane(const Frame& left, int minimumWidth, int minimumHeight) {
  return {minimumWidth / 2, minimumHeight, left.width};
}

std::optional<std::string> LinkedFolder(const std::optional<std::string>& folder,
                                        const std::optional<std::string>& otherFolder) {
  // An empty path counts as no folder.
  if (!folder || !otherFolder || folder->empty() || otherFolder->empty()) return std::nullopt;
  return FileUtils::pathByReplacingVolume(*folder, *otherFolder);
}

RevealPanes PanesForReveal(const std::string& itemDisk, const std::string& leftDisk, const std::string& rightDisk) {
  RevealPanes panes;
  panes.left = !itemDisk.empty() && itemDisk == leftDisk;
  panes.right = !itemDisk.empty() && itemDisk == rightDisk;
  // With no match the left pane takes the item, so every request has a pane; both take it when
  // both show its disk.
  if (!panes.left && !panes.right) panes.left = true;
  return panes;
}

}  // namespace MainWindowRules

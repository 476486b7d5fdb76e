// The main window's rules without widgets: the frames of the one-pane and two-pane layouts,
// where a linked pane goes when the other changes folder, and which pane reveals an item.
#pragma once

#include <optional>
#include <string>

namespace MainWindowRules {

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// Space between the two panes.
inline constexpr int kPaneGap = 8;

struct TwoPaneLayout {
  int minimumWidth = 0, minimumHeight = 0;
  int windowWidth = 0;  // origin and height stay
  int separatorX = 0;
  Frame left, right;
  int disclosureX = 0;
  bool operator==(const TwoPaneLayout&) const = default;
};

struct OnePaneLayout {
  int minimumWidth = 0, minimumHeight = 0;
  int windowWidth = 0;
  bool operator==(const OnePaneLayout&) const = default;
};

// Opening the second pane: left is the left container as it is at the click, minimum the
// window's minimum size. The window becomes twice the left container plus the gap wide.
TwoPaneLayout OpenSecondPane(const Frame& left, int minimumWidth, int minimumHeight, int separatorWidth,
                             int buttonWidth);
// Closing it: the window becomes as wide as the left container, its minimum width halved.
OnePaneLayout CloseSecondPane(const Frame& left, int minimumWidth, int minimumHeight);

// The folder the other pane goes to when a linked pane shows `folder`: the same place below the
// other pane's volume, which `otherFolder` lies on. Nothing when either shows nothing or the
// folder cannot be re-rooted.
std::optional<std::string> LinkedFolder(const std::optional<std::string>& folder,
                                        const std::optional<std::string>& otherFolder);

// Which panes reveal an item on the volume with BSD name `itemDisk`.
struct RevealPanes {
  bool left = false, right = false;
  bool operator==(const RevealPanes&) const = default;
};
RevealPanes PanesForReveal(const std::string& itemDisk, const std::string& leftDisk, const std::string& rightDisk);

}  // namespace MainWindowRules

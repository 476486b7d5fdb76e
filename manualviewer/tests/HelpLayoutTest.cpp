// The viewer's arithmetic: zoom table, page clamp, page field, drawn size, window size, the
// enclosing bundle and the menu items' state.
#include <gtest/gtest.h>

#include <limits>

#include "HelpLayout.h"

namespace {

TEST(HelpLayout, ZoomTagsMapToTheTableAndOtherTagsToOneHundredPercent) {
  const struct {
    int tag;
    double factor;
  } cases[] = {{0, 0.25}, {1, 0.5}, {2, 1.0}, {3, 1.25}, {4, 1.5}, {5, 2.0}, {6, 4.0}, {-1, 1.0}, {7, 1.0}, {1000, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ZoomFactorForTag(c.tag), c.factor) << "tag " << c.tag;
}

TEST(HelpLayout, PageIndexStaysWithinTheDocument) {
  const struct {
    int64_t requested;
    int pages;
    int index;
  } cases[] = {{0, 3, 0},   {2, 3, 2},   {3, 3, 2},   {-1, 3, 0}, {int64_t(1) << 40, 3, 2},
               {-(int64_t(1) << 40), 3, 0}, {5, 1, 0}, {0, 0, 0},   {4, 0, 0},  {9999, 10000, 9999}};
  for (const auto& c : cases) {
    EXPECT_EQ(ClampPageIndex(c.requested, c.pages), c.index) << c.requested << " of " << c.pages;
  }
}

TEST(HelpLayout, PageFieldTextCountsFromOneAndLandsWithinTheDocument) {
  const struct {
    const char* text;
    int index;  // in a document of 3 pages
  } cases[] = {{"0", 0},  {"-3", 0},  {"1", 0},   {"2", 1},        {"999", 2}, {"", 0},
               {"abc", 0}, {"2abc", 1}, {" 3", 2}, {"+2", 1}, {"99999999999999999999999", 2}};
  for (const auto& c : cases) EXPECT_EQ(PageIndexForFieldText(c.text, 3), c.index) << '"' << c.text << '"';
}

TEST(HelpLayout, DrawnSizeFollowsTheZoomWithinTheCaps) {
  const struct {
    QSizeF points;
    double zoom;
    QSize pixels;
  } cases[] = {
      {{612, 792}, 1.0, {612, 792}},
      {{612, 792}, 0.25, {153, 198}},
      {{612, 792}, 4.0, {2448, 3168}},
      {{0.5, 0.5}, 0.25, {1, 1}},
      // A side beyond the cap: the page keeps its shape.
      {{20000, 1000}, 1.0, {16384, 819}},
      {{100, 20000}, 4.0, {82, 16384}},
      // Both sides large: the area cap keeps one page image at 64 MiB.
      {{20000, 20000}, 4.0, {4096, 4096}},
      {{20000, 20000}, 0.25, {4096, 4096}},
      {{20000, 10000}, 1.0, {5793, 2896}},
      {{1191, 842}, 4.0, {4764, 3368}},
      // Nothing to draw.
      {{0, 792}, 1.0, {}},
      {{-10, 10}, 1.0, {}},
      {{std::numeric_limits<double>::quiet_NaN(), 10}, 1.0, {}},
      {{std::numeric_limits<double>::infinity(), 10}, 1.0, {}},
  };
  for (const auto& c : cases) {
    const QSize size = RenderSizeForPage(c.points, c.zoom);
    EXPECT_EQ(size, c.pixels) << c.points.width() << "x" << c.points.height() << " at " << c.zoom;
    EXPECT_LE(size.width(), kMaxRenderSide);
    EXPECT_LE(size.height(), kMaxRenderSide);
    EXPECT_LE(int64_t(size.width()) * size.height(), kMaxRenderPixels);
  }
}

TEST(HelpLayout, WindowSizeFollowsThePageBetweenMinimumAndScreen) {
  const QSize chrome(20, 80), minimum(360, 240), screen(1280, 1000);
  const struct {
    QSize page;
    QSize expected;
  } cases[] = {
      {{612, 792}, {632, 872}},       // fits: page plus chrome
      {{2448, 3168}, {1280, 1000}},   // zoom 4.0: never beyond the screen
      {{153, 198}, {360, 278}},       // zoom 0.25: never below the minimum width
      {{10, 10}, {360, 240}},         // both sides at the minimum
      {{16384, 16384}, {1280, 1000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaximumWindowSize(c.page, chrome, minimum, screen), c.expected) << c.page.width() << "x" << c.page.height();
  }
  // A screen smaller than the minimum: the minimum wins; no screen known: only the minimum counts.
  EXPECT_EQ(MaximumWindowSize({612, 792}, chrome, minimum, {300, 200}), QSize(360, 240));
  EXPECT_EQ(MaximumWindowSize({612, 792}, chrome, minimum, QSize()), QSize(632, 872));
}

TEST(HelpLayout, ParentBundleIsTheNearestEnclosingAppFolder) {
  const struct {
    const char* own;
    const char* parent;
  } cases[] = {
      {"/opt/Brindlewick.app/Contents/Helpers/BrindlewickHelp.app", "/opt/Brindlewick.app"},
      {"/a/Outer.app/x/Inner.app/Contents/Helpers/BrindlewickHelp.app", "/a/Outer.app/x/Inner.app"},
      // The viewer's own bundle never counts.
      {"/tmp/BrindlewickHelp.app", ""},
      {"/tmp/copy", ""},
      {"/", ""},
      {"", ""},
      {"ab", ""},
      {"/x.app/y", "/x.app"},
      {"/Brindlewick.app//Contents//Helpers//BrindlewickHelp.app//", "/Brindlewick.app"},
      // Only a name ending ".app" makes a bundle.
      {"/tmp/.app/v", "/tmp/.app"},
      {"/tmp/myapp/Contents/v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentBundlePath(c.own), c.parent) << '"' << c.own << '"';

  // However deep the path, the walk ends.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/d";
  EXPECT_EQ(ParentBundlePath(deep), "");
}

TEST(HelpLayout, OpenAndAboutAreDisabledOnlyOnARecoverySystemLackingSupport) {
  const struct {
    HelpMenuAction action;
    bool lacksSupport;
    bool current;
    bool enabled;
  } cases[] = {
      {HelpMenuAction::kOpen, false, false, true},  {HelpMenuAction::kOpen, true, true, false},
      {HelpMenuAction::kAbout, false, false, true}, {HelpMenuAction::kAbout, true, true, false},
      {HelpMenuAction::kOther, true, true, true},   {HelpMenuAction::kOther, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MenuItemEnabled(c.action, c.lacksSupport, c.current), c.enabled)
        << static_cast<int>(c.action) << " " << c.lacksSupport << " " << c.current;
  }
}

}  // namespace

// The manual viewer's arithmetic, kept apart from its windows: which page a request lands on,
// the zoom table, the size a page is drawn at, the window's largest size, the menu items'
// state and the bundle that encloses the viewer.
#pragma once
#include <QSize>
#include <QSizeF>
#include <cstdint>
#include <string>

// The zoom pop-up's items carry the tags 0 to 6.
inline constexpr int kZoomTagCount = 7;
// The tag selected when a document opens (100 percent).
inline constexpr int kDefaultZoomTag = 2;
// A drawn page is at most this many pixels on a side, whatever the page and the zoom ...
inline constexpr int kMaxRenderSide = 16384;
// ... and at most this many pixels in all (64 MiB as 32-bit pixels: an A3 page at 400
// percent), so that one page image of bounded size is all the memory a document's drawing holds.
inline constexpr int64_t kMaxRenderPixels = int64_t(4096) * 4096;

// The factor of a zoom tag: 0.25, 0.5, 1.0, 1.25, 1.5, 2.0, 4.0; 1.0 for any other tag.
double ZoomFactorForTag(int tag);

// A page index (from 0) kept within a document of pageCount pages: 0 when the request is
// negative or the document has no pages, the last page when it lies beyond.
int ClampPageIndex(int64_t requested, int pageCount);
// The page index for what the user typed into the page field (pages counted from 1): its
// leading integer, 0 when it has none, kept within the document.
int PageIndexForFieldText(const std::string& text, int pageCount);

// The size in pixels a page of pagePoints points is drawn at with zoom (a point is a pixel at
// 100 percent): at least 1 x 1, at most kMaxRenderSide a side and kMaxRenderPixels in all,
// scaled down as a whole so the page keeps its shape. Empty for a page without a usable size.
QSize RenderSizeForPage(const QSizeF& pagePoints, double zoom);

// The window's largest size for a drawn page of pageSize pixels: the page plus chrome (what the
// window adds around the page: scroll bars, frames, buttons), each side no larger than the
// screen's available size and no smaller than the window's minimum, the minimum winning.
QSize MaximumWindowSize(const QSize& pageSize, const QSize& chrome, const QSize& minimum, const QSize& available);

// The bundle that encloses the viewer's own bundle: from ownBundlePath without its last
// component, one component dropped at a time, the first path that ends ".app"; empty when
// the path becomes shorter than 4 characters first. The viewer's own bundle never counts.
std::string ParentBundlePath(const std::string& ownBundlePath);

// The menu items whose state the viewer decides; every other item keeps its own.
enum class HelpMenuAction { kOpen, kAbout, kOther };
// Open and About are disabled on a recovery system that lacks what they need.
bool MenuItemEnabled(HelpMenuAction action, bool recoveryLacksSupport, bool currentlyEnabled);

// The manual viewer's arithmetic.
#include "HelpLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {
// Qt's largest widget side (QWIDGETSIZE_MAX, which lives in the widgets module).
constexpr int64_t kLargestWidgetSide = (1 << 24) - 1;
}  // namespace

double ZoomFactorForTag(int tag) {
  static constexpr double kZoomFactorTable[kZoomTagCount] = {0.25, 0.5, 1.0, 1.25, 1.5, 2.0, 4.0};
  if (tag < 0 || tag >= kZoomTagCount) return 1.0;
  return kZoomFactorTable[tag];
}

int ClampPageIndex(int64_t requested, int pageCount) {
  if (pageCount <= 0 || requested < 0) return 0;
  if (requested >= pageCount) return pageCount - 1;
  return static_cast<int>(requested);
}

int PageIndexForFieldText(const std::string& text, int pageCount) {
  // The field's integer value: optional blanks and sign, then digits; anything after is ignored.
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Anything beyond the largest document is the last page; stop growing long before overflow.
    if (value < (int64_t(1) << 40)) value = value * 10 + (text[at] - '0');
  }
  if (negative) value = -value;
  return ClampPageIndex(value - 1, pageCount);
}

QSize RenderSizeForPage(const QSizeF& pagePoints, double zoom) {
  const double width = pagePoints.width() * zoom;
  const double height = pagePoints.height() * zoom;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return QSize();
  double scale = 1.0;
  scale = std::min(scale, kMaxRenderSide / width);
  scale = std::min(scale, kMaxRenderSide / height);
  scale = std::min(scale, std::sqrt(static_cast<double>(kMaxRenderPixels) / (width * height)));
  const int w = std::clamp(static_cast<int>(std::floor(width * scale + 0.5)), 1, kMaxRenderSide);
  const int h = std::clamp(static_cast<int>(std::floor(height * scale + 0.5)), 1, kMaxRenderSide);
  // Rounding up may step just over the area; take a pixel off the longer side until it fits.
  int64_t ww = w, hh = h;
  while (ww * hh > kMaxRenderPixels) (ww >= hh ? ww : hh) -= 1;
  return QSize(static_cast<int>(ww), static_cast<int>(hh));
}

QSize MaximumWindowSize(const QSize& pageSize, const QSize& chrome, const QSize& minimum, const QSize& available) {
  auto side = [](int page, int extra, int least, int most) {
    int64_t wanted = int64_t(std::max(page, 0)) + std::max(extra, 0);
    if (most > 0) wanted = std::min<int64_t>(wanted, most);
    wanted = std::max<int64_t>(wanted, std::max(least, 0));
    return static_cast<int>(std::min<int64_t>(wanted, kLargestWidgetSide));
  };
  return QSize(side(pageSize.width(), chrome.width(), minimum.width(), available.width()),
               side(pageSize.height(), chrome.height(), minimum.height(), available.height()));
}

std::string ParentBundlePath(const std::string& ownBundlePath) {
  std::string path = ownBundlePath;
  auto dropLast = [&path] {
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    while (!path.empty() && path.back() == '/') path.pop_back();
  };
  dropLast();
  // Every turn makes the path shorter, so the walk ends whatever the depth.
  while (path.size() >= 4) {
    if (path.compare(path.size() - 4, 4, ".app") == 0) return path;
    dropLast();
  }
  return {};
}

bool MenuItemEnabled(HelpMenuAction action, bool recoveryLacksSupport, bool currentlyEnabled) {
  switch (action) {
    case HelpMenuAction::kOpen:
    case HelpMenuAction::kAbout:
      return !recoveryLacksSupport;
    case HelpMenuAction::kOther:
      break;
  }
  return currentlyEnabled;
}

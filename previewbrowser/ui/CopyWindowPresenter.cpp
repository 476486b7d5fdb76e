// The copy window's figures.
#include "CopyWindowPresenter.h"

#include <QCoreApplication>

#include "CopyTexts.h"
#include "LogWindowPresenter.h"
#include "common/FoundationAdditions.h"

namespace {

constexpr uint64_t kEveryItemBelow = 10000;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

std::optional<QString> CopyWindowPresenter::incrementPreflightCount(const QString& name, Clock::time_point now) {
  if (!mLastRedraw) mLastRedraw = now;
  mTotalFileCount += 1;
  // An item goes unshown only when both tests hold: 200 ms or less since the last redraw, and a
  // count that has reached 10,000. Item 9,999 always shows; item 10,000 coming 50 ms after a
  // redraw is counted but returns nothing.
  if (now - *mLastRedraw <= kRedrawInterval && mTotalFileCount >= kEveryItemBelow) return std::nullopt;
  mLastRedraw = now;
  return QString("%1     %2").arg(mTotalFileCount).arg(name);
}

QString CopyWindowPresenter::copiedText(uint64_t copied) const {
  return QCoreApplication::translate("FileCopyWindow", CopyTexts::kBytesOfBytes)
      .arg(CreateFormattedByteString(copied, 1), CreateFormattedByteString(mTotalByteCount, 1));
}

CopyWindowPresenter::Progress CopyWindowPresenter::progress(const CopyFeedbackParams& params) const {
  Progress p;
  const uint64_t copied = params.numBytesCopied.load();
  // 500 of 2,000 bytes gives 25.5, and a finished copy gives 100.5, so the caller has to cap it.
  // The casts keep integer division from yielding 0, and a zero total gives 0.5 instead of a
  // division by zero.
  p.bar = mTotalByteCount == 0 ? 0.5 : static_cast<double>(copied) / static_cast<double>(mTotalByteCount) * 100 + 0.5;
  p.itemText = LogWindowPresenter::DisplayText(params.lastFileCopiedName());
  p.copiedText = copiedText(copied);
  const uint64_t errors = params.numErrors.load();
  if (errors != 0) p.errorsText = QString::number(static_cast<qulonglong>(errors));
  return p;
}

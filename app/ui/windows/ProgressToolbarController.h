// The progress toolbar shown while a rebuild or a file test runs: two text lines and a bar, a
// flexible space, and the Skip and Cancel tools. The operations call it from their own threads;
// every view change happens on the main thread while the caller waits, and the holds sleep on
// the calling thread. The numbers the operations write are atomics; the texts sit behind a lock.
#pragma once
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Ui {
class ProgressToolbar;
}
class QAction;
class QToolBar;
class QWidget;

inline constexpr char kToolbarProgressItem[] = "BKToolbarProgressItem";
inline constexpr char kToolbarFlexibleSpaceItem[] = "NSToolbarFlexibleSpaceItem";
inline constexpr char kToolbarSkipItem[] = "BKToolbarSkipItem";
inline constexpr char kToolbarCancelItem[] = "BKToolbarCancelItem";

class ProgressToolbarController : public QObject {
  Q_OBJECT
 public:
  // Made on the main thread: the toolbar holds the progress item, the space, Skip and Cancel.
  ProgressToolbarController();
  ~ProgressToolbarController() override;

  // A toolbar set up for a rebuild: Skip and Cancel call skip and cancel, Cancel's label
  // "Cancel", the first line "Preparing for rebuild…", Skip disabled, the bar indeterminate and
  // ten phases.
  static std::unique_ptr<ProgressToolbarController> CreateProgressToolbarController(std::function<void()> skip,
                                                                                    std::function<void()> cancel);

  QToolBar* toolbar() const { return mToolbar.get(); }
  QWidget* ProgressView() const { return mProgressView; }

  // Texts.
  void SetPrimaryDescription(const QString& text);
  void SetSecondaryDescription(const QString& text);
  void SetOperationCount(uint64_t count);
  void SetShowMajorStepNumbers(bool show);
  QString PrimaryDescription() const;
  QString SecondaryDescription() const;

  // Steps and bar.
  void SetMinorStepNumber(double value);
  void SetTotalMinorSteps(double value);
  void SetMajorStepNumber(double value);
  void SetTotalMajorSteps(double value);
  void IncrementMinorStepNumber() { SetMinorStepNumber(mMinorStepNumber + 1); }
  void AddMinorStepsTaken(double steps) { SetMinorStepNumber(mMinorStepNumber + steps); }
  void IncrementMajorStepNumber() { SetMajorStepNumber(mMajorStepNumber + 1); }
  void BeginNextMajorStep(double minorSteps, const QString& primary, const QString& secondary = QString(""));
  void CompleteMajorStep(bool hold);
  void CompletedAllMajorSteps();
  void SetIndeterminate(bool indeterminate);
  double minorStepNumber() const { return mMinorStepNumber; }
  double totalMinorSteps() const { return mTotalMinorSteps; }
  double majorStepNumber() const { return mMajorStepNumber; }
  double totalMajorSteps() const { return mTotalMajorSteps; }
  uint64_t operationCount() const { return mOperationCount; }

  // Tools. The label and enabled state of a hidden tool are kept for when it is shown again.
  void ShowSkipTool();
  void HideSkipTool();
  void ShowCancelTool();
  void HideCancelTool();
  void EnableSkipTool() { SetToolEnabled(kToolbarSkipItem, true); }
  void DisableSkipTool() { SetToolEnabled(kToolbarSkipItem, false); }
  void EnableCancelTool() { SetToolEnabled(kToolbarCancelItem, true); }
  void DisableCancelTool() { SetToolEnabled(kToolbarCancelItem, false); }
  void SetToolLabel(const char* identifier, const QString& label);
  void SetToolEnabled(const char* identifier, bool enabled);
  // The tool's action when chosen.
  void SetActionForTool(const char* identifier, std::function<void()> action);
  // The tool's index in the toolbar, or -1.
  int IndexOfToolWithIdentifier(const char* identifier) const;
  QAction* ToolWithIdentifier(const char* identifier) const;

 private:
  void UpdatePrimaryLabel();
  void UpdateSecondaryLabel();
  // Main thread: the bar's range and value while determinate.
  void ShowDeterminateBar();
  void InsertTool(QAction* tool, int index);
  void RemoveTool(QAction* tool);
  // The tool of that identifier whether or not the toolbar holds it now.
  QAction* OwnTool(const char* identifier) const;

  std::unique_ptr<QToolBar> mToolbar;
  std::unique_ptr<Ui::ProgressToolbar> mUi;
  QWidget* mProgressView = nullptr;
  QAction* mProgressItem = nullptr;
  QAction* mSpaceItem = nullptr;
  QAction* mSkipItem = nullptr;
  QAction* mCancelItem = nullptr;
  std::function<void()> mSkipAction;
  std::function<void()> mCancelAction;

  std::atomic<bool> mShowMajorStepNumbers{false};
  std::atomic<double> mTotalMajorSteps{0};
  std::atomic<double> mTotalMinorSteps{0};
  std::atomic<double> mMajorStepNumber{0};
  std::atomic<double> mMinorStepNumber{0};
  std::atomic<uint64_t> mOperationCount{0};
  std::atomic<uint32_t> mMajorStepStartingTickCount{0};
  std::atomic<uint32_t> mPrimaryDescSetTickCount{0};
  std::atomic<uint32_t> mSecondaryDescSetTickCount{0};
  std::atomic<uint32_t> mDeterminateBarTickCount{0};
  mutable std::mutex mTextLock;
  QString mPrimaryDescription;
  QString mSecondaryDescription;
  // Main thread only: the bar's range while determinate, and its mode.
  int mBarMaximum = 0;
  bool mIndeterminate = false;
};

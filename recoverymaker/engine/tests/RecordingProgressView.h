// A progress view for tests: keeps what the reader last set.
#pragma once
#include <string>

#include "ToolProgress.h"

// Stores what each setter was last given in a public field, so a test can compare text, range and
// value after feeding a reader or running a tool. Nothing is clamped: a value outside the range is
// kept as given.
class RecordingProgressView : public ProgressView {
 public:
  void SetProgressText(const std::string& key) override { text = key; }
  void SetIndeterminate(bool value) override { indeterminate = value; }
  void StartAnimation() override { animating = true; }
  void StopAnimation() override { animating = false; }
  void SetRange(double minimum, double maximum) override {
    rangeMinimum = minimum;
    rangeMaximum = maximum;
  }
  void SetValue(double v) override { value = v; }
  double Value() const override { return value; }
  void Redraw() override {}
  void Pump(double) override { ++pumps; }

  std::string text;
  bool indeterminate = false;
  bool animating = false;
  double rangeMinimum = 0;
  double rangeMaximum = 100;
  double value = 0;
  int pumps = 0;
};

// What the Support options sheet shows and decides, without widgets: the challenge text, when
// Continue may be pressed and what a typed response leads to.
#pragma once
#include <QString>
#include <cstdint>

// The sheet's return codes.
inline constexpr int kSupportSheetContinued = 9000;
inline constexpr int kSupportSheetCancelled = 9001;

class SupportOptionsPresenter {
 public:
  SupportOptionsPresenter(uint32_t challenge, uint32_t scrambleConstant);

  uint32_t Challenge() const { return mChallenge; }
  // The challenge in upper-case hexadecimal without leading zeros.
  QString ChallengeText() const;
  // Continue may be pressed: 1 to 8 characters, all hexadecimal digits.
  static bool ContinueEnabled(const QString& response);

  struct Outcome {
    enum Kind { kNothing, kOption, kRefused } kind = kNothing;
    int tag = 0;  // with kOption
  };
  // kNothing for text that is not a response (Continue is disabled for it), kOption with the
  // option's tag for a response of this challenge, kRefused for any other number.
  Outcome Continue(const QString& response) const;

 private:
  uint32_t mChallenge;
  uint32_t mBase;
};

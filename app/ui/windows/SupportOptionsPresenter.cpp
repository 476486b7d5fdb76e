// The Support options sheet's decisions.
#include "SupportOptionsPresenter.h"

#include "SupportOptionsCodes.h"

// Derives the base once from the challenge and the constant, then judges typed text against it.
// Continue first applies the same ContinueEnabled test that governs the button, then looks the
// parsed number up among the options' responses.
SupportOptionsPresenter::SupportOptionsPresenter(uint32_t challenge, uint32_t scrambleConstant)
    : mChallenge(challenge), mBase(SupportBase(challenge, scrambleConstant)) {}

QString SupportOptionsPresenter::ChallengeText() const { return QString::number(mChallenge, 16).toUpper(); }

bool SupportOptionsPresenter::ContinueEnabled(const QString& response) {
  // Eight digits reach at most FFFFFFFF, so the parsed number always fits 32 bits.
  if (response.isEmpty() || response.size() > 8) return false;
  for (QChar c : response) {
    const char16_t u = c.unicode();
    const bool hex = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
    if (!hex) return false;
  }
  return true;
}

SupportOptionsPresenter::Outcome SupportOptionsPresenter::Continue(const QString& response) const {
  if (!ContinueEnabled(response)) return {};
  bool ok = false;
  const uint32_t value = response.toUInt(&ok, 16);
  if (!ok) return {};
  if (auto tag = SupportOptionForResponse(mBase, value)) return {Outcome::kOption, *tag};
  return {Outcome::kRefused, 0};
}

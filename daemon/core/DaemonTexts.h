// The daemon's texts: templates of the "DaemonLocalizable" table in the application bundle,
// their "::1".."::9" markers, and the UTF-16 form replies carry.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MailText.h"  // UTF16ToUTF8

inline constexpr char kMissingResourceText[] = "<missing resource>";

class DaemonTexts {
 public:
  // bundlePath: the application bundle folder (the one holding Contents/Resources).
  explicit DaemonTexts(std::string bundlePath) : mBundlePath(std::move(bundlePath)) {}
  const std::string& BundlePath() const { return mBundlePath; }
  // The table's text for key; "<missing resource>" when the table lacks the key; nullopt
  // when there is no table or it cannot be read. The table is read at every call.
  std::optional<std::string> Lookup(const std::string& key) const;
  // The text with its markers filled from params (params[0] fills "::1").
  std::optional<std::string> Template(const std::string& key, const std::vector<std::string>& params) const;

 private:
  std::string mBundlePath;
};

// Replaces, for n = 1..9 in turn, every "::n" of text by params[n-1] (when given), searching on
// after each inserted text, so that a parameter holding a later marker is filled too.
std::string SubstituteParams(std::string text, const std::vector<std::string>& params);

// Appends UTF-8 text to bytes as UTF-16 units in this machine's byte order; what cannot be
// decoded becomes "?".
void AppendAsUTF16(const std::string& text, std::vector<uint8_t>* bytes);

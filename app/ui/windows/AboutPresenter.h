// What the About window shows and does, without widgets: the version line, the web-site button's
// title and whether it may be used, the address it opens and the build identifier shown on "R".
#pragma once
#include <QString>
#include <QUrl>
#include <optional>

// The build identifier the About window shows when "R" is pressed.
inline constexpr char kAboutBuildIdentifier[] = "V520-B1809";
// The bundle's information keys that hold the two web addresses.
inline constexpr char kWebsiteAddressKey[] = "BKWebsiteAddress";
inline constexpr char kDistributorWebsiteAddressKey[] = "BKDistributorWebsiteAddress";

struct AboutFacts {
  // The bundle's "CFBundleShortVersionString"; empty when it has none.
  QString shortVersion;
  // The user's first preferred language ("ja", "en-US", ...).
  QString firstLanguage;
  // Running from the product's boot disc or a Recovery system.
  bool bootedFromDiscOrRecovery = false;
  QString websiteAddress;
  QString distributorWebsiteAddress;
};

class AboutPresenter {
 public:
  explicit AboutPresenter(AboutFacts facts) : mFacts(std::move(facts)) {}

  // The facts of the running program: its bundle, the user's languages, the application
  // controller's environment test (false when there is no controller).
  static AboutFacts CurrentFacts();

  // The version label's text; nothing when the bundle names no version (the label keeps its own).
  std::optional<QString> VersionText() const;
  QString WebsiteButtonTitle() const;
  bool WebsiteButtonEnabled() const { return !mFacts.bootedFromDiscOrRecovery; }
  // The address the web-site button opens, percent-escaped as UTF-8; invalid when the bundle
  // names none.
  QUrl WebsiteUrl() const;
  // The build label's text for a typed key: the build identifier for "R" or "r", else nothing
  // (the key is not the window's).
  static std::optional<QString> BuildTextForKey(const QString& keyText);

 private:
  bool UsesDistributor() const;
  AboutFacts mFacts;
};

// What the maker's About window shows and opens, without widgets.
#pragma once
#include <QString>
#include <QUrl>
#include <optional>

// The bundle's information keys of the two web sites and of the distributor's button title.
inline constexpr char kMakerWebsiteAddressKey[] = "BKWebsiteAddress";
inline constexpr char kMakerDistributorWebsiteAddressKey[] = "BKDistributorWebsiteAddress";
inline constexpr char kMakerDistributorTitleKey[] = "BKDistributorWebsiteTitle";

struct MakerAboutFacts {
  QString shortVersion;  // "CFBundleShortVersionString"; empty when absent
  QString firstLanguage;  // the user's first preferred language
  QString websiteAddress;
  QString distributorWebsiteAddress;
  QString distributorTitle;  // the button's title for Japanese users; empty: a neutral one
};

class MakerAboutPresenter {
 public:
  explicit MakerAboutPresenter(MakerAboutFacts facts) : mFacts(std::move(facts)) {}
  // The running program's bundle and the user's languages.
  static MakerAboutFacts CurrentFacts();

  std::optional<QString> VersionText() const;
  QString WebsiteButtonTitle() const;
  // The address the button opens, percent-escaped as UTF-8; invalid when the bundle names none.
  QUrl WebsiteUrl() const;

 private:
  bool UsesDistributor() const;
  MakerAboutFacts mFacts;
};

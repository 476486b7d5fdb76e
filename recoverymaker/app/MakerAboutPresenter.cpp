// The maker's About window's decisions.
#include "MakerAboutPresenter.h"

#include <QCoreApplication>
#include <QLocale>

#include "common/MainBundle.h"

// A key missing from the bundle is expected to arrive as an empty string, which is what the
// methods below test for.
MakerAboutFacts MakerAboutPresenter::CurrentFacts() {
  MakerAboutFacts facts;
  facts.shortVersion = QString::fromStdString(MainBundleInfoString("CFBundleShortVersionString"));
  const QStringList languages = QLocale::system().uiLanguages();
  // QStringList::first() must not be called on an empty list; without a language the field stays
  // empty and the maker's own site is used.
  if (!languages.isEmpty()) facts.firstLanguage = languages.first();
  facts.websiteAddress = QString::fromStdString(MainBundleInfoString(kMakerWebsiteAddressKey));
  facts.distributorWebsiteAddress = QString::fromStdString(MainBundleInfoString(kMakerDistributorWebsiteAddressKey));
  facts.distributorTitle = QString::fromStdString(MainBundleInfoString(kMakerDistributorTitleKey));
  return facts;
}

// Matches "ja", "ja-JP" and "ja_JP". The separator is part of the test so that another code
// starting with the same letters, such as "jam", does not match.
bool MakerAboutPresenter::UsesDistributor() const {
  const QString& language = mFacts.firstLanguage;
  return language == "ja" || language.startsWith("ja-") || language.startsWith("ja_");
}

std::optional<QString> MakerAboutPresenter::VersionText() const {
  if (mFacts.shortVersion.isEmpty()) return std::nullopt;
  return mFacts.shortVersion;
}

// A distributor without a title in the bundle still gets a button, with a neutral text.
QString MakerAboutPresenter::WebsiteButtonTitle() const {
  if (UsesDistributor()) {
    if (!mFacts.distributorTitle.isEmpty()) return mFacts.distributorTitle;
    return QCoreApplication::translate("Localizable", "Visit the Distributor's Website");
  }
  return QCoreApplication::translate("Localizable", "Visit the Zarvex Website");
}

QUrl MakerAboutPresenter::WebsiteUrl() const {
  // There is no fallback from one address to the other: if the chosen one is empty the URL is
  // invalid and the window's button opens nothing.
  const QString address = UsesDistributor() ? mFacts.distributorWebsiteAddress : mFacts.websiteAddress;
  if (address.isEmpty()) return QUrl();
  // Reserved URL characters are excluded from escaping so that the address keeps its structure.
  // The percent sign is not excluded, so the bundle must hold the address unescaped: "a%20b" would
  // become "a%2520b".
  const QByteArray escaped = QUrl::toPercentEncoding(address, "!#$&'()*+,/:;=?@[]~");
  return QUrl::fromEncoded(escaped, QUrl::StrictMode);
}

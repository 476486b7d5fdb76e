// The About window's decisions.
#include "AboutPresenter.h"

#include <QCoreApplication>
#include <QLocale>

#include "app/core/PlixAppController.h"
#include "common/MainBundle.h"

// Turns a snapshot of facts about the program into what the About window shows and opens.
// CurrentFacts gathers the snapshot from the bundle, the system's languages and the application
// controller, and the presenter then answers from its stored copy. The first language decides both
// the button's title and its address, through UsesDistributor, so the two agree.
AboutFacts AboutPresenter::CurrentFacts() {
  AboutFacts facts;
  facts.shortVersion = QString::fromStdString(MainBundleInfoString("CFBundleShortVersionString"));
  const QStringList languages = QLocale::system().uiLanguages();
  if (!languages.isEmpty()) facts.firstLanguage = languages.first();
  if (PlixAppController* controller = PlixAppController::SharedAppController())
    facts.bootedFromDiscOrRecovery = controller->BootedFromDiscOrRHD();
  facts.websiteAddress = QString::fromStdString(MainBundleInfoString(kWebsiteAddressKey));
  facts.distributorWebsiteAddress = QString::fromStdString(MainBundleInfoString(kDistributorWebsiteAddressKey));
  return facts;
}

bool AboutPresenter::UsesDistributor() const {
  // "ja" alone or with a region ("ja-JP", "ja_JP").
  const QString& language = mFacts.firstLanguage;
  // Testing for "ja" as a bare prefix would also accept longer language codes such as "jav".
  return language == "ja" || language.startsWith("ja-") || language.startsWith("ja_");
}

std::optional<QString> AboutPresenter::VersionText() const {
  if (mFacts.shortVersion.isEmpty()) return std::nullopt;
  return mFacts.shortVersion;
}

QString AboutPresenter::WebsiteButtonTitle() const {
  if (UsesDistributor()) return QCoreApplication::translate("AboutWindow", "Visit the Distributor's Website");
  return QCoreApplication::translate("AboutWindow", "Visit the Zarvex Website");
}

QUrl AboutPresenter::WebsiteUrl() const {
  const QString address = UsesDistributor() ? mFacts.distributorWebsiteAddress : mFacts.websiteAddress;
  if (address.isEmpty()) return QUrl();
  // Characters outside ASCII, blanks and percent signs are escaped; the address's delimiters stay.
  const QByteArray escaped = QUrl::toPercentEncoding(address, "!#$&'()*+,/:;=?@[]~");
  return QUrl::fromEncoded(escaped, QUrl::StrictMode);
}

std::optional<QString> AboutPresenter::BuildTextForKey(const QString& keyText) {
  if (keyText == "R" || keyText == "r") return QString::fromLatin1(kAboutBuildIdentifier);
  return std::nullopt;
}

// The maker's application object shows one alert per exception and ends the program unless the
// alert lets the user continue; it opens the manual and the About window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "MakerAboutWindow.h"
#include "MakerAppTestSupport.h"

namespace {

TEST(MakerApplication, AlertEndsTheProgramExceptForTheApplicationOnTheDestination) {
  auto* app = makertest::EnsureApplication();
  makertest::AlertAnswerer answerer;
  // Continue: the program goes on.
  EXPECT_FALSE(app->DisplayException(6008, 6000, std::string("FLASH")));
  EXPECT_FALSE(app->QuitRequested());
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].buttons, std::vector<QString>{"Continue"});
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Warning);

  // An exception escaping an event handler ends in its alert and the end of the event loop.
  QObject target;
  QTimer::singleShot(0, &target, [] { RaiseAppError(5007, 6003, 0); });
  QTimer::singleShot(5000, &target, [] { QCoreApplication::exit(99); });  // a guard only
  EXPECT_EQ(app->exec(), 0);
  EXPECT_TRUE(app->QuitRequested());
  ASSERT_EQ(answerer.seen.size(), 2u);
  EXPECT_EQ(answerer.seen[1].info, "If you report this, please mention the error codes 5007, 6003.");
  EXPECT_EQ(answerer.seen[1].buttons, std::vector<QString>{"Quit"});
  EXPECT_EQ(answerer.seen[1].icon, QMessageBox::Critical);
}

TEST(MakerApplication, MissingManualIsReportedAsCode5009) {
  auto* app = makertest::EnsureApplication();
  makertest::AlertAnswerer answerer;
  bool opened = false;
  app->SetHelpOpenerForTesting([&](const QUrl&) { return opened = true; });
  try {
    app->ShowHelp();
    FAIL() << "a missing manual must raise";
  } catch (const AppException& e) {
    ASSERT_TRUE(e.appError);
    EXPECT_EQ(e.appError->code, 5009);
    app->ReportException(e);
  }
  EXPECT_FALSE(opened);
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message, "An unexpected error has occurred.");
  EXPECT_TRUE(answerer.seen[0].info.startsWith("If you report this, please mention the error codes 5009 : "));
}

TEST(MakerAboutWindow, ShowsVersionAndOpensTheSiteOfTheUsersLanguage) {
  makertest::EnsureApplication();
  struct Case {
    const char* language;
    const char* title;
    const char* url;
  };
  const Case cases[] = {
      {"en-US", "Visit the Zarvex Website", "https://www.example.com/br%C3%AFndle%20wick/"},
      {"ja-JP", "Distributor title", "https://www.example.jp/x/"},
      {"ja", "Distributor title", "https://www.example.jp/x/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    MakerAboutFacts facts{"5.2", c.language, QString::fromUtf8("https://www.example.com/brïndle wick/"),
                          "https://www.example.jp/x/", "Distributor title"};
    std::vector<QUrl> opened;
    MakerAboutWindow::SetUrlOpenerForTesting([&](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    MakerAboutWindow* window = MakerAboutWindow::ShowAboutWindow(facts);
    // One window at most.
    EXPECT_EQ(MakerAboutWindow::ShowAboutWindow(facts), window);
    EXPECT_EQ(window->VersionLabel()->text(), "5.2");
    EXPECT_EQ(window->VisitWebsiteButton()->text(), c.title);
    EXPECT_TRUE(window->VisitWebsiteButton()->isEnabled());
    window->VisitWebsiteButton()->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toEncoded().toStdString(), c.url);
    // Closing releases it; the next request makes a new one.
    QPointer<MakerAboutWindow> closed = window;
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(MakerAboutWindow::OpenInstance(), nullptr);
  }
}

TEST(MakerAboutWindow, NeutralDistributorTitleWhenTheBundleNamesNone) {
  makertest::EnsureApplication();
  const MakerAboutPresenter presenter(MakerAboutFacts{"", "ja", "", "", ""});
  EXPECT_EQ(presenter.WebsiteButtonTitle(), "Visit the Distributor's Website");
  EXPECT_FALSE(presenter.VersionText());
  EXPECT_FALSE(presenter.WebsiteUrl().isValid());
  // The running program's facts come from the maker's bundle.
  const MakerAboutFacts facts = MakerAboutPresenter::CurrentFacts();
  EXPECT_EQ(facts.shortVersion, "5.2");
  EXPECT_EQ(facts.distributorTitle, "Visit the Distributor's Website");
}

}  // namespace

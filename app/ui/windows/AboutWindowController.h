// The About window: the application's version and build and a button that opens the maker's web
// site. At most one exists; it deletes itself when closed.
#pragma once
#include <QDialog>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>

#include "AboutPresenter.h"

namespace Ui {
class AboutWindow;
}
class QLabel;
class QPushButton;
class QToolButton;

class AboutWindowController : public QDialog {
  Q_OBJECT
 public:
  // Makes the window when none is open (with the running program's facts) and brings it to the
  // front; returns it.
  static AboutWindowController* ShowAboutWindow();
  // The same with the given facts (tests).
  static AboutWindowController* ShowAboutWindow(const AboutFacts& facts);
  // The open window, or null.
  static AboutWindowController* OpenInstance();

  // Where addresses go: the desktop's opener unless replaced (tests).
  using UrlOpener = std::function<bool(const QUrl&)>;
  static void SetUrlOpenerForTesting(UrlOpener opener);

  ~AboutWindowController() override;

  QLabel* VersionLabel() const;
  QLabel* BuildLabel() const;
  QPushButton* VisitWebsiteButton() const;
  QToolButton* SystemInfoButton() const;

 public slots:
  void VisitWebsite();
  // Opens the system information window only while Alt is held.
  void ShowSystemInfo(Qt::KeyboardModifiers modifiers);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  explicit AboutWindowController(const AboutFacts& facts);
  std::unique_ptr<Ui::AboutWindow> mUi;
  AboutPresenter mPresenter;
};

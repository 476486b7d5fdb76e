// The maker's About window: its version and a button that opens the maker's web site. At most
// one exists; it deletes itself when closed and the next request makes a new one.
#pragma once
#include <QDialog>
#include <QUrl>
#include <functional>
#include <memory>

#include "MakerAboutPresenter.h"

namespace Ui {
class MakerAboutWindow;
}
class QLabel;
class QPushButton;

class MakerAboutWindow : public QDialog {
  Q_OBJECT
 public:
  static MakerAboutWindow* ShowAboutWindow();
  static MakerAboutWindow* ShowAboutWindow(const MakerAboutFacts& facts);
  static MakerAboutWindow* OpenInstance();

  using UrlOpener = std::function<bool(const QUrl&)>;
  // Where addresses go: the desktop's opener unless replaced (tests).
  static void SetUrlOpenerForTesting(UrlOpener opener);

  ~MakerAboutWindow() override;
  QLabel* VersionLabel() const;
  QPushButton* VisitWebsiteButton() const;

 public slots:
  void VisitWebsite();

 private:
  explicit MakerAboutWindow(const MakerAboutFacts& facts);
  std::unique_ptr<Ui::MakerAboutWindow> mUi;
  MakerAboutPresenter mPresenter;
};

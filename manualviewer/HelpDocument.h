// One open PDF: a window showing one page at a time as an image in a scroll view, with
// previous and next buttons, the page field and the zoom pop-up. The page is drawn afresh at
// the zoomed size every time it is shown; no drawn page is kept beyond the one on screen.
#pragma once
#include <QMainWindow>
#include <QString>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPdfDocument;
class QPushButton;
class QScrollArea;

class HelpDocument : public QMainWindow {
  Q_OBJECT
 public:
  // Opens the PDF at path: the document, or null with *error saying in words why not (not a
  // PDF, damaged, protected by a password, no pages), the reader's code beside the words.
  static std::unique_ptr<HelpDocument> Open(const QString& path, QString* error);
  ~HelpDocument() override;

  // Shows the window as it opens: 100 percent, page 1, as large as the page and screen allow,
  // scrolled to the top of the page.
  void ShowWindow();

  // Actions of the buttons, the page field and the zoom pop-up.
  void PreviousPage();
  void NextPage();
  void ChangePageNumber();
  void ChangeZoom();

  // The page shown, from 0; always within the document's pages.
  int CurrentPageNumber() const { return mCurrentPageNumber; }
  void SetCurrentPageNumber(int64_t page);
  double ZoomFactor() const { return mZoomFactor; }
  void SetZoomFactor(double factor);
  int PageCount() const;
  QString FilePath() const { return mFilePath; }

  // The widgets, for the menus and for tests that look at the real window.
  QLabel* PageView() const { return mPageView; }
  QLineEdit* PageNumberField() const { return mPageNumberField; }
  QComboBox* ZoomPopUp() const { return mZoomPopUp; }
  QPushButton* NextPageButton() const { return mNextPageButton; }
  QPushButton* PreviousPageButton() const { return mPreviousPageButton; }
  QScrollArea* ScrollView() const { return mScrollView; }

 signals:
  // The window was closed; the document is finished.
  void Closed(HelpDocument* document);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  HelpDocument(std::unique_ptr<QPdfDocument> pdf, const QString& path);
  // Draws the current page at the zoom and sets the window's largest size from it.
  void RefreshImageView();
  // What the window adds around the page: everything but the scroll view's viewport.
  QSize ChromeSize() const;

  std::unique_ptr<QPdfDocument> mPdf;
  QString mFilePath;
  int mCurrentPageNumber = 0;
  double mZoomFactor = 1.0;
  // Pages that could not be drawn and were logged once.
  std::vector<bool> mLoggedPages;

  QLabel* mPageView = nullptr;
  QScrollArea* mScrollView = nullptr;
  QWidget* mButtonRow = nullptr;
  QLineEdit* mPageNumberField = nullptr;
  QComboBox* mZoomPopUp = nullptr;
  QPushButton* mNextPageButton = nullptr;
  QPushButton* mPreviousPageButton = nullptr;
};

// One open PDF and its window.
#include "HelpDocument.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QtPdf/QPdfDocument>

#include "HelpLayout.h"
#include "core/Log.h"

namespace {

// The window never shrinks below this.
constexpr int kMinimumWindowWidth = 360;
constexpr int kMinimumWindowHeight = 240;

// The sentence becomes the %2 part of the message in Open. Errors without a sentence of their own
// share the default, and the number shown with it still tells them apart.
QString OpenErrorText(QPdfDocument::Error error) {
  switch (error) {
    case QPdfDocument::Error::FileNotFound:
      return QObject::tr("The file cannot be found or cannot be read.");
    case QPdfDocument::Error::InvalidFileFormat:
      return QObject::tr("It is not a PDF document, or it is damaged.");
    case QPdfDocument::Error::IncorrectPassword:
      return QObject::tr("It is protected by a password, which this viewer does not ask for.");
    case QPdfDocument::Error::UnsupportedSecurityScheme:
      return QObject::tr("It is protected in a way this viewer cannot read.");
    default:
      return QObject::tr("The PDF reader could not read it.");
  }
}

// File names and translated text pass through here before they reach the log.
std::string LogText(const QString& text) { return EscapeLogText(text.toUtf8().constData()); }

}  // namespace

// The only gate before the constructor here: a document gets past it only when it loaded without
// error and has at least one page, which the page clamping and the per-page flags rely on.
std::unique_ptr<HelpDocument> HelpDocument::Open(const QString& path, QString* error) {
  auto pdf = std::make_unique<QPdfDocument>(nullptr);
  // A page tree with pages the reader cannot load still opens (its status says so, without an
  // error): those pages are shown empty.
  const QPdfDocument::Error loaded = pdf->load(path);
  // An empty reason means success. A document with no pages is refused although its code is still
  // that of Error::None.
  QString reason;
  int code = static_cast<int>(loaded);
  if (loaded != QPdfDocument::Error::None) {
    reason = OpenErrorText(loaded);
  } else if (pdf->pageCount() <= 0) {
    reason = QObject::tr("It has no pages.");
  }
  if (!reason.isEmpty()) {
    const QString name = QFileInfo(path).fileName();
    // The caller may pass null for error; the log line is written either way.
    if (error) {
      *error = QObject::tr("The document \u201c%1\u201d could not be opened. %2 (PDF reader error %3)")
                   .arg(name, reason)
                   .arg(code);
    }
    WriteLogMessage("Could not open %s: %s (PDF reader error %d)", LogText(path).c_str(), LogText(reason).c_str(),
                    code);
    return nullptr;
  }
  return std::unique_ptr<HelpDocument>(new HelpDocument(std::move(pdf), path));
}

// The flags are sized through mPdf because pdf has already been moved from, so mPdf must stay
// declared before mLoggedPages: members are initialised in declaration order.
HelpDocument::HelpDocument(std::unique_ptr<QPdfDocument> pdf, const QString& path)
    : mPdf(std::move(pdf)), mFilePath(path), mLoggedPages(static_cast<size_t>(mPdf->pageCount()), false) {
  setWindowTitle(QFileInfo(path).fileName());
  setMinimumSize(kMinimumWindowWidth, kMinimumWindowHeight);

  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  mPageView = new QLabel;
  mPageView->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  mPageView->setBackgroundRole(QPalette::Base);
  mPageView->setAutoFillBackground(true);
  mScrollView = new QScrollArea;
  mScrollView->setBackgroundRole(QPalette::Base);
  mScrollView->viewport()->setStyleSheet(QStringLiteral("background: white"));
  mScrollView->setWidget(mPageView);
  // The label keeps the fixed size RefreshImageView gives it; a resizable widget would be fitted
  // to the viewport instead of scrolling at the page's size.
  mScrollView->setWidgetResizable(false);
  mScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mScrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The stretch factor gives spare height to the page, while the button row keeps its own.
  column->addWidget(mScrollView, 1);

  mButtonRow = new QWidget;
  auto* bar = new QHBoxLayout(mButtonRow);
  bar->setContentsMargins(8, 6, 8, 6);
  mPreviousPageButton = new QPushButton(tr("Previous"));
  mNextPageButton = new QPushButton(tr("Next"));
  mPageNumberField = new QLineEdit;
  mPageNumberField->setMaximumWidth(70);
  mPageNumberField->setAlignment(Qt::AlignRight);
  auto* ofPages = new QLabel(tr("of %1").arg(mPdf->pageCount()));
  mZoomPopUp = new QComboBox;
  // The tag is stored as the item's data, so the choice is read back by tag and not from the text;
  // a factor of 0.5 would read "50 %".
  for (int tag = 0; tag < kZoomTagCount; ++tag) {
    mZoomPopUp->addItem(tr("%1 %").arg(ZoomFactorForTag(tag) * 100.0), tag);
  }
  bar->addWidget(mPreviousPageButton);
  bar->addWidget(mNextPageButton);
  bar->addSpacing(12);
  bar->addWidget(new QLabel(tr("Page")));
  bar->addWidget(mPageNumberField);
  bar->addWidget(ofPages);
  bar->addStretch(1);
  bar->addWidget(new QLabel(tr("Zoom")));
  bar->addWidget(mZoomPopUp);
  column->addWidget(mButtonRow);
  setCentralWidget(central);

  connect(mPreviousPageButton, &QPushButton::clicked, this, &HelpDocument::PreviousPage);
  connect(mNextPageButton, &QPushButton::clicked, this, &HelpDocument::NextPage);
  // Sent on Return and also when the field loses focus after an edit, so a typed number takes
  // effect without Return.
  connect(mPageNumberField, &QLineEdit::editingFinished, this, &HelpDocument::ChangePageNumber);
  // activated is sent for a user's choice only, so selecting the default entry below does not run
  // ChangeZoom; the first drawing uses the starting value of mZoomFactor.
  connect(mZoomPopUp, &QComboBox::activated, this, &HelpDocument::ChangeZoom);

  // Select 100 percent and show page 1.
  mZoomPopUp->setCurrentIndex(mZoomPopUp->findData(kDefaultZoomTag));
  // Has to come last: it writes to the field and both buttons, and the redraw measures the button
  // row and the scroll view.
  SetCurrentPageNumber(0);
}

// Defined here, where QPdfDocument is a complete type, as destroying mPdf requires.
HelpDocument::~HelpDocument() = default;

int HelpDocument::PageCount() const { return mPdf->pageCount(); }

void HelpDocument::ShowWindow() {
  // Measured again because the controller adds the menus after construction, and the maximum set
  // by the constructor did not include their bar.
  RefreshImageView();
  // Grow towards the largest size just set.
  resize(maximumSize());
  show();
  mScrollView->verticalScrollBar()->setValue(0);
  mScrollView->horizontalScrollBar()->setValue(0);
  raise();
  activateWindow();
}

// Widened before the subtraction so the step cannot overflow; from page 0 it passes -1 and leaves
// the clamping to SetCurrentPageNumber.
void HelpDocument::PreviousPage() { SetCurrentPageNumber(int64_t(mCurrentPageNumber) - 1); }

void HelpDocument::NextPage() { SetCurrentPageNumber(int64_t(mCurrentPageNumber) + 1); }

// Whatever was typed, SetCurrentPageNumber writes the field anew, so it ends up showing the page
// really displayed.
void HelpDocument::ChangePageNumber() {
  SetCurrentPageNumber(PageIndexForFieldText(mPageNumberField->text().toStdString(), PageCount()));
}

void HelpDocument::ChangeZoom() {
  // With nothing selected the data is invalid, and the default zoom is used.
  const QVariant tag = mZoomPopUp->currentData();
  SetZoomFactor(ZoomFactorForTag(tag.isValid() ? tag.toInt() : kDefaultZoomTag));
}

void HelpDocument::SetCurrentPageNumber(int64_t page) {
  // Every route (buttons, keys, the field, callers) lands within the document's pages.
  mCurrentPageNumber = ClampPageIndex(page, PageCount());
  // Indexes start at 0 and the field at 1. In a three-page document index 0 disables Previous and
  // index 2 disables Next; with a single page both are disabled.
  mPageNumberField->setText(QString::number(mCurrentPageNumber + 1));
  mPreviousPageButton->setEnabled(mCurrentPageNumber != 0);
  mNextPageButton->setEnabled(mCurrentPageNumber < PageCount() - 1);
  RefreshImageView();
}

void HelpDocument::SetZoomFactor(double factor) {
  mZoomFactor = factor;
  RefreshImageView();
}

// With a 15-pixel scroll bar, a 1-pixel frame, a 40-pixel button row and a 25-pixel menu bar this
// gives 17 by 82. Size hints are used because they are available before the window has been laid
// out.
QSize HelpDocument::ChromeSize() const {
  // The scroll view's frame for a content size: the content, both scroll bars and the frame ...
  const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, mScrollView);
  const int frame = 2 * mScrollView->frameWidth();
  // ... plus what the window holds above and below it: the menu bar and the button row.
  int beside = mButtonRow->sizeHint().height();
  if (menuWidget()) beside += menuWidget()->sizeHint().height();
  return QSize(scrollBar + frame, scrollBar + frame + beside);
}

void HelpDocument::RefreshImageView() {
  const QSize size = RenderSizeForPage(mPdf->pagePointSize(mCurrentPageNumber), mZoomFactor);
  // The page's old image goes before the new one is drawn: one page's pixels at a time.
  mPageView->setPixmap(QPixmap());
  QImage image;
  // An empty size skips the drawing and leaves the image null, so it is handled below like a
  // failed one.
  if (!size.isEmpty()) image = mPdf->render(mCurrentPageNumber, size);
  if (image.isNull()) {
    const size_t index = static_cast<size_t>(mCurrentPageNumber);
    // One log line per page and document, however often paging or zooming draws it again.
    if (index < mLoggedPages.size() && !mLoggedPages[index]) {
      mLoggedPages[index] = true;
      WriteLogMessage("Page %d of %s could not be drawn; it is shown empty.", mCurrentPageNumber + 1,
                      LogText(mFilePath).c_str());
    }
    if (!size.isEmpty()) {
      // A page that has a size but no picture becomes a white sheet of that size, so the layout
      // stays as it would be.
      image = QImage(size, QImage::Format_RGB32);
      image.fill(Qt::white);
    }
  }
  // Worked out before the image is moved into the pixmap. Without any image the label shrinks to 1
  // by 1.
  const QSize shown = image.isNull() ? QSize(1, 1) : image.size();
  if (!image.isNull()) mPageView->setPixmap(QPixmap::fromImage(std::move(image)));
  mPageView->setFixedSize(shown);

  QSize available;
  // Without a screen, available stays an invalid size and is passed on as such.
  if (QScreen* screen = this->screen()) available = screen->availableGeometry().size();
  // The limit follows the page and zoom in use. A smaller page can shrink the window, but a larger
  // one only raises the limit, since resizing up to it happens in ShowWindow alone.
  setMaximumSize(MaximumWindowSize(shown, ChromeSize(), minimumSize(), available));
  mPageView->update();
}

void HelpDocument::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // Runs after the base class has decided whether to accept the close, and as the last step,
  // because the receiver gives up the document in response.
  if (event->isAccepted()) emit Closed(this);
}

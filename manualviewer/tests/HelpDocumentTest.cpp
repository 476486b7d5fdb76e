// A document's window on the offscreen platform: page buttons, the page field, the zoom as
// seen in the drawn page, the window's largest size, and the files it refuses.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "GuiTestSupport.h"
#include "HelpDocument.h"
#include "HelpLayout.h"
#include "PdfFixtures.h"
#include "SharedLogCapture.h"
#include "TempDir.h"

namespace {

using helptest::kBlockColour;

// Each test writes a PDF into a temporary folder, opens it as a HelpDocument and reads the result
// from the real widgets. Well-formed files come from a PDF writer; damaged, locked or oversized
// ones are written as raw bytes. Actions are called directly, so tests do not depend on clicks or
// key presses, and drawing can be checked without showing the window.
class HelpDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { guitest::EnsureApplication(); }

  // A failed open is recorded here but null is still returned, so callers assert on the result
  // before using it.
  std::unique_ptr<HelpDocument> OpenOrFail(const std::string& path) {
    QString error;
    std::unique_ptr<HelpDocument> document = HelpDocument::Open(QString::fromStdString(path), &error);
    EXPECT_TRUE(document) << error.toStdString();
    return document;
  }
  std::string WriterPdf(const std::string& name, const std::vector<QSizeF>& pages, bool block = false) {
    std::string path = mDir / name;
    helptest::WriteWriterPdf(path, pages, block);
    return path;
  }
  std::string BytesFile(const std::string& name, const std::string& bytes) {
    std::string path = mDir / name;
    bwtest::WriteFileBytes(path, bytes);
    return path;
  }

  bwtest::TempDir mDir;
};

// The bounding box of the colour block's pixels in the drawn page.
QRect BlockPixels(const QImage& page) {
  // Starts as a null rectangle, which a union ignores, so the first matching pixel becomes the
  // box. Without a match the width and height stay 0.
  QRect box;
  // This format stores one QRgb per pixel, which the cast of the scan line below relies on.
  const QImage image = page.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QColor c(row[x]);
      // The tolerance on each channel takes in small colour changes from drawing and scaling.
      if (std::abs(c.red() - kBlockColour.red()) < 24 && std::abs(c.green() - kBlockColour.green()) < 24 &&
          std::abs(c.blue() - kBlockColour.blue()) < 24) {
        box |= QRect(x, y, 1, 1);
      }
    }
  }
  return box;
}

TEST_F(HelpDocumentTest, OnePageDocumentDisablesBothPageButtons) {
  auto document = OpenOrFail(WriterPdf("one.pdf", {{300, 400}}));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->PageCount(), 1);
  EXPECT_FALSE(document->PreviousPageButton()->isEnabled());
  EXPECT_FALSE(document->NextPageButton()->isEnabled());
  EXPECT_EQ(document->PageNumberField()->text(), "1");
}

TEST_F(HelpDocumentTest, PageFieldAndButtonsStayWithinThePages) {
  auto document = OpenOrFail(WriterPdf("three.pdf", {{300, 400}, {500, 300}, {200, 200}}));
  ASSERT_TRUE(document);
  document->ShowWindow();
  // The field counts from 1 and the index from 0: "0" gives -1 and is raised to the first page,
  // while "999" gives 998 and is lowered to index 2.
  const struct {
    const char* typed;
    int page;  // from 1
  } cases[] = {{"0", 1}, {"-3", 1}, {"1", 1}, {"2", 2}, {"999", 3}};
  for (const auto& c : cases) {
    // Starting from the middle page makes a move to either end visible.
    document->SetCurrentPageNumber(1);
    document->PageNumberField()->setText(c.typed);
    document->ChangePageNumber();
    EXPECT_EQ(document->CurrentPageNumber() + 1, c.page) << c.typed;
    // The field is rewritten with the page reached, so "999" turns into "3".
    EXPECT_EQ(document->PageNumberField()->text().toInt(), c.page) << c.typed;
  }

  // At the last page Next stays put and is disabled; at the first, Previous.
  document->SetCurrentPageNumber(2);
  EXPECT_FALSE(document->NextPageButton()->isEnabled());
  EXPECT_TRUE(document->PreviousPageButton()->isEnabled());
  // Called directly, since a disabled button would not pass a click on; the action has to hold the
  // limit by itself.
  document->NextPage();
  EXPECT_EQ(document->CurrentPageNumber(), 2);
  document->SetCurrentPageNumber(0);
  document->PreviousPage();
  EXPECT_EQ(document->CurrentPageNumber(), 0);
  EXPECT_FALSE(document->PreviousPageButton()->isEnabled());
  EXPECT_TRUE(document->NextPageButton()->isEnabled());
  // Any other route lands within the pages too.
  document->SetCurrentPageNumber(-7);
  EXPECT_EQ(document->CurrentPageNumber(), 0);
  // The low 32 bits of this number are all zero. Cut down to int before the range check it would
  // land on the first page instead of the last.
  document->SetCurrentPageNumber(int64_t(1) << 33);
  EXPECT_EQ(document->CurrentPageNumber(), 2);

  // Each page is drawn at its own size.
  document->SetCurrentPageNumber(1);
  // At 100 percent a point is a pixel, so the page of 500 x 300 points gives a view of the same
  // numbers.
  EXPECT_EQ(document->PageView()->size(), QSize(500, 300));
}

TEST_F(HelpDocumentTest, ZoomScalesTheDrawnPage) {
  auto document = OpenOrFail(WriterPdf("block.pdf", {{300, 300}}, true));
  ASSERT_TRUE(document);
  document->ShowWindow();
  QComboBox* zoom = document->ZoomPopUp();
  ASSERT_EQ(zoom->count(), kZoomTagCount);
  EXPECT_EQ(zoom->currentData().toInt(), kDefaultZoomTag);
  for (int index = 0; index < zoom->count(); ++index) {
    const int tag = zoom->itemData(index).toInt();
    const double factor = ZoomFactorForTag(tag);
    zoom->setCurrentIndex(index);
    // Selecting an item from code stands in for the user's choice; the action is then called
    // explicitly and reads the selected tag.
    document->ChangeZoom();
    EXPECT_DOUBLE_EQ(document->ZoomFactor(), factor);
    // Grabs the widget as it is painted, so the check covers what is seen on screen and not just
    // the stored pixmap. At 1.25 the width should be 375 pixels, with one pixel allowed for
    // rounding.
    const QImage shown = document->PageView()->grab().toImage();
    EXPECT_NEAR(shown.width(), 300 * factor, 1) << "tag " << tag;
    const QRect block = BlockPixels(shown);
    EXPECT_NEAR(block.width(), helptest::kBlockWidth * factor, 2) << "tag " << tag;
    EXPECT_NEAR(block.height(), helptest::kBlockHeight * factor, 2) << "tag " << tag;
    EXPECT_NEAR(block.left(), helptest::kBlockX * factor, 2) << "tag " << tag;
    if (tag == 6) shown.save(QString::fromStdString(mDir / "zoom-400.png"));
  }
}

TEST_F(HelpDocumentTest, MaximumSizeStaysBetweenTheMinimumAndTheScreen) {
  auto document = OpenOrFail(WriterPdf("large.pdf", {{400, 500}}));
  ASSERT_TRUE(document);
  document->ShowWindow();
  const QSize screen = document->screen()->availableGeometry().size();
  document->SetZoomFactor(4.0);
  // Makes sure the case is a real one: 400 points at 400 percent are 1600 pixels, and the limits
  // below mean something only if that exceeds the screen.
  ASSERT_GT(document->PageView()->width(), screen.width());
  EXPECT_LE(document->maximumWidth(), screen.width());
  EXPECT_LE(document->maximumHeight(), screen.height());
  EXPECT_LE(document->width(), screen.width());

  auto small = OpenOrFail(WriterPdf("small.pdf", {{100, 80}}));
  ASSERT_TRUE(small);
  small->ShowWindow();
  // The page shrinks to 25 x 20 pixels, so the window's minimum has to win over the page size.
  small->SetZoomFactor(0.25);
  EXPECT_GE(small->maximumWidth(), small->minimumWidth());
  EXPECT_GE(small->maximumHeight(), small->minimumHeight());
  // A page that fits sets the largest size to the page and the window around it.
  small->SetZoomFactor(1.0);
  auto fits = OpenOrFail(WriterPdf("fits.pdf", {{500, 400}}));
  ASSERT_TRUE(fits);
  fits->ShowWindow();
  // Above 500 because the window adds its own parts around the page, below 600 because the limit
  // follows the page and not the screen.
  EXPECT_GT(fits->maximumWidth(), 500);
  EXPECT_LT(fits->maximumWidth(), 600);
}

TEST_F(HelpDocumentTest, UnreadableFilesFailToOpenWithAMessage) {
  const std::string good = WriterPdf("good.pdf", {{300, 400}, {300, 400}, {300, 400}});
  // Half of a good file lacks its end, where a PDF keeps the table its reader starts from.
  const std::string bytes = bwtest::ReadFileBytes(good);
  const struct {
    const char* name;
    std::string path;
    const char* words;
  } cases[] = {
      {"not a PDF", BytesFile("text.pdf", "This is a plain text file, not a document.\n"), "not a PDF"},
      {"empty", BytesFile("empty.pdf", ""), "not a PDF"},
      {"truncated", BytesFile("cut.pdf", bytes.substr(0, bytes.size() / 2)), "not a PDF"},
      {"password", BytesFile("locked.pdf", helptest::PasswordPdf()), "password"},
      {"no pages", BytesFile("nopages.pdf", helptest::PagesPdf(0, 612, 792)), "no pages"},
      {"missing", mDir / "absent.pdf", "cannot be found"},
  };
  for (const auto& c : cases) {
    QString error;
    EXPECT_FALSE(HelpDocument::Open(QString::fromStdString(c.path), &error)) << c.name;
    EXPECT_TRUE(error.contains(QLatin1String(c.words))) << c.name << ": " << error.toStdString();
    // Besides the plain words, each message must carry the reader's error code.
    EXPECT_TRUE(error.contains(QLatin1String("error"))) << c.name << ": " << error.toStdString();
  }
}

TEST_F(HelpDocumentTest, HugePagesAndManyPagesOpenWithTheDrawingCapped) {
  auto huge = OpenOrFail(BytesFile("huge.pdf", helptest::PagesPdf(1, 20000, 20000)));
  ASSERT_TRUE(huge);
  // Both zooms exceed the area limit. At 25 percent the page would be 5000 x 5000 pixels,
  // 25,000,000 against 16,777,216 allowed, so it is scaled down to 4096 x 4096.
  for (int tag : {0, 6}) {
    huge->SetZoomFactor(ZoomFactorForTag(tag));
    const QSize size = huge->PageView()->pixmap().size();
    EXPECT_LE(size.width(), kMaxRenderSide) << tag;
    EXPECT_LE(size.height(), kMaxRenderSide) << tag;
    EXPECT_LE(int64_t(size.width()) * size.height(), kMaxRenderPixels) << tag;
  }

  auto many = OpenOrFail(BytesFile("many.pdf", helptest::PagesPdf(10000, 200, 100)));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->PageCount(), 10000);
  many->PageNumberField()->setText("10000");
  many->ChangePageNumber();
  EXPECT_EQ(many->CurrentPageNumber(), 9999);
  EXPECT_EQ(many->PageView()->pixmap().size(), QSize(200, 100));
}

TEST_F(HelpDocumentTest, PageTheReaderCannotLoadShowsEmptyWithOneLogLine) {
  // Capturing begins before the file is opened, so a line logged while opening would be counted
  // too.
  bwtest::SharedLogCapture log("HelpDocumentTest");
  // The page tree claims two pages and holds one.
  auto document = OpenOrFail(BytesFile("short.pdf", helptest::PagesPdf(1, 300, 200, 2)));
  ASSERT_TRUE(document);
  ASSERT_EQ(document->PageCount(), 2);
  document->ShowWindow();
  document->NextPage();
  EXPECT_EQ(document->CurrentPageNumber(), 1);
  // Zooming and choosing the page again each draw it once more. With the first attempt that makes
  // three failures, of which only one may be logged.
  document->SetZoomFactor(2.0);
  document->SetCurrentPageNumber(1);
  const std::string text = log.Text();
  // The message counts pages from 1, so index 1 is reported as page 2.
  const std::string line = "Page 2 of " + (mDir / "short.pdf") + " could not be drawn";
  size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  // Searching from just past the first match finds a second copy of the line if there is one.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("Page 1 of"), std::string::npos) << text;
}

}  // namespace

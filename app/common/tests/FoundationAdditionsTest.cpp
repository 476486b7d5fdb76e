// Byte sizes, digit runs, suffix counts, Base64 with line lengths, byte prefixes, styled text,
// pop-up items with equal titles, dimmed images, and the application's own alert panel.
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>

#include "GuiTestSupport.h"
#include "common/FoundationAdditions.h"
#include "common/QFAlert.h"

namespace {

// Checks formatting, encoding, combo box, styled text and image helpers and the alert panel,
// mostly through tables of inputs and expected results. Tests that use widgets or styled documents
// first call guitest::EnsureApplication. The styled-text tests build their input with SizedFormat,
// and the point-size test reads documents back with Runs as pairs of text and size. The alert
// tests inspect shown panels through their accessors; the static call blocks until a button is
// clicked, so a timer queued beforehand does the clicking.
TEST(FoundationAdditions, ByteStringTable) {
  struct Case {
    uint64_t bytes;
    int32_t base1000;
    bool si;
    const char* text;
  };
  const Case cases[] = {
      {999, 1, false, "999 B"},          {1000, 1, false, "1.00 KB"},       {1024, 0, false, "1.00 KiB"},
      {1536, 0, false, "1.50 KiB"},      {5000000000000ULL, 1, false, "5.00 TB"},
      {1023, 0, false, "1023 B"},        {1000, 2, false, "1.00 KiB"},      {1000, 2, true, "1.00 KB"},
      {1048576, 0, true, "1.00 MB"},     {0, 1, false, "0 B"},              {1500000, 1, false, "1.50 MB"},
      {~0ULL, 0, false, "16777216.00 TiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateFormattedByteString(c.bytes, c.base1000, c.si).toStdString(), c.text) << c.bytes;
  }
  EXPECT_EQ(CreateFormattedByteString(1000).toStdString(), "1.00 KB");
}

TEST(FoundationAdditions, DigitsAndSuffixes) {
  // Digits from separate places are joined, not just the first run: 10 and 2011 give 102011.
  EXPECT_EQ(StringByTrimmingNonDigits("WD-10EZEX 2011").toStdString(), "102011");
  EXPECT_EQ(StringByTrimmingNonDigits("ST3500418AS-CC38").toStdString(), "350041838");
  EXPECT_EQ(StringByTrimmingNonDigits("no digits").toStdString(), "");
  struct Case {
    const char* text;
    const char* suffix;
    int64_t count;
  };
  // Repeats are counted from the end: "abcab" does not end in "abc", so the one at its start
  // counts for nothing. An empty suffix gives 0, although it would match without end.
  const Case cases[] = {{"abcabc", "abc", 2}, {"abcab", "abc", 0}, {"abc", "", 0},
                        {"xxx", "x", 3},      {"", "a", 0},        {"ab", "abc", 0}};
  for (const auto& c : cases) EXPECT_EQ(SuffixRepeatCount(c.text, c.suffix), c.count) << c.text << " " << c.suffix;
}

TEST(FoundationAdditions, Base64) {
  struct Case {
    const char* data;
    const char* text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  // Each pair is checked in both directions, covering two, one and no padding characters.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encoding(QByteArray(c.data)).toStdString(), c.text);
    EXPECT_EQ(DataWithBase64EncodedString(c.text), QByteArray(c.data));
  }
  EXPECT_EQ(DataWithBase64EncodedString(" Zm9v\nYm Fy\r\n"), QByteArray("foobar"));
  EXPECT_EQ(DataWithBase64EncodedString("Zg==Zm9v"), QByteArray("f"));  // the first '=' ends it
  EXPECT_EQ(DataWithBase64EncodedString(QString()), QByteArray());

  // 200 bytes make 67 groups, or 268 characters: three lines of 76 and a last one of 40. The loop
  // therefore leaves out the last line.
  QByteArray data(200, '\x5a');
  QString wrapped = Base64EncodingWithLineLength(data, 76);
  QStringList lines = wrapped.split(u'\n');
  ASSERT_GE(lines.size(), 3);
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76) << i;
  EXPECT_EQ(DataWithBase64EncodedString(wrapped), data);
  // Lines are the length rounded up to a multiple of four.
  EXPECT_EQ(Base64EncodingWithLineLength(QByteArray(9, 'a'), 5).split(u'\n')[0].size(), 8);
  // No break after the last group unless the line was full there.
  EXPECT_EQ(Base64EncodingWithLineLength(QByteArray(6, 'a'), 8), QString("YWFhYWFh\n"));
  // Three bytes give four characters, half of a line of 8, whereas the six bytes above fill it and
  // get the break.
  EXPECT_FALSE(Base64EncodingWithLineLength(QByteArray(3, 'a'), 8).endsWith(u'\n'));
}

TEST(FoundationAdditions, PrefixAndSuffixBytes) {
  QByteArray data("HFS+ volume");
  EXPECT_TRUE(HasPrefixBytes(data, "HFS+", 4));
  EXPECT_TRUE(HasSuffixBytes(data, "volume", 6));
  EXPECT_FALSE(HasPrefixBytes(data, "HFS+", 0));  // length 0: no, even for equal data
  EXPECT_FALSE(HasPrefixBytes(data, nullptr, 4));
  // A suffix longer than the data is refused, though the data matches its end.
  EXPECT_FALSE(HasSuffixBytes(QByteArray("ab"), "xab", 3));
  EXPECT_FALSE(HasPrefixBytes(data, "HFSX", 4));
}

TEST(FoundationAdditions, PopUpItemsWithEqualTitles) {
  guitest::EnsureApplication();
  QComboBox popUp;
  AddItemWithTitle(&popUp, "disk1", true);
  // With true the equal title is kept, so the list now holds two items named disk1.
  AddItemWithTitle(&popUp, "disk1", true);
  EXPECT_EQ(popUp.count(), 2);
  AddItemWithTitle(&popUp, "disk2", false);
  AddItemWithTitle(&popUp, "disk1", false);  // replaces the first of that title
  // From disk1, disk1, disk2 the first is removed and the new one appended, giving disk1, disk2,
  // disk1: the count stays 3.
  ASSERT_EQ(popUp.count(), 3);
  EXPECT_EQ(popUp.itemText(2), "disk1");
  InsertItemWithTitle(&popUp, "disk0", 0, false);
  EXPECT_EQ(popUp.itemText(0), "disk0");
}

// The text of each run of the document with its point size (0 when the run sets none).
std::vector<std::pair<std::string, double>> Runs(const QTextDocument& doc) {
  std::vector<std::pair<std::string, double>> runs;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    // Qt keeps neighbouring text of equal format in one fragment, so a pair stands for a stretch
    // of one format and not for one append.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextCharFormat f = it.fragment().charFormat();
      runs.emplace_back(it.fragment().text().toStdString(),
                        f.hasProperty(QTextFormat::FontPointSize) ? f.fontPointSize() : 0.0);
    }
  }
  return runs;
}

QTextCharFormat SizedFormat(double points, bool bold = false) {
  QTextCharFormat f;
  f.setFontPointSize(points);
  if (bold) f.setFontWeight(QFont::Bold);
  return f;
}

TEST(StyledText, AppendKeepsOnlyWhatItIsGiven) {
  guitest::EnsureApplication();
  QTextDocument source;
  // The fragment is taken from a document of its own, so its bold 20-point format comes from there
  // and not from the text it is appended to.
  AppendString(&source, "bold", SizedFormat(20, true));
  const QTextDocumentFragment boldFragment(&source);
  struct Case {
    const char* name;
    QVariant value;
    std::string text;
    bool lastRunBold;
  };
  // The last three rows expect the document unchanged. A QVariant holding a byte array could be
  // converted to a string, so that row shows that the stored type decides, not whether it
  // converts.
  const Case cases[] = {
      {"plain text takes no format of what it follows", QVariant(QString("plain")), "startplain", false},
      {"a fragment keeps its own formats", QVariant::fromValue(boldFragment), "startbold", true},
      {"nothing", QVariant(), "start", true},
      {"another type", QVariant(42), "start", true},
      {"a byte array is not text", QVariant(QByteArray("raw")), "start", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs every case through both overloads, the one for a document and the one for a text view.
    for (bool inView : {false, true}) {
      QTextEdit view;
      QTextDocument own;
      QTextDocument* doc = inView ? view.document() : &own;
      // The existing text is bold so that plain text wrongly taking over its format would show in
      // the last run.
      AppendString(doc, "start", SizedFormat(12, true));
      if (inView) {
        AppendString(&view, c.value);
      } else {
        AppendString(doc, c.value);
      }
      EXPECT_EQ(doc->toPlainText().toStdString(), c.text);
      // A cursor's charFormat is that of the character before it, so at the end it gives the
      // weight of the last run.
      QTextCursor last(doc);
      last.movePosition(QTextCursor::End);
      EXPECT_EQ(last.charFormat().fontWeight() == QFont::Bold, c.lastRunBold) << inView;
    }
  }
  // The cast selects the document overload; a bare nullptr would fit the text view's as well.
  AppendString(static_cast<QTextDocument*>(nullptr), QVariant(QString("x")));  // no document: nothing
}

TEST(StyledText, PointSizesMoveOnlyWhereSet) {
  guitest::EnsureApplication();
  QTextDocument doc;
  AppendString(&doc, "small", SizedFormat(10));
  // Appended without a size of its own; the 0 expected for it after each change shows that no size
  // was given to it.
  AppendString(&doc, QVariant(QString("unsized")));
  AppendString(&doc, "large", SizedFormat(24, true));
  OffsetPointSizeBy(&doc, 2);
  using Runs_ = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(Runs(doc), (Runs_{{"small", 12}, {"unsized", 0}, {"large", 26}}));
  OffsetPointSizeBy(&doc, -4.5);
  // Changes add up on the current sizes: 10 + 2 - 4.5 = 7.5 and 24 + 2 - 4.5 = 21.5.
  EXPECT_EQ(Runs(doc), (Runs_{{"small", 7.5}, {"unsized", 0}, {"large", 21.5}}));
  OffsetPointSizeBy(&doc, -100);  // never below one point
  EXPECT_EQ(Runs(doc), (Runs_{{"small", 1}, {"unsized", 0}, {"large", 1}}));
  // A run that shares its size with the next one after the change stays its own text.
  QTextDocument merging;
  AppendString(&merging, "a", SizedFormat(10));
  AppendString(&merging, "b", SizedFormat(12));
  // Raising "a" from 10 to 12 makes its format equal to that of "b", which is still 12, so Qt may
  // join the two while the change is under way. The result must still be 12 and 14, each raised
  // once.
  OffsetPointSizeBy(&merging, 2);
  EXPECT_EQ(Runs(merging), (Runs_{{"a", 12}, {"b", 14}}));
}

TEST(StyledText, HeightGrowsAsWidthShrinks) {
  guitest::EnsureApplication();
  QTextDocument empty;
  // An empty document measures 0, without a line's height or a margin.
  EXPECT_EQ(HeightForWidth(empty, 100), 0);
  QTextDocument line, paragraph;
  AppendString(&line, QVariant(QString("x")));
  QString words;
  // 40 words of eight characters make 320, enough to need more than five lines at a width of 200.
  for (int i = 0; i < 40; ++i) words += "catalog ";
  AppendString(&paragraph, QVariant(words));
  const double oneLine = HeightForWidth(line, 400);
  EXPECT_GT(oneLine, 0);
  // Wide enough for all of it: one line; narrow: many; the document itself is not changed.
  EXPECT_DOUBLE_EQ(HeightForWidth(paragraph, 100000), oneLine);
  EXPECT_GT(HeightForWidth(paragraph, 200), 5 * oneLine);
  EXPECT_GT(HeightForWidth(paragraph, 100), HeightForWidth(paragraph, 200));
  // Qt gives a new document a margin other than 0, so a measurement that cleared it on the
  // caller's document would show here.
  EXPECT_NE(paragraph.documentMargin(), 0);
}

TEST(Images, DimmingCoversOnlyPaintedPixels) {
  struct Case {
    const char* name;
    QRgb before;
    double white, alpha, opacity;
    QRgb after;
  };
  // Source-atop keeps each pixel's coverage; drawing over itself at an opacity thickens what
  // is only partly covered.
  const Case cases[] = {
      {"opaque black turns gray", qRgba(0, 0, 0, 255), 1.0, 0.33, 0.66, qRgba(84, 84, 84, 255)},
      {"opaque white stays white", qRgba(255, 255, 255, 255), 1.0, 0.33, 0.66, qRgba(255, 255, 255, 255)},
      {"transparent stays transparent", qRgba(0, 0, 0, 0), 1.0, 0.33, 0.66, qRgba(0, 0, 0, 0)},
      {"black under full white", qRgba(0, 0, 0, 255), 1.0, 1.0, 0.5, qRgba(255, 255, 255, 255)},
      {"half-covered red", qRgba(255, 0, 0, 128), 0.0, 0.5, 1.0, qRgba(128, 0, 0, 192)},
  };
  // The first row covers black with white at 0.33: 0.33 * 255 is 84. For the half-covered red,
  // black at 0.5 halves red to 128 and leaves the coverage at 128; drawing the result over itself
  // at full opacity raises the coverage to 0.5 + 0.5 * 0.5 = 0.75, about 192.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(c.before);
    QImage& same = DimWithGrayscale(image, c.white, c.alpha, c.opacity);
    // The image is changed in place and the same object returned, so the pixels can be read from
    // either.
    EXPECT_EQ(&same, &image);
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    // Opposite corners show that the whole image was treated; the tolerance of 2 allows for
    // rounding in 8-bit channels.
    for (QPoint p : {QPoint(0, 0), QPoint(3, 2)}) {
      QRgb got = image.pixel(p);
      EXPECT_NEAR(qRed(got), qRed(c.after), 2);
      EXPECT_NEAR(qGreen(got), qGreen(c.after), 2);
      EXPECT_NEAR(qBlue(got), qBlue(c.after), 2);
      EXPECT_NEAR(qAlpha(got), qAlpha(c.after), 2);
    }
  }
  QImage none;
  EXPECT_TRUE(DimWithGrayscale(none, 1.0, 0.33, 0.66).isNull());
  // Two-colour images have no room for gray: they come back with 32-bit pixels.
  QImage mono(8, 2, QImage::Format_Mono);
  mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  // Fills with colour index 0, which the table above makes black, so the expected gray is the 84
  // of the first case.
  mono.fill(0);
  DimWithGrayscale(mono, 1.0, 0.33, 0.66);
  EXPECT_EQ(mono.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_NEAR(qRed(mono.pixel(7, 1)), 84, 2);
}

TEST(AlertPanel, TextsButtonsAndAnswers) {
  guitest::EnsureApplication();
  struct Case {
    const char* name;
    QString message, info, def, alt, other;
    const char* shownMessage;
    const char* defaultTitle;
    bool alternateShown, otherShown;
  };
  // A null QString means no title, while "" is a title: the last row shows an alternate button
  // without text and keeps OK away from the default button.
  const Case cases[] = {
      {"no message", QString(), QString(), QString(), QString(), QString(), "Alert", "OK", false, false},
      {"only a default", "M", "I", "Go", QString(), QString(), "M", "Go", false, false},
      {"three buttons", "M", QString(), "A", "B", "C", "M", "A", true, true},
      {"empty titles are titles", "M", "", "", "", QString(), "M", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFAlert panel(c.message, c.info, c.def, c.alt, c.other);
    // isVisible() is true only once the window itself is shown, so this has to come before the
    // button checks.
    panel.show();
    EXPECT_EQ(panel.MessageField()->text().toStdString(), c.shownMessage);
    EXPECT_EQ(panel.InfoTextField()->text(), c.info.isNull() ? QString("") : c.info);
    EXPECT_EQ(panel.DefaultButton()->text().toStdString(), c.defaultTitle);
    EXPECT_TRUE(panel.DefaultButton()->isVisible());
    EXPECT_EQ(panel.AlternateButton()->isVisible(), c.alternateShown);
    EXPECT_EQ(panel.OtherButton()->isVisible(), c.otherShown);
  }
  // Each button answers its code; Escape does not end the panel.
  struct Answer {
    int button;
    int code;
  };
  for (const Answer a : {Answer{0, kAlertDefaultReturn}, Answer{1, kAlertAlternateReturn},
                         Answer{2, kAlertOtherReturn}}) {
    // Queued before the blocking call and run by the event loop that exec() starts, when the panel
    // is the active modal widget.
    QTimer::singleShot(0, [a] {
      auto* panel = qobject_cast<QFAlert*>(QApplication::activeModalWidget());
      if (!panel) return;
      QTest::keyClick(panel, Qt::Key_Escape);  // ignored: only a button ends the panel
      // The order matches the button index in Answer: 0 default, 1 alternate, 2 other.
      QPushButton* buttons[] = {panel->DefaultButton(), panel->AlternateButton(), panel->OtherButton()};
      buttons[a.button]->click();
    });
    EXPECT_EQ(QFAlert::DisplayQFAlertMessage("m", "i", "a", "b", "c"), a.code);
  }
}

TEST(AlertPanel, LongTextsAreShownWhole) {
  guitest::EnsureApplication();
  QString longInfo;
  for (int i = 0; i < 60; ++i) longInfo += QStringLiteral("The volume header of disk %1 could not be read. ").arg(i);
  // Both panels have the same single button, so a difference in height comes from their texts.
  QFAlert small("Short", "Short", QString(), QString(), QString());
  QFAlert large(longInfo, longInfo, QString(), QString(), QString());
  small.show();
  large.show();
  // Lets pending show and layout events run, so that the sizes read below are the final ones.
  QApplication::processEvents();
  EXPECT_GT(large.height(), small.height());
  for (QLabel* label : {large.MessageField(), large.InfoTextField()}) {
    // Each label is as tall as its wrapped text needs at its width.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_EQ(label->text(), longInfo);
  }
}

}  // namespace

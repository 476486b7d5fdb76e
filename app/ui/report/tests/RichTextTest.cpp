// The templates' rich-text reader and writer: the words the templates use, what is passed over,
// files that are refused, and a document written and read back unchanged.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

#include "ReportTestSupport.h"
#include "RichText.h"

namespace {

// Feeds small RTF strings to ReadRichText and checks the text, block formats and character formats
// that come back. Plain-text cases go through PlainText, which turns a refusal into a string so
// that a table can compare one value per case; format cases go through Runs, which flattens a
// document into pieces of one format. The first three tests check the reader on hand-written
// input, and the last one uses that reader to check WriteRichText, so a fault in either can break
// the round trip.
QString PlainText(const QByteArray& rtf) {
  reporttest::EnsureGuiApplication();
  QString why;
  std::unique_ptr<QTextDocument> document = ReadRichText(rtf, &why);
  // The prefix sets a refusal apart from the expected texts and puts the reader's reason into the
  // failure message.
  if (!document) return "refused: " + why;
  return document->toPlainText();
}

struct TextRun {
  QString text;
  QTextCharFormat format;
};
// Lists the fragments in reading order. Qt starts a new fragment where the character format
// changes, so a run has one format. An empty block gives no run, so block counts need a check of
// their own.
std::vector<TextRun> Runs(const QTextDocument& document) {
  std::vector<TextRun> runs;
  for (QTextBlock b = document.begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) runs.push_back({it.fragment().text(), it.fragment().charFormat()});
  return runs;
}

}  // namespace

TEST(RichText, ReadsTheTextOfEveryWordTheTemplatesUse) {
  // With \bin3 the three bytes after the space are skipped although they are closing braces; the
  // fourth brace closes the picture group and b is text again.
  struct Case {
    const char* name;
    QByteArray rtf;
    QString text;
  } cases[] = {
      {"plain paragraphs", "{\\rtf1\\ansi one\\par two}", "one\ntwo"},
      {"a final paragraph mark leaves an empty last line", "{\\rtf1 one\\par\n}", "one\n"},
      {"escaped bytes in the Windows code page", "{\\rtf1 caf\\'e9 \\'80}", QString::fromUtf8("caf\u00e9 \u20ac")},
      {"unicode escapes skip their stand-in", "{\\rtf1 a\\u8364?b\\u-3851?c}", QString::fromUtf8("a\u20acb\uF0F5c")},
      {"uc0 has no stand-in", "{\\rtf1\\uc0 a\\u233 b}", QString::fromUtf8("a\u00e9b")},
      {"uc2 skips two", "{\\rtf1\\uc2 a\\u233 xyb}", QString::fromUtf8("a\u00e9b")},
      {"a pair of escapes makes one character", "{\\rtf1 \\u-10179?\\u-8704?}", QString::fromUtf8("\U0001F600")},
      {"escaped symbols (plain text shows a no-break space as a space)", "{\\rtf1 \\{x\\} \\\\ a\\~b}", "{x} \\ a b"},
      {"tab and line", "{\\rtf1 a\\tab b\\line c}", "a\tb\nc"},
      {"raw line ends are not text", "{\\rtf1 a\r\nb}", "ab"},
      {"unknown words are passed over", "{\\rtf1\\foo12\\barbaz a\\unknownword b}", "ab"},
      {"ignorable destinations are hidden", "{\\rtf1 a{\\*\\generator Writer 1.0;}b}", "ab"},
      {"tables and the information group are hidden",
       "{\\rtf1{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}"
       "{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}x}",
       "x"},
      {"binary data is skipped by its length", "{\\rtf1 a{\\*\\pict\\bin3 }}}}b}", "ab"},
      {"binary data in the text is skipped", "{\\rtf1 a\\bin2 xyb}", "ab"},
      {"groups keep their text", "{\\rtf1 a{\\b b}{{c}}d}", "abcd"},
      {"named quotes and dashes", "{\\rtf1\\lquote\\rquote\\ldblquote\\rdblquote\\emdash\\endash\\bullet}",
       QString::fromUtf8("\u2018\u2019\u201c\u201d\u2014\u2013\u2022")},
      {"text after the last group is not read", "{\\rtf1 a}trailing", "a"},
      {"an escape cut at the end", "{\\rtf1 a}\\'", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainText(c.rtf), c.text) << c.name;
}

// A refused source must give a null document and a reason. For a source that reads, only the
// document's presence is checked.
TEST(RichText, RefusesWhatIsNotAWholeTemplate) {
  // With the outer group counted, kMaxRichTextDepth + 2 groups are open at the x.
  QByteArray deep = "{\\rtf1 ";
  for (int i = 0; i < kMaxRichTextDepth + 1; ++i) deep += '{';
  deep += 'x';
  for (int i = 0; i < kMaxRichTextDepth + 1; ++i) deep += '}';
  deep += '}';
  // The outer group and kMaxRichTextDepth - 1 inner ones make exactly the limit, the deepest
  // nesting that must still be read.
  QByteArray nestedAtTheLimit = "{\\rtf1 ";
  for (int i = 0; i < kMaxRichTextDepth - 1; ++i) nestedAtTheLimit += '{';
  nestedAtTheLimit += 'x';
  for (int i = 0; i < kMaxRichTextDepth - 1; ++i) nestedAtTheLimit += '}';
  nestedAtTheLimit += '}';
  // The filler alone is as long as the limit, so the eight bytes around it push a well-formed
  // source over.
  QByteArray huge = "{\\rtf1 ";
  huge += QByteArray(kMaxRichTextBytes, 'a');
  huge += '}';
  struct Case {
    const char* name;
    QByteArray rtf;
    bool reads;
  } cases[] = {
      {"empty", "", false},
      {"plain text", "hello", false},
      {"binary", QByteArray("\x00\x01\xff{\\rtf1 x}", 11), false},
      {"cut before its group closes", "{\\rtf1 one\\par tw", false},
      {"cut inside a control word", "{\\rtf1 one\\pa", false},
      {"a group closes that never opened", "}{\\rtf1 x}", false},
      {"nested too deep", deep, false},
      {"nested to the limit", nestedAtTheLimit, true},
      {"longer than the limit", huge, false},
      {"a number too long for its word", "{\\rtf1\\fs99999999999999999999 x}", true},
  };
  reporttest::EnsureGuiApplication();
  for (const Case& c : cases) {
    QString why;
    std::unique_ptr<QTextDocument> document = ReadRichText(c.rtf, &why);
    EXPECT_EQ(document != nullptr, c.reads) << c.name;
    if (!c.reads) {
      EXPECT_FALSE(why.isEmpty()) << c.name;
    }
  }
}

TEST(RichText, ReadsFontsSizesStylesColoursAndAlignment) {
  reporttest::EnsureGuiApplication();
  // The colour table opens with an empty entry, the automatic colour, so \cf1 is red, \cf2 is
  // 0,0,128 and \cf0 sets no colour.
  const QByteArray rtf =
      "{\\rtf1\\ansi{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fnil\\fcharset0 Courier New;}}"
      "{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue128;}"
      "\\pard\\qc\\f0\\fs28\\b Title\\b0\\par"
      "\\pard\\ql\\fs24 plain {\\i italic} {\\ul under}\\ulnone  {\\f1\\cf2 code}\\cf1  red\\cf0  auto\\par"
      "\\pard\\qr right}";
  std::unique_ptr<QTextDocument> document = ReadRichText(rtf);
  ASSERT_TRUE(document);
  // Two \par marks with text after the last one make three blocks.
  ASSERT_EQ(document->blockCount(), 3);
  EXPECT_EQ(document->begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(document->begin().next().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
  EXPECT_EQ(document->lastBlock().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
  // Runs are looked up by trimmed text because a space can belong to the run, as in " red". The
  // words differ, so no wanted entry overwrites another.
  std::map<QString, QTextCharFormat> byText;
  for (const TextRun& r : Runs(*document)) byText[r.text.trimmed()] = r.format;
  // operator[] would add a default format for a missing word and make the checks below fail for a
  // misleading reason.
  ASSERT_TRUE(byText.count("Title") && byText.count("italic") && byText.count("under") && byText.count("code") &&
              byText.count("red") && byText.count("auto"));
  EXPECT_EQ(byText["Title"].fontWeight(), QFont::Bold);
  // \fs counts half points: 28 gives 14 points, 24 gives 12.
  EXPECT_EQ(byText["Title"].fontPointSize(), 14.0);
  EXPECT_EQ(byText["Title"].fontFamilies().toStringList(), QStringList{"Helvetica"});
  EXPECT_EQ(byText["italic"].fontWeight(), QFont::Normal);
  EXPECT_TRUE(byText["italic"].fontItalic());
  EXPECT_EQ(byText["italic"].fontPointSize(), 12.0);
  EXPECT_TRUE(byText["under"].fontUnderline());
  EXPECT_EQ(byText["code"].fontFamilies().toStringList(), QStringList{"Courier New"});
  EXPECT_EQ(byText["code"].foreground().color(), QColor(0, 0, 128));
  EXPECT_EQ(byText["red"].foreground().color(), QColor(255, 0, 0));
  // The automatic colour must leave the brush unset; an explicit black would be a different
  // format.
  EXPECT_FALSE(byText["auto"].hasProperty(QTextFormat::ForegroundBrush));
}

// The text holds what the writer must encode: braces, a backslash, characters beyond ASCII, a tab,
// a line separator within a block, and an empty last block.
TEST(RichText, AWrittenDocumentReadsBackWithItsTextAndFormats) {
  reporttest::EnsureGuiApplication();
  QTextDocument original;
  QTextCursor cursor(&original);
  QTextCharFormat bold;
  bold.setFontFamilies({"Helvetica"});
  bold.setFontPointSize(13);
  bold.setFontWeight(QFont::Bold);
  QTextCharFormat colour;
  colour.setFontFamilies({"Courier"});
  // 10.5 points are 21 half points, so the size survives the trip without rounding.
  colour.setFontPointSize(10.5);
  colour.setFontItalic(true);
  colour.setFontUnderline(true);
  colour.setForeground(QColor(10, 120, 200));
  QTextBlockFormat centred;
  centred.setAlignment(Qt::AlignHCenter);
  cursor.setBlockFormat(centred);
  cursor.insertText("Glossary {term} \\ end", bold);
  cursor.insertBlock(QTextBlockFormat());
  cursor.insertText(QString::fromUtf8("caf\u00e9 \u20ac \U0001F600\ttab"), colour);
  cursor.insertText(QString(QChar(QChar::LineSeparator)) + "next line", QTextCharFormat());
  cursor.insertBlock(QTextBlockFormat());

  const QByteArray rtf = WriteRichText(original);
  // Without the cast, a byte of 0x80 or more would be negative where char is signed, and would
  // pass.
  for (char c : rtf) ASSERT_LT(uint8_t(c), 0x80) << "the file is ASCII";
  std::unique_ptr<QTextDocument> read = ReadRichText(rtf);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->toPlainText(), original.toPlainText());
  EXPECT_EQ(read->blockCount(), original.blockCount());
  EXPECT_EQ(read->begin().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  const std::vector<TextRun> before = Runs(original);
  const std::vector<TextRun> after = Runs(*read);
  // The loop uses one index for both lists, so their sizes must agree first.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].text.toStdString());
    EXPECT_EQ(after[i].text, before[i].text);
    // RTF's \b is only on or off, so weights are compared as bold or not bold.
    EXPECT_EQ(after[i].format.fontWeight() >= QFont::Bold, before[i].format.fontWeight() >= QFont::Bold);
    EXPECT_EQ(after[i].format.fontItalic(), before[i].format.fontItalic());
    EXPECT_EQ(after[i].format.fontUnderline(), before[i].format.fontUnderline());
    // An unset size reads as 0. Size, family and colour are compared only where the original run
    // sets them, since the reader may fill in its own.
    if (before[i].format.fontPointSize() > 0) {
      EXPECT_EQ(after[i].format.fontPointSize(), before[i].format.fontPointSize());
    }
    if (!before[i].format.fontFamilies().toStringList().isEmpty()) {
      EXPECT_EQ(after[i].format.fontFamilies(), before[i].format.fontFamilies());
    }
    if (before[i].format.hasProperty(QTextFormat::ForegroundBrush)) {
      EXPECT_EQ(after[i].format.foreground().color(), before[i].format.foreground().color());
    }
  }
}

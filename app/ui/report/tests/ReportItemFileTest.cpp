// The report's item templates: where a template is found, what is refused, how the markers are
// filled (in order, chained, keeping the marker's format) and that text from a disk or another
// process is shown as it is and never filled in itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>

#include "ReportItemFile.h"
#include "ReportTestSupport.h"
#include "RichText.h"

namespace {

// The space after \ansi ends the control word and is not part of the text, so Template("seven")
// reads as "seven". The body may hold rich-text markup of its own.
QByteArray Template(const char* body) { return QByteArray("{\\rtf1\\ansi ") + body + "}"; }

// A template that does not load becomes "(none)", so a missing document can be compared as text
// like any other result.
QString Filled(int32_t item, const ReportArguments& arguments) {
  std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(item, arguments);
  return document ? document->toPlainText() : QStringLiteral("(none)");
}

// The false flag lets later arguments fill markers that this text brings in.
ReportArgument Own(const char* text) { return {QString::fromUtf8(text), false}; }
// The true flag keeps the text literal: markers and markup inside it are shown, not acted on.
ReportArgument Outside(const char* text) { return {QString::fromUtf8(text), true}; }

}  // namespace

TEST(ReportItemFile, FindsTemplatesByNumberAndNameAndRefusesOtherFiles) {
  // Must exist before the cases below, because their paths are worked out while the array is being
  // built.
  reporttest::TemplateBundle bundle;
  const QString folder = bundle.Folder();
  bundle.Write("7.rtf", Template("seven"));
  bundle.Write("Upper.RTF", Template("upper"));
  bundle.Write("notes.txt", "{\\rtf1 text}");
  struct Case {
    const char* name;
    QString path;
    QString expected;
  } cases[] = {
      {"item 7", ReportItemFile::PathForNumber(7), folder + "/7.rtf"},
      {"a name without extension", ReportItemFile::Path("8900"), folder + "/8900.rtf"},
      {"the extension in capitals", ReportItemFile::Path("Upper.RTF"), folder + "/Upper.RTF"},
      {"a name ending in .txt", ReportItemFile::Path("notes.txt"), QString()},
      {"a name leaving the folder", ReportItemFile::Path("../Info.rtf"), QString()},
      {"an empty name", ReportItemFile::Path(""), QString()},
  };
  // No 8900.rtf was written, yet its path is expected: Path judges the name and does not need the
  // file. "../Info.rtf" has the right extension and is still refused for leaving the folder.
  for (const Case& c : cases) EXPECT_EQ(c.path, c.expected) << c.name;
  EXPECT_TRUE(ReportItemFile::Exists("7"));
  EXPECT_FALSE(ReportItemFile::Exists("8"));
  // This file does exist in the folder; its extension alone rules it out.
  EXPECT_FALSE(ReportItemFile::Exists("notes.txt"));
  ASSERT_TRUE(ReportItemFile::Load("Upper.RTF"));
  EXPECT_EQ(ReportItemFile::LoadNumber(7)->toPlainText(), "seven");
  EXPECT_FALSE(ReportItemFile::Load("notes.txt"));
}

TEST(ReportItemFile, WithoutAReportFolderNothingIsFound) {
  reporttest::TemplateBundle bundle(false);
  EXPECT_TRUE(ReportItemFile::ReportFolderPath().isEmpty());
  EXPECT_TRUE(ReportItemFile::PathForNumber(7).isEmpty());
  EXPECT_FALSE(ReportItemFile::LoadNumber(7));
}

// A template comes from wherever the report folder is at the time of the load: a kept reading
// of another folder's template, or of the file as it was, is never handed out instead.
TEST(ReportItemFile, EachLoadFollowsTheReportFolderAndItsFiles) {
  // Loads anew at every call, so each check below shows what a caller would get at that moment.
  auto text = [] {
    std::unique_ptr<QTextDocument> document = ReportItemFile::LoadNumber(7);
    return document ? document->toPlainText() : QStringLiteral("(none)");
  };
  reporttest::TemplateBundle first;
  first.Write("7.rtf", Template("first bundle"));
  EXPECT_EQ(text(), "first bundle");
  {
    // While this second bundle lives it is the main one, though the first still exists with its
    // own 7.rtf.
    reporttest::TemplateBundle second;
    second.Write("7.rtf", Template("second bundle"));
    EXPECT_EQ(text(), "second bundle");
    QTemporaryDir named;
    QFile file(named.path() + "/7.rtf");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Template("named folder"));
    // Closing writes out the buffered bytes; a load before that could find the file empty.
    file.close();
    // A folder set by name goes before the bundle's own, and setting an empty one brings the
    // bundle's back, as the next two checks show.
    ReportItemFile::SetReportFolder(named.path());
    EXPECT_EQ(text(), "named folder");
    ReportItemFile::SetReportFolder(QString());
    EXPECT_EQ(text(), "second bundle");
  }
  // The first bundle is still on disk but is no longer the main one, so it is named again by hand.
  // Three levels above its Report folder is the bundle itself.
  SetMainBundlePath(QDir(first.Folder() + "/../../..").absolutePath().toStdString());
  EXPECT_EQ(text(), "first bundle");
  // Same path, new contents: a reading kept by path alone would still give the old text here.
  first.Write("7.rtf", Template("first bundle, rewritten"));
  EXPECT_EQ(text(), "first bundle, rewritten");
  ASSERT_TRUE(QDir(first.Folder()).removeRecursively());
  EXPECT_EQ(text(), "(none)");
  // The folder comes back under the same path with a new file, so neither the old text nor the
  // remembered absence may be handed out.
  QDir().mkpath(first.Folder());
  first.Write("7.rtf", Template("first bundle again"));
  EXPECT_EQ(text(), "first bundle again");
}

TEST(ReportItemFile, BadTemplateFilesGiveNoText) {
  reporttest::TemplateBundle bundle;
  // The opening brace is never closed, so the text before the cut must not be shown as if it were
  // the whole template.
  bundle.Write("1.rtf", "{\\rtf1 cut off\\par and");
  // The length is passed because the bytes include zeros, at which a plain C string would end. The
  // literal is in two pieces because the E would otherwise be read as a further digit of the hex
  // escape.
  bundle.Write("2.rtf", QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\x00", 10));
  QByteArray deep = "{\\rtf1 ";
  // Ten thousand groups opened and none closed: the answer has to be no document, not a crash in
  // the reader.
  deep += QByteArray(10000, '{');
  bundle.Write("3.rtf", deep);
  bundle.Write("4.rtf", "");
  {
    // 100 MB, most of it a hole: refused by its size without being read.
    QFile big(bundle.Folder() + "/5.rtf");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write("{\\rtf1 ");
    ASSERT_TRUE(big.resize(100 * 1024 * 1024));
  }
  QDir().mkpath(bundle.Folder() + "/6.rtf");  // a folder, not a file
  // Item 99 was never written, and a bad file must give the same answer as a missing one. Both
  // ways of loading are tried, with and without arguments.
  for (int item : {1, 2, 3, 4, 5, 6, 99}) {
    EXPECT_FALSE(ReportItemFile::LoadNumber(item)) << item;
    EXPECT_EQ(Filled(item, {Own("x")}), "(none)") << item;
  }
}

TEST(ReportItemFile, MarkersAreFilledInOrderAndMissingArgumentsLeaveThem) {
  reporttest::TemplateBundle bundle;
  bundle.Write("10.rtf", Template("::1 and ::1 again, ::2 stays"));
  bundle.Write("11.rtf", Template("before ::1 after, then ::9"));
  bundle.Write("12.rtf", Template("::1 ::2 ::3 ::4 ::5 ::6 ::7 ::8 ::9"));
  bundle.Write("13.rtf", Template("::1"));
  ReportArguments one;
  one[0] = Own("A");
  ReportArguments chained;
  // Arguments are applied from 1 to 9, so "before ::1 after, then ::9" first becomes "before ::9
  // after, then ::9", and argument 9 then fills both places.
  chained[0] = Own("::9");
  chained[8] = Own("the place");
  ReportArguments self;
  // The search goes on behind the inserted text. If it started again inside it, this argument
  // would be filled with itself without end.
  self[0] = Own("::1::1");
  struct Case {
    const char* name;
    std::unique_ptr<QTextDocument> document;
    QString text;
  };
  // The list forms give argument 1 first: two entries fill ::1 and ::2 and leave the other seven
  // markers, and of eleven entries the last two have no marker to go to.
  Case cases[] = {
      {"both markers of argument 1", ReportItemFile::LoadNumber(10, one), "A and A again, ::2 stays"},
      {"an earlier argument's marker is filled by a later one", ReportItemFile::LoadNumber(11, chained),
       "before the place after, then the place"},
      {"an argument holding its own marker is not filled again", ReportItemFile::LoadNumber(13, self), "::1::1"},
      {"a list of two", ReportItemFile::LoadNumber(12, {Own("a"), Own("b")}), "a b ::3 ::4 ::5 ::6 ::7 ::8 ::9"},
      {"a list of eleven fills nine",
       ReportItemFile::LoadNumber(12, {Own("1"), Own("2"), Own("3"), Own("4"), Own("5"), Own("6"), Own("7"),
                                       Own("8"), Own("9"), Own("10"), Own("11")}),
       "1 2 3 4 5 6 7 8 9"},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.document) << c.name;
    EXPECT_EQ(c.document->toPlainText(), c.text) << c.name;
  }
}

TEST(ReportItemFile, TextFromADiskIsShownAsItIsAndNeverFilledIn) {
  reporttest::TemplateBundle bundle;
  bundle.Write("20.rtf", Template("The file \"::1\" in ::9 was repaired."));
  struct Case {
    const char* name;
    const char* diskName;
    const char* shown;
  } cases[] = {
      {"rich-text markup", "{\\b x}", "The file \"{\\b x}\" in /Volumes/V was repaired."},
      {"HTML markup", "<img src=a>", "The file \"<img src=a>\" in /Volumes/V was repaired."},
      {"a marker in the name", "a::9", "The file \"a::9\" in /Volumes/V was repaired."},
      {"every marker in the name", "::1::2::9", "The file \"::1::2::9\" in /Volumes/V was repaired."},
  };
  for (const Case& c : cases) {
    // The index is the marker's digit less one, so [0] fills ::1 and [8] fills ::9. The location
    // is filled after the name, which is how a ::9 inside the name could be hit by mistake.
    ReportArguments arguments;
    arguments[0] = Outside(c.diskName);
    arguments[8] = Outside("/Volumes/V");
    EXPECT_EQ(Filled(20, arguments), QString::fromUtf8(c.shown)) << c.name;
  }
  // A location that itself holds a marker text is not filled by a later argument either, while
  // an own argument before it still chains.
  bundle.Write("21.rtf", Template("::1 | ::2"));
  ReportArguments arguments;
  arguments[0] = Own("[::2]");
  arguments[1] = Outside("name ::1");
  // Argument 1 gives "[::2] | ::2", then argument 2 fills both places. The ::1 it brings stays,
  // being outside text.
  EXPECT_EQ(Filled(21, arguments), "[name ::1] | name ::1");
}

TEST(ReportItemFile, InsertedTextTakesTheMarkersFormat) {
  reporttest::TemplateBundle bundle;
  // Three runs of different format, each with one marker: bold, plain and italic. The second
  // argument looks like markup and has to come out as characters.
  bundle.Write("30.rtf", Template("{\\b Term ::1} plain ::2 {\\i\\cf1 ::3}\\par end"));
  std::unique_ptr<QTextDocument> document =
      ReportItemFile::LoadNumber(30, {Own("bold"), Outside("{\\i x}"), Own("last\nline")});
  ASSERT_TRUE(document);
  EXPECT_EQ(document->toPlainText(), "Term bold plain {\\i x} last\nline\nend");
  // Keyed by the text of each run. Neighbouring text of equal format forms one run, so finding
  // "Term bold" as a single key already shows that the inserted word took the marker's format.
  std::map<QString, QTextCharFormat> formats;
  for (QTextBlock b = document->begin(); b.isValid(); b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) formats[it.fragment().text()] = it.fragment().charFormat();
  // Checked before the lookup because operator[] would add a default format for a missing run, and
  // the next check would then judge that one.
  ASSERT_TRUE(formats.count("Term bold"));
  EXPECT_EQ(formats["Term bold"].fontWeight(), QFont::Bold);
  ASSERT_TRUE(formats.count(" plain {\\i x} "));
  EXPECT_EQ(formats[" plain {\\i x} "].fontWeight(), QFont::Normal);
  // The line end in the argument starts a new paragraph, so "last" and "line" are separate runs.
  ASSERT_TRUE(formats.count("last"));
  EXPECT_TRUE(formats["last"].fontItalic());
}

// Adding a filled template to a text gives what adding the filled copy would, the first time
// (the file is read) and after (the kept reading goes straight in); markers already in the
// text before it stay as they are.
TEST(ReportItemFile, AFilledTemplateAddedToATextEqualsItsCopyAdded) {
  reporttest::TemplateBundle bundle;
  bundle.Write("40.rtf", Template("{\\b Heading ::1}\\par ::2 in {\\i ::9}\\par"));
  ReportArguments arguments;
  arguments[0] = Own("one");
  arguments[1] = Outside("a name ::9");
  arguments[8] = Outside("Disk:Folder");
  // The opening text has markers of its own, which the appended template's arguments must not
  // touch, and ends in a line end so that the template starts in an empty paragraph.
  auto start = [] {
    auto text = std::make_unique<QTextDocument>();
    QTextCursor(text.get()).insertText("Before ::1 and ::9\n");
    return text;
  };
  const std::unique_ptr<QTextDocument> added = start(), copied = start();
  for (int pass = 0; pass < 2; ++pass) {
    // Appending comes before LoadNumber, so in the first pass it is the append that has to read
    // the file.
    ASSERT_TRUE(ReportItemFile::AppendNumber(added.get(), 40, arguments)) << pass;
    std::unique_ptr<QTextDocument> copy = ReportItemFile::LoadNumber(40, arguments);
    ASSERT_TRUE(copy);
    QTextCursor end(copied.get());
    end.movePosition(QTextCursor::End);
    // The plain way to the same result: copy the filled document in at the end.
    end.insertFragment(QTextDocumentFragment(copy.get()));
  }
  EXPECT_EQ(added->toPlainText(),
            "Before ::1 and ::9\nHeading one\na name ::9 in Disk:Folder\nHeading one\na name ::9 in Disk:Folder\n");
  // The HTML also carries the formats, which the plain text above does not show.
  EXPECT_EQ(added->toHtml(), copied->toHtml());
  // Item 41 has no template: the append reports it and must leave the text as it was.
  EXPECT_FALSE(ReportItemFile::AppendNumber(added.get(), 41, arguments));
  EXPECT_EQ(added->toHtml(), copied->toHtml());
}

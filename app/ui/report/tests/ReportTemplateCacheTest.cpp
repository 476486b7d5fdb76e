// The kept report item templates: a second load hands out an equal copy without reading the
// file again, a changed or removed file is looked at again, failures are logged once and never
// kept, two threads loading at once get the same templates, and the least recently used
// templates make room when the bound is reached.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextDocument>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ReportItemFile.h"
#include "ReportTemplateCache.h"
#include "ReportTestSupport.h"
#include "RichText.h"
#include "SharedLogCapture.h"

namespace {

// The closing brace is the last byte of the result; TemplateOfSize counts on that when it pads the
// body.
QByteArray Template(const QByteArray& body) { return "{\\rtf1\\ansi " + body + "}"; }

// Truncating lets a shorter text replace a longer one without leftovers, and the file is closed on
// return, so a load that follows sees its final size. A partial write gives false.
bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A load that failed reads as "(none)", so a table of steps can state failure as an expected text.
QString Text(const std::unique_ptr<QTextDocument>& document) {
  return document ? document->toPlainText() : QStringLiteral("(none)");
}

// A template file of exactly size bytes whose text names it.
QByteArray TemplateOfSize(const char* name, qsizetype size) {
  QByteArray bytes = Template(QByteArray(name) + " ");
  // The padding goes in before the closing brace, so the template stays well formed. For "a" and
  // 1000, the wrapped text has 15 bytes and 985 x's are added; a size below the wrapped length
  // adds nothing.
  bytes.insert(bytes.size() - 1, QByteArray(std::max<qsizetype>(size - bytes.size(), 0), 'x'));
  return bytes;
}

}  // namespace

TEST(ReportTemplateCache, ASecondLoadIsAnEqualCopyThatCallersMayChange) {
  reporttest::EnsureGuiApplication();
  QTemporaryDir dir;
  const QString path = dir.path() + "/10.rtf";
  ASSERT_TRUE(WriteFile(path, Template("\\qc {\\b Term ::1}\\par\\pard {\\i\\cf1 ::2 rest}")));
  ReportTemplateCache cache;
  std::unique_ptr<QTextDocument> first = cache.Copy(path);
  ASSERT_TRUE(first);
  // Taken before the substitution below, which changes the first copy in place. If the cache
  // handed out its own document, the second load would show the caller's words instead of ::1.
  const QByteArray firstRtf = WriteRichText(*first);
  ReportArguments arguments;
  arguments[0] = ReportArgument{"changed by its caller", false};
  ReportItemFile::Substitute(first.get(), arguments);

  std::unique_ptr<QTextDocument> second = cache.Copy(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->toPlainText(), "Term ::1\n::2 rest");
  EXPECT_EQ(WriteRichText(*second), firstRtf);
  // Compared with a document read straight from the same bytes, so formatting lost in copying
  // shows even if both copies lost it alike.
  EXPECT_EQ(second->toHtml(), ReadRichText(Template("\\qc {\\b Term ::1}\\par\\pard {\\i\\cf1 ::2 rest}"))->toHtml());
  EXPECT_EQ(cache.Count(), 1);
  // The cache counts a template by its file's size, and two loads of one path count once.
  EXPECT_EQ(cache.Bytes(), QFileInfo(path).size());
}

TEST(ReportTemplateCache, AChangedOrRemovedFileIsReadAgain) {
  reporttest::EnsureGuiApplication();
  QTemporaryDir dir;
  const QString path = dir.path() + "/20.rtf";
  ReportTemplateCache cache;
  enum Action { kWrite, kRemove, kNone };
  // The steps share one file and one cache, so each starts from what the one before left and their
  // order matters. "third" is as long as "first", but the removal between them has already emptied
  // the cache.
  struct Step {
    const char* what;
    Action action;
    QByteArray bytes;
    QString loaded;
    bool held;
  } steps[] = {
      {"first load", kWrite, Template("first"), "first", true},
      {"unchanged", kNone, {}, "first", true},
      {"rewritten with a longer text", kWrite, Template("second, longer"), "second, longer", true},
      {"removed", kRemove, {}, "(none)", false},
      {"still removed", kNone, {}, "(none)", false},
      {"written again", kWrite, Template("third"), "third", true},
      {"replaced by a file that is not rich text", kWrite, "plain words", "(none)", false},
      {"mended", kWrite, Template("mended"), "mended", true},
  };
  for (const Step& step : steps) {
    if (step.action == kWrite) {
      ASSERT_TRUE(WriteFile(path, step.bytes)) << step.what;
    } else if (step.action == kRemove) {
      ASSERT_TRUE(QFile::remove(path)) << step.what;
    }
    // Copy comes before Holds, because it is the load that has to notice the changed file.
    EXPECT_EQ(Text(cache.Copy(path)), step.loaded) << step.what;
    EXPECT_EQ(cache.Holds(path), step.held) << step.what;
  }
}

TEST(ReportTemplateCache, AFailingTemplateIsLoggedOnceWhileItStaysAsItIs) {
  bwtest::SharedLogCapture log("ReportTests");
  reporttest::TemplateBundle bundle;
  bundle.Write("31.rtf", "{\\rtf1 cut off");
  {
    QFile big(bundle.Folder() + "/32.rtf");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write("{\\rtf1 ");
    // One byte over the limit, the shortest length that must be refused; the block closes the file
    // before it is loaded.
    ASSERT_TRUE(big.resize(kMaxRichTextBytes + 1));
  }
  // 150 failing loads, 50 for each item, must leave one message per file. Item 30 is never
  // written.
  for (int row = 0; row < 50; ++row)
    for (int item : {30, 31, 32}) EXPECT_FALSE(ReportItemFile::LoadNumber(item, {ReportArgument{"x", false}}));
  struct Case {
    const char* what;
    const char* file;
    const char* why;
  } cases[] = {
      {"a missing template", "/30.rtf", "the file is missing"},
      {"a template cut off", "/31.rtf", ""},
      {"a template too long", "/32.rtf", "longer than"},
  };
  const std::vector<std::string> messages = log.Messages();
  for (const Case& c : cases) {
    const std::string file = (bundle.Folder() + c.file).toStdString();
    const auto count = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.find(file) != std::string::npos && m.find(c.why) != std::string::npos;
    });
    EXPECT_EQ(count, 1) << c.what;
  }

  // Once mended the template loads, and a later fault of the same file is logged again.
  bundle.Write("31.rtf", "{\\rtf1 whole}");
  EXPECT_EQ(Text(ReportItemFile::LoadNumber(31)), "whole");
  QFile::remove(bundle.Folder() + "/31.rtf");
  // The successful load in between ended the earlier failure, so the removal counts as a new one;
  // the second call repeats it and must add no message.
  EXPECT_FALSE(ReportItemFile::LoadNumber(31));
  EXPECT_FALSE(ReportItemFile::LoadNumber(31));
  const std::vector<std::string> after = log.Messages();
  const std::string file31 = (bundle.Folder() + "/31.rtf").toStdString();
  // The messages cover the whole test: one for the cut-off text and one for the removal.
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [&](const std::string& m) { return m.find(file31) != std::string::npos; }),
            2);
}

TEST(ReportTemplateCache, TwoThreadsLoadingAtOnceGetTheSameTemplates) {
  reporttest::EnsureGuiApplication();
  QTemporaryDir dir;
  std::vector<QString> paths;
  std::vector<QByteArray> expected;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir.path() + QStringLiteral("/%1.rtf").arg(100 + i));
    const QByteArray bytes = Template("{\\b item " + QByteArray::number(i) + "}\\par ::1 {\\i text}");
    ASSERT_TRUE(WriteFile(paths.back(), bytes));
    expected.push_back(WriteRichText(*ReadRichText(bytes)));
  }
  // Small enough that the threads also evict and read again while the other one copies.
  ReportTemplateCache cache(5 * QFileInfo(paths[0]).size());
  std::vector<QByteArray> seen[2];
  // Thread 0 walks the paths one by one, thread 1 in steps of two (0, 2, 4, 6, 0), so they meet on
  // the same files at different times. Each writes only its own list; the cache is what they
  // share.
  const auto run = [&](int thread) {
    for (int round = 0; round < 200; ++round) {
      const size_t i = size_t(round * (thread + 1)) % paths.size();
      std::unique_ptr<QTextDocument> document = cache.Copy(paths[i]);
      seen[thread].push_back(document ? WriteRichText(*document) : QByteArray());
      if (seen[thread].back() != expected[i]) return;
    }
  };
  std::thread other(run, 1);
  run(0);
  // The lists may be read only after the join, since the other thread appends to one of them.
  other.join();
  for (int thread : {0, 1}) {
    ASSERT_EQ(seen[thread].size(), 200u) << "thread " << thread << " got a different template";
  }
}

TEST(ReportTemplateCache, TheLeastRecentlyUsedMakeRoomUnderTheBound) {
  reporttest::EnsureGuiApplication();
  QTemporaryDir dir;
  const qsizetype size = 1000;
  const auto path = [&](const char* name) { return dir.path() + "/" + name + ".rtf"; };
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(WriteFile(path(name), TemplateOfSize(name, size)));
  ASSERT_TRUE(WriteFile(path("big"), TemplateOfSize("big", 4 * size)));
  // Exactly three of the small files fit; reaching the bound is allowed, passing it is not.
  ReportTemplateCache cache(3 * size);
  struct Step {
    const char* load;
    const char* held;  // the files kept afterwards
  } steps[] = {
      {"a", "a"},         {"b", "ab"},          {"c", "abc"},
      {"a", "abc"},       // a is now the most recent: b is the oldest
      {"d", "acd"},       {"b", "abd"},         // b again: c, now the oldest, goes
      {"big", "abd"},     // larger than the whole bound: handed out, not kept
  };
  for (const Step& step : steps) {
    std::unique_ptr<QTextDocument> document = cache.Copy(path(step.load));
    ASSERT_TRUE(document) << step.load;
    // The space after the name keeps "b" from matching the text of "big".
    EXPECT_TRUE(document->toPlainText().startsWith(QString::fromUtf8(step.load) + " ")) << step.load;
    std::string held;
    for (const char* name : {"a", "b", "c", "d", "big"})
      if (cache.Holds(path(name))) held += name;
    EXPECT_EQ(held, step.held) << "after loading " << step.load;
    EXPECT_LE(cache.Bytes(), 3 * size) << step.load;
  }
}

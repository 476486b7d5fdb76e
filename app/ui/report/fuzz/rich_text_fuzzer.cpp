// Fuzz target of the templates' rich-text reader: any bytes are read within bounded time and
// memory, and what reads writes back as rich text that reads again to the same plain text.
#include <QGuiApplication>
#include <QTextDocument>
#include <cstdint>
#include <cstdlib>

#include "RichText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bw_fuzz_rich_text";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
  const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
  std::unique_ptr<QTextDocument> document = ReadRichText(bytes);
  if (!document) return 0;
  std::unique_ptr<QTextDocument> again = ReadRichText(WriteRichText(*document));
  if (!again) std::abort();
  // Control characters the writer leaves out aside, the text survives the round trip.
  QString before = document->toPlainText();
  before.removeIf([](QChar c) { return (c.unicode() < 0x20 && c != u'\t' && c != u'\n') || c == QChar::ObjectReplacementCharacter; });
  before.replace(QChar(QChar::ParagraphSeparator), QChar(QChar::LineSeparator));
  QString after = again->toPlainText();
  after.replace(QChar(QChar::ParagraphSeparator), QChar(QChar::LineSeparator));
  if (before != after) std::abort();
  return 0;
}
